/*
 * Parses address text into a Url. parse trims and cleans the text, then one Parser walks it with a
 * forward-only cursor. By scheme it takes the authority route (backslash as slash, dot segments
 * resolved), the file route or an opaque path. Hosts go through parse_host: bracketed IPv6,
 * Punycode for non-ASCII labels, and IPv4 in dotted, hex or octal form, each returned in canonical
 * text. Every field is stored already percent-encoded with the set its position needs, so href
 * only concatenates.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/form.hpp"
#include "core/utf8.hpp"

namespace tre::url {

namespace {

// Every parse failure reports this one message, so callers cannot tell which part was wrong.
constexpr const char* kInvalid = "That is not a valid address.";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only ASCII letters change, so the bytes of multi-byte UTF-8 sequences pass through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex(c). For example 'B' lowers to 'b' and gives 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// ---- percent-encode sets --------------------------------------------------------------------

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Controls, DEL and every byte of 0x80 or above fall in every set, so UTF-8 text is always
  // percent-encoded byte by byte.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends each byte either as itself or as '%' and two uppercase hex digits. A space in the Query
// set gives "%20"; 'é' (bytes C3 A9) gives "%C3%A9".
void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses '%' (it was already percent-decoded), all C0 controls and DEL.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0-prefixed octal. Values are capped
// just above 32 bits, which every caller treats as too large.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part fails, so "1..2" is not an IPv4 address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // With "0x" the rest is hex, and "0x" alone reads as 0. A lone "0" stays decimal, because the
  // octal rule needs at least two characters.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    if (radix == 10 && is_digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    // Capping at 2^40 stops long digit strings from overflowing. The cap is still above 2^32 - 1,
    // the largest value any caller accepts.
    v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                std::uint64_t{1} << 40);
  }
  return v;
}

// Always returns at least one part: "" gives {""} and "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One empty last label from a final dot is ignored. An empty domain gives false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-decimal last label, as in "example.123", sends the whole host to parse_ipv4, where it
  // then fails.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single final dot is dropped, so "1.2.3.4." is accepted.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalid);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(kInvalid);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part but the last must fit in one byte.
    if (numbers[i] > 255) return fail(kInvalid);
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return fail(kInvalid);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

// Fills eight 16-bit pieces left to right and records in compress the piece index where "::"
// appeared. The pieces written after it are later moved to the end.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();

  // A leading ':' must begin "::". Both colons are consumed here, and compress is set one piece
  // in, so "::" stands for at least one zero piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalid);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < end) {
    if (piece == 8) return fail(kInvalid);
    // A ':' at the start of a piece is the second half of "::", because the previous piece already
    // consumed its own ':'. A second "::" fails.
    if (in[p] == ':') {
      if (compress) return fail(kInvalid);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece. A fifth is left in place and fails below as an unexpected
    // character.
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 tail. The cursor backs up to reread those digits
    // as decimal. The tail needs two free pieces, hence the piece > 6 check.
    if (p < end && in[p] == '.') {
      if (length == 0) return fail(kInvalid);
      p -= length;
      if (piece > 6) return fail(kInvalid);
      int seen = 0;
      while (p < end) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return fail(kInvalid);
          }
        }
        if (p >= end || !is_digit(in[p])) return fail(kInvalid);
        while (p < end && is_digit(in[p])) {
          unsigned d = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            v4 = d;
          } else if (*v4 == 0) {
            return fail(kInvalid);
          } else {
            v4 = *v4 * 10 + d;
          }
          if (*v4 > 255) return fail(kInvalid);
          ++p;
        }
        // Two octets fill one piece: "1.2" makes 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(kInvalid);
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      // A ':' must be followed by more text, so "1:" fails, while "1::" reaches the compress
      // branch.
      if (p >= end) return fail(kInvalid);
    } else if (p < end) {
      return fail(kInvalid);
    }
    if (piece >= 8) return fail(kInvalid);
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // "1::2" ends with pieces {1,0,2,0,0,0,0,0}, piece 3 and compress 2. One swap moves the 2 into
    // slot 7, which gives 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalid);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8;
  // Starting at 1 means only runs of two or more can win. The strict > keeps the first of equal
  // runs. For 1:0:0:2:0:0:0:3 the longer second run wins: "1:0:0:2::3".
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At the start both colons must be written here; elsewhere the previous piece already wrote
      // one. A run that reaches the end leaves "::" last, so all zeros give "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    // Pieces are written in lowercase hex without leading zeros.
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::u32string& input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : input) {
    // Basic (ASCII) code points are copied first, in order, and b counts them.
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto b = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = b;
  // The '-' delimiter is written only when some basic code points exist.
  if (b > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  // Each round takes m, the smallest code point not yet handled. delta advances by (m - n) for
  // each of the h + 1 insertion positions and then walks the input to each occurrence of m.
  while (h < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        // delta is written as a variable-length integer in base 36. Its thresholds t are derived
        // from the current bias.
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        // The bias is re-tuned after each inserted code point, with the first one damped more
        // strongly.
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the length. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out += cp;
    i += n;
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii = std::all_of(label.begin(), label.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII labels are just lowered. Others have their ASCII letters lowered and are then
    // Punycoded behind "xn--". Empty labels are kept, so "a..b" stays "a..b".
    if (ascii) {
      for (char c : label) out += lower(c);
    } else {
      std::string lowered;
      for (char c : label) lowered += lower(c);
      out += "xn--" + punycode(code_points(lowered));
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  // Only an empty domain produces empty output.
  if (out.empty()) return fail(kInvalid);
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  // A bracketed host must close with ']', and its inside is parsed as IPv6.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail(kInvalid);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Non-special schemes keep an opaque host: forbidden bytes fail, and only controls and non-ASCII
  // bytes are encoded.
  if (!special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return fail(kInvalid);
    }
    return encode(input, Set::C0);
  }
  std::string domain = utf8::decode_lossy(form::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail(kInvalid);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- the parser -----------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // The length bounds let anything outside 2 to 6 characters skip the lowering. The match accepts
  // "%2E" in either case.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s) {
  // "C:" or "C|"; path() rewrites the '|' form to ':'.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Owns the cursor p_ over s_ and writes url_'s fields as it goes. Each state method consumes its
// part and hands on to the next, ending in rest(). url_ must be fresh, since the scheme is
// appended to it.
class Parser {
 public:
  // Reads the caller's text in place; it outlives the parser. (Moving it into a member string
  // made g++ 12 at -O2 take the short-string buffer for uninitialised.)
  Parser(std::string_view input, Url& url) : s_(input), url_(url) {}

  Status run() {
    std::size_t i = 0;
    if (s_.empty() || !is_alpha(s_[0])) return fail(kInvalid);
    while (i < s_.size() && (is_alpha(s_[i]) || is_digit(s_[i]) || s_[i] == '+' || s_[i] == '-' ||
                             s_[i] == '.')) {
      ++i;
    }
    if (i >= s_.size() || s_[i] != ':') return fail(kInvalid);
    // The scheme is stored lowercased, so "HTTP:" and "http:" parse the same.
    for (std::size_t k = 0; k < i; ++k) url_.scheme += lower(s_[k]);
    p_ = i + 1;
    special_ = is_special_scheme(url_.scheme);

    if (url_.scheme == "file") return file();
    if (special_) {
      while (p_ < s_.size() && is_slash(s_[p_])) ++p_;
      if (auto st = authority(); !st) return st;
      return path_start();
    }
    if (starts_with("//")) {
      p_ += 2;
      if (auto st = authority(); !st) return st;
      return path_start();
    }
    // A non-special scheme with a single '/' has a path but no host. Anything else, like
    // "mailto:a@b", is an opaque path.
    if (p_ < s_.size() && s_[p_] == '/') return path_and_rest();
    return opaque_path();
  }

 private:
  std::string_view s_;
  Url& url_;
  // Index into s_; it only moves forward and never passes s_.size().
  std::size_t p_ = 0;
  // Fixed once the scheme is known. It makes '\\' act as '/' and selects the special query set.
  bool special_ = false;
  // Path segments collected by path() before they are joined into url_.path.
  std::vector<std::string> segments_;

  bool starts_with(std::string_view prefix) const {
    return std::string_view(s_).substr(p_).substr(0, prefix.size()) == prefix;
  }
  bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(char c) const { return c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }

  Status authority() {
    std::size_t end = p_;
    while (end < s_.size() && !ends_authority(s_[end])) ++end;
    std::string_view auth = std::string_view(s_).substr(p_, end - p_);
    p_ = end;
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      // The first ':' splits username from password, so a password can hold ':', which is stored
      // as "%3A".
      std::size_t colon = info.find(':');
      url_.username = encode(info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url_.password = encode(info.substr(colon + 1), Set::Userinfo);
      auth = auth.substr(at + 1);
      // Credentials with nothing after the '@' fail.
      if (auth.empty()) return fail(kInvalid);
    }
    // The port starts at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < auth.size(); ++k) {
      // Inside brackets the colons belong to an IPv6 host, not to the port.
      if (auth[k] == '[') in_brackets = true;
      if (auth[k] == ']') in_brackets = false;
      if (auth[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (host.empty()) {
      if (special_ || colon != std::string_view::npos) return fail(kInvalid);
      if (url_.has_credentials()) return fail(kInvalid);
      url_.host = "";
      return {};
    }
    auto parsed = parse_host(host, special_);
    if (!parsed) return parsed.error();
    url_.host = std::move(*parsed);
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!port.empty()) {
        unsigned long v = 0;
        for (char c : port) {
          if (!is_digit(c)) return fail(kInvalid);
          v = v * 10 + static_cast<unsigned long>(c - '0');
          if (v > 65535) return fail(kInvalid);
        }
        if (default_port(url_.scheme) != static_cast<std::uint16_t>(v)) {
          url_.port = static_cast<std::uint16_t>(v);
        }
      }
    }
    return {};
  }

  Status file() {
    url_.host = "";
    if (p_ < s_.size() && is_slash(s_[p_]) && p_ + 1 < s_.size() && is_slash(s_[p_ + 1])) {
      p_ += 2;
      std::size_t end = p_;
      while (end < s_.size() && !ends_authority(s_[end])) ++end;
      std::string_view host = std::string_view(s_).substr(p_, end - p_);
      if (windows_drive_letter(host)) return path_and_rest();  // file://C:/x
      p_ = end;
      if (!host.empty()) {
        auto parsed = parse_host(host, true);
        if (!parsed) return parsed.error();
        // "localhost" is stored as an empty host.
        url_.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
      }
    }
    return path_start();
  }

  Status path_start() {
    if (special_) {
      // Special schemes drop one leading slash before the segments.
      if (p_ < s_.size() && is_slash(s_[p_])) ++p_;
      return path();
    }
    if (p_ >= s_.size()) return {};
    // A non-special URL with only a query or fragment after its host keeps an empty path.
    if (s_[p_] == '?' || s_[p_] == '#') return rest();
    if (s_[p_] == '/') ++p_;
    return path();
  }

  Status path_and_rest() {
    if (p_ < s_.size() && is_slash(s_[p_])) ++p_;
    return path();
  }

  // Segments up to '?' or '#', with "." and ".." resolved.
  Status path() {
    std::string buffer;
    for (;;) {
      const bool at_end = p_ >= s_.size() || s_[p_] == '?' || s_[p_] == '#';
      const bool slash = !at_end && is_slash(s_[p_]);
      if (at_end || slash) {
        // ".." removes a segment. At the end an empty segment is added, so "/a/b/.." becomes "/a/"
        // and keeps its trailing slash.
        if (double_dot(buffer)) {
          shorten();
          if (!slash) segments_.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash) segments_.emplace_back();
        } else {
          // The first segment of a file path, like "C|", becomes "C:".
          if (url_.scheme == "file" && segments_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
          segments_.push_back(std::move(buffer));
        }
        buffer.clear();
        if (at_end) break;
        ++p_;
        continue;
      }
      // Each byte is encoded on its own. For non-special schemes '\\' is neither a slash nor in
      // the Path set, so it stays as it is.
      encode_into(buffer, std::string_view(&s_[p_], 1), Set::Path);
      ++p_;
    }
    for (const auto& seg : segments_) {
      url_.path += '/';
      url_.path += seg;
    }
    return rest();
  }

  void shorten() {
    if (url_.scheme == "file" && segments_.size() == 1 && windows_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  Status opaque_path() {
    // The path runs to '?' or '#' with no dot handling, and only controls and non-ASCII bytes are
    // encoded.
    url_.opaque_path = true;
    std::size_t end = s_.find_first_of("?#", p_);
    if (end == std::string_view::npos) end = s_.size();
    url_.path = encode(std::string_view(s_).substr(p_, end - p_), Set::C0);
    p_ = end;
    return rest();
  }

  Status rest() {
    if (p_ < s_.size() && s_[p_] == '?') {
      ++p_;
      std::size_t end = s_.find('#', p_);
      if (end == std::string_view::npos) end = s_.size();
      // The query runs to '#'. Special schemes also encode '\''.
      url_.query = encode(std::string_view(s_).substr(p_, end - p_),
                          special_ ? Set::SpecialQuery : Set::Query);
      p_ = end;
    }
    if (p_ < s_.size() && s_[p_] == '#') {
      ++p_;
      url_.fragment = encode(std::string_view(s_).substr(p_), Set::Fragment);
      p_ = s_.size();
    }
    return {};
  }
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, and tabs and line breaks anywhere.
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string cleaned;
  for (char c : utf8::decode_lossy(text.substr(start, end - start))) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  Url url;
  // Any standard exception raised while parsing becomes the same invalid-address failure.
  try {
    // The parser keeps a view into cleaned, so cleaned must stay alive for the whole parse.
    Parser parser(cleaned, url);
    if (auto st = parser.run(); !st) return st.error();
  } catch (const std::exception&) {
    return fail(kInvalid);
  }
  return url;
}

void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // No pairs leaves the query untouched, even when it is absent.
  if (pairs.empty()) return;
  std::string q = url.query.value_or("");
  // An existing non-empty query is joined to the new pairs with '&'.
  if (!q.empty()) q += '&';
  q += form::encode_pairs(pairs);
  url.query = std::move(q);
}

bool secure_or_loopback(const Url& u) {
  if (!u.host || u.host->empty()) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && (*u.host == "localhost" || *u.host == "127.0.0.1" || *u.host == "[::1]");
}

}  // namespace tre::url
