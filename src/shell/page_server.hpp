#pragma once
// Serving the embedded page: the page's own origin, and finding and unpacking a file for a request.

#include <string>
#include <string_view>

#include "app/embedded_page.hpp"
#include "core/result.hpp"

namespace tre::shell {

// The page's own origin: a URI scheme registered only inside the program's web view.
inline constexpr std::string_view kPageScheme = "trelon";
inline constexpr std::string_view kPageOrigin = "trelon://localhost";

// True when `uri` belongs to the page's own origin (scheme and host exactly, any path).
bool is_page_uri(std::string_view uri);

// Whether the web view may load `uri` in any of its frames: the page's own origin, and the empty
// documents a frame starts with. Everything else (other origins, files, data) is refused.
bool is_allowed_navigation(std::string_view uri);

// The URL of the page file `page` ("index.html").
std::string page_url(std::string_view page);

// One answer to a request for a page file.
struct PageResponse {
  int status = 200;  // 200, or 404 for an unknown path
  std::string content_type;
  std::string body;
};

// Answers the request for `uri`: the stored file unpacked, "/" meaning "/index.html"; any other
// origin or unknown path answers 404.
PageResponse serve_page_file(const app::EmbeddedPage& page, std::string_view uri);

// The stored file unpacked.
Result<std::string> unpack(const app::EmbeddedFile& file);

}  // namespace tre::shell
