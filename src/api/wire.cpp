#include "api/wire.hpp"

#include "core/form.hpp"
#include "core/url.hpp"

namespace tre::api {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string form_encode(const Pairs& pairs) { return form::encode_pairs(pairs); }

Pairs form_decode(std::string_view text) { return form::decode_pairs(text); }

std::string with_query(std::string url, const Pairs& pairs) {
  // Plain concatenation, not a parse and re-serialisation: the path goes out exactly as built.
  if (pairs.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form::encode_pairs(pairs);
  return url;
}

std::optional<std::string> UrlQuery::param(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<UrlQuery> parse_url_query(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  UrlQuery out;
  if (parsed->query) out.pairs = form::decode_pairs(*parsed->query);
  return out;
}

std::string url_host(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host) return {};
  return *parsed->host;
}

std::string path_segment(std::string_view text) {
  // "." and ".." would be folded away by URL normalisation (curl does it too) and climb the path.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tre::api
