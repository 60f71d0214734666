#include "app/base_url.hpp"

#include "core/url.hpp"

namespace tre {

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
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

  auto parsed = url::parse(text);
  if (!parsed || !acceptable(*parsed)) return fallback;
  return without_trailing_slashes(text);
}

std::string api_root(std::string_view base_url) { return std::string(base_url) + "/api/acars/v1"; }

}  // namespace tre
