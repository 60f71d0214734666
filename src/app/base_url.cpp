#include "app/base_url.hpp"

#include "core/url.hpp"

namespace tre {

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The authority part of the text as written: after "scheme:" and any slashes, up to the first
// "/", "?" or "#".
std::string_view written_authority(std::string_view text) {
  std::size_t p = text.find(':');
  if (p == std::string_view::npos) return {};
  ++p;
  while (p < text.size() && text[p] == '/') ++p;
  std::size_t end = text.find_first_of("/?#", p);
  return text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
}

// The text is handed to the HTTP library as written, and that library reads it by its own rules,
// not the browser rules checked here. A backslash is a slash to one and an ordinary character to
// the other, so "http://localhost\@elsewhere" would pass as this machine and then be sent in the
// clear to "elsewhere"; and an "@" before the path, even with an empty user part, still makes the
// library send credentials. Texts with either are not used.
bool read_alike(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  return written_authority(text).find('@') == std::string_view::npos;
}

bool acceptable(const url::Url& u) {
  if (u.has_credentials() || u.query || u.fragment) return false;
  if (!u.host || u.host->empty()) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && (*u.host == "localhost" || *u.host == "127.0.0.1" || *u.host == "[::1]");
}

}  // namespace

std::string choose_base_url(const std::optional<std::string>& override_text, std::string_view built_in) {
  const std::string fallback = without_trailing_slashes(built_in);
  if (!override_text) return fallback;

  // The URL reader ignores surrounding spaces and controls; the text joined to request paths must
  // not keep them either. Line breaks and tabs inside would be dropped by the reader but not by
  // the text, so such an override is not used.
  std::string_view text = *override_text;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.find_first_of("\t\n\r") != std::string_view::npos) return fallback;

  if (!read_alike(text)) return fallback;
  auto parsed = url::parse(text);
  if (!parsed || !acceptable(*parsed)) return fallback;
  return without_trailing_slashes(text);
}

std::string api_root(std::string_view base_url) { return std::string(base_url) + "/api/acars/v1"; }

}  // namespace tre
