#pragma once
// Absolute URLs parsed the way browsers parse them (the WHATWG URL rules): lower-cased scheme;
// for the special schemes (http, https, ws, wss, ftp, file) a lower-cased host, IPv4 forms such as
// "127.1" or "0x7f.0.0.1" normalised to dotted decimal, default ports dropped, "." and ".." path
// segments resolved; for other schemes (such as the program's own `trelon-acars`) an opaque host
// kept as written. Used for the server address override, deep links and building request URLs.
//
// Relative references are not supported: every text parsed here must be absolute. Non-ASCII
// domain labels are Punycode-encoded as written (without Unicode case mapping).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tre::url {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded, as serialised
  std::string password;                 // percent-encoded, as serialised
  std::optional<std::string> host;      // "example.com", "127.0.0.1", "[::1]", opaque "AUTH"; may be "" (file:///x)
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::string path;                     // serialised: "/a/b", "/" for special schemes, "" or opaque text otherwise
  bool opaque_path = false;             // "mailto:x" style: no host and a path not starting with '/'
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The whole URL written back out ("https://example.com/a?b#c").
  std::string href() const;
};

// Whether `scheme` (lower case) is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

// Whether the program may send to the address: https with a host, or http to this machine only
// (localhost, 127.0.0.1 or [::1], compared in their normalised form).
bool secure_or_loopback(const Url& url);

// Parses an absolute URL. Failure: "That is not a valid address."
Result<Url> parse(std::string_view text);

// Appends pairs to the URL's query in order, form-encoded ("a=b&c=d"); an empty list changes
// nothing. An existing non-empty query is continued with '&'.
void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tre::url
