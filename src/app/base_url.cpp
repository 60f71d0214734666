#include "app/base_url.hpp"

#include <algorithm>
#include <cstdint>

#include "core/url.hpp"
#include "net/url_target.hpp"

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

// A backslash is a slash to the browser rules and an ordinary character to the HTTP library, and an
// "@" before the path hides a user part: a pilot who wrote either did not mean this address, so
// such texts are not used even though only their serialised form is ever sent.
bool read_alike(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  return written_authority(text).find('@') == std::string_view::npos;
}

bool acceptable(const url::Url& u) {
  if (u.has_credentials() || u.query || u.fragment) return false;
  return url::secure_or_loopback(u);
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Requests are built on the serialised form, and the HTTP library reads that form by its own rules,
// not the browser rules checked here. Only a form that it sends to the very scheme, host and port
// that were approved (no user part, nothing after the path) is used.
bool sent_as_approved(const url::Url& approved, const std::string& base) {
  auto target = net::curl_url_target(api_root(base));
  if (!target || target->has_user || target->has_query || target->has_fragment) return false;
  return target->scheme == approved.scheme && target->host == *approved.host &&
         target->port == approved.port.value_or(default_port(approved.scheme));
}

}  // namespace

Result<std::string> check_base_url(std::string_view override_text) {
  // Surrounding spaces and controls are not part of an address. Inside it they are a typing slip
  // (the browser rules would drop some and encode others): such an override is not used.
  std::string_view text = override_text;
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (std::any_of(text.begin(), text.end(), blank)) return fail(std::string(kAddressHasSpace));

  if (!read_alike(text)) return fail(std::string(kAddressHasUser));
  auto parsed = url::parse(text);
  if (!parsed) return fail(std::string(kAddressUnreadable));
  if (parsed->has_credentials() || parsed->query || parsed->fragment) return fail(std::string(kAddressHasUser));
  if (!acceptable(*parsed)) return fail(std::string(kAddressScheme));
  std::string base = without_trailing_slashes(parsed->href());
  if (!sent_as_approved(*parsed, base)) return fail(std::string(kAddressUnreadable));
  return base;
}

std::string choose_base_url(const std::optional<std::string>& override_text, std::string_view built_in) {
  if (override_text) {
    if (auto base = check_base_url(*override_text)) return std::move(*base);
  }
  return without_trailing_slashes(built_in);
}

std::string api_root(std::string_view base_url) { return std::string(base_url) + "/api/acars/v1"; }

}  // namespace tre
