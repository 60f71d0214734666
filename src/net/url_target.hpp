#pragma once
// Where libcurl itself would send a request for a URL text: the scheme, host and port its own URL
// parser reads, with the same leniencies a transfer uses (a scheme guessed when none is written,
// schemes it would refuse later still read). Used to check that a URL built by the program goes to
// exactly the server that was approved, whatever the two parsers make of unusual texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tre::net {

struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // as libcurl reads it; IPv6 addresses in brackets
  std::uint16_t port = 0;  // the scheme's default when none is written
  bool has_user = false;   // a user or password part, even an empty one
  bool has_query = false;
  bool has_fragment = false;
};

// None when libcurl does not read the text as a URL at all (NUL bytes included).
std::optional<UrlTarget> curl_url_target(std::string_view url);

}  // namespace tre::net
