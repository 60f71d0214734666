#include "app/deep_link.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tre {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Percent-encodes C0 controls, everything above 0x7E and the bytes in `extra`.
std::string encode(std::string_view in, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http",
                                                               "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// An opaque host (non-special schemes) keeps its case; a special scheme's host is an ASCII domain,
// lowercased. Forbidden code points make the URL invalid.
std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 3) return std::nullopt;
    for (char c : in.substr(1, in.size() - 2)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return std::nullopt;
      }
    }
    std::string out(in);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  }
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  for (char c : in) {
    if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    if (special && (static_cast<unsigned char>(c) < 0x20 || c == '%' || c == 0x7F ||
                    static_cast<unsigned char>(c) > 0x7E)) {
      return std::nullopt;
    }
  }
  if (special) {
    if (in.empty()) return std::nullopt;
    std::string out(in);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  }
  return encode(in, "");
}

}  // namespace

std::optional<LinkUrl> parse_link_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed anywhere.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  LinkUrl url;
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
  for (char c : rest.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += lower(c);
  }
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query come off the end first: they never take part in host or path parsing.
  std::optional<std::string_view> fragment, query;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string authority_text;
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      userinfo = encode(authority.substr(0, at), kUserinfoSet);
      // The user part's own ':' separates the password; keep the first one unencoded.
      if (auto sep = authority.substr(0, at).find(':'); sep != std::string_view::npos) {
        userinfo = encode(authority.substr(0, sep), kUserinfoSet) + ":" +
                   encode(authority.substr(sep + 1, at - sep - 1), kUserinfoSet);
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }
    std::string_view host_text = authority;
    std::string port;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      host_text = authority.substr(0, port_colon);
      std::string_view digits = authority.substr(port_colon + 1);
      std::uint32_t value = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (!digits.empty()) port = std::to_string(value);
    }
    if (host_text.empty() && (special || !userinfo.empty() || !port.empty())) return std::nullopt;
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = *host;
    authority_text = "//" + (userinfo.empty() ? "" : userinfo + "@") + *host +
                     (port.empty() ? "" : ":" + port);
  } else if (special) {
    return std::nullopt;  // only absolute URLs with a host are taken for these schemes
  }

  if (!url.host && (rest.empty() || !is_slash(rest.front()))) {
    url.path = encode(rest, "");  // an opaque path, taken as written
  } else if (rest.empty()) {
    url.path = special ? "/" : "";
  } else {
    // Hierarchical path: split on '/', resolve "." and "..".
    std::vector<std::string> segments;
    if (!rest.empty()) rest.remove_prefix(1);
    for (;;) {
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view seg = rest.substr(0, end);
      const bool last = end >= rest.size();
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, kPathSet));
      }
      if (last) break;
      rest.remove_prefix(end + 1);
    }
    for (const auto& s : segments) url.path += "/" + s;
  }

  url.text = url.scheme + ":" + authority_text;
  if (!url.host && url.path.size() >= 2 && url.path[0] == '/' && url.path[1] == '/') url.text += "/.";
  url.text += url.path;
  if (query) url.text += "?" + encode(*query, special ? std::string(kQuerySet) + "'" : kQuerySet);
  if (fragment) url.text += "#" + encode(*fragment, kFragmentSet);
  return url;
}

std::optional<std::string> auth_callback_text(const LinkUrl& url) {
  if (url.scheme != kDeepLinkScheme) return std::nullopt;
  if (!url.host || *url.host != "auth") return std::nullopt;
  if (url.path != "/callback") return std::nullopt;
  return url.text;
}

bool accept_auth_callback(const LinkUrl& url, const DeepLinkActions& actions) {
  auto text = auth_callback_text(url);
  if (!text) return false;
  if (actions.show_window) actions.show_window();
  if (actions.complete_sign_in) actions.complete_sign_in(*text);
  return true;
}

void on_deep_links(const std::vector<std::string>& links, const DeepLinkActions& actions) {
  std::vector<LinkUrl> parsed;
  for (const auto& link : links) {
    auto url = parse_link_url(link);
    if (!url) return;  // one bad entry spoils the whole delivery
    parsed.push_back(std::move(*url));
  }
  for (const auto& url : parsed) accept_auth_callback(url, actions);
}

namespace {
bool is_own_scheme_link(std::string_view arg) {
  auto url = parse_link_url(arg);
  return url && url->scheme == kDeepLinkScheme;
}
}  // namespace

std::optional<std::string> deep_link_of_second_launch(const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_own_scheme_link(args[1])) return std::nullopt;
  return args[1];
}

std::vector<std::string> deep_links_at_launch(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_own_scheme_link(args[i])) links.push_back(args[i]);
  }
  return links;
}

void on_second_instance(const std::vector<std::string>& args, const DeepLinkActions& actions) {
  if (auto link = deep_link_of_second_launch(args)) on_deep_links({*link}, actions);
  if (actions.show_window) actions.show_window();
}

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kMinimizedArg) != args.end();
}

}  // namespace tre
