#include "shell/page_server.hpp"

#include <brotli/decode.h>

namespace tre::shell {

bool is_page_uri(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_allowed_navigation(std::string_view uri) {
  return is_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::string page_url(std::string_view page) {
  return std::string(kPageOrigin) + "/" + std::string(page);
}

Result<std::string> unpack(const app::EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(file.size, file.data, &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) {
    return fail(std::string("The page file ") + file.path + " is damaged.");
  }
  return out;
}

PageResponse serve_page_file(const app::EmbeddedPage& page, std::string_view uri) {
  PageResponse not_found{404, "text/plain; charset=utf-8", "Not found"};
  if (!is_page_uri(uri)) return not_found;
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const app::EmbeddedFile* file = page.find(path);
  if (file == nullptr) return not_found;
  auto body = unpack(*file);
  if (!body) return {500, "text/plain; charset=utf-8", body.error().message};
  return {200, file->content_type, std::move(*body)};
}

}  // namespace tre::shell
