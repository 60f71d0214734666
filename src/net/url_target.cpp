#include "net/url_target.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace tre::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

std::optional<UrlTarget> curl_url_target(std::string_view url) {
  // libcurl takes a C string: anything after a NUL would silently vanish.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // The flags a transfer uses when it reads CURLOPT_URL.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  UrlTarget t;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  t.scheme = std::move(*scheme);
  for (char& c : t.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  t.host = std::move(*host);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value > 0xFFFF) return std::nullopt;
  t.port = static_cast<std::uint16_t>(value);
  t.has_user = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  t.has_query = part(u.get(), CURLUPART_QUERY).has_value();
  t.has_fragment = part(u.get(), CURLUPART_FRAGMENT).has_value();
  return t;
}

}  // namespace tre::net
