#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tre::json {

namespace {

// ---- the strict reader ----------------------------------------------------------------------

// Deep enough for every document the program reads, shallow enough that hostile nesting cannot
// exhaust the stack.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Json> document() {
    Json out;
    if (auto st = value(out, 0); !st) return st.error();
    skip_ws();
    if (pos_ < s_.size()) return error_here("trailing characters");
    return out;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Line and column of the byte at `at` (1-based column); at the end of the text, the column of
  // the last byte read, as a reader that ran out of input reports it.
  std::pair<std::size_t, std::size_t> line_col(std::size_t at) const {
    std::size_t line = 1;
    std::size_t col = 0;
    std::size_t stop = std::min(at + 1, s_.size());
    for (std::size_t i = 0; i < stop; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return {line, col};
  }

  Error error_at(std::string_view what, std::size_t at) const {
    auto [line, col] = line_col(at);
    return fail(fmt::format("{} at line {} column {}", what, line, col));
  }
  Error error_here(std::string_view what) const { return error_at(what, pos_); }
  Error eof(std::string_view what) const {
    return error_at(fmt::format("EOF while parsing {}", what), s_.size());
  }

  Status value(Json& out, int depth) {
    skip_ws();
    if (at_end()) return eof("a value");
    switch (peek()) {
      case 'n': return literal("null", out, Json(nullptr));
      case 't': return literal("true", out, Json(true));
      case 'f': return literal("false", out, Json(false));
      case '"': {
        std::string str;
        if (auto st = string(str); !st) return st;
        out = Json(std::move(str));
        return {};
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return error_here("expected value");
    }
  }

  Status literal(std::string_view word, Json& out, Json v) {
    for (char c : word) {
      if (at_end()) return eof("a value");
      if (peek() != c) return error_here("expected ident");
      ++pos_;
    }
    out = std::move(v);
    return {};
  }

  Status number(Json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return eof("a value");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return error_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return error_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) return error_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) return error_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();

    if (!is_float) {
      // Integers stay integers while they fit; "-0" and integers beyond 64 bits become floating
      // point values, as the reader of record does.
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          out = Json(v);
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = Json(v);
          return {};
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero, as the reader of record does; only overflow is out of range.
      if (!too_large(text)) {
        d = negative ? -0.0 : 0.0;
      } else {
        return error_at("number out of range", pos_ - 1);
      }
    } else if (r.ec != std::errc() || r.ptr != last) {
      return error_at("invalid number", start);
    }
    if (!std::isfinite(d)) return error_at("number out of range", pos_ - 1);
    out = Json(d);
    return {};
  }

  // Whether a number text that does not fit a double is too large (rather than too small): its
  // decimal magnitude, from the digits before the point and the exponent, is positive.
  static bool too_large(std::string_view text) {
    long magnitude = 0;
    bool seen_nonzero = false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (text[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (seen_nonzero) continue;
        if (text[i] != '0') {
          seen_nonzero = true;
        } else {
          --magnitude;
        }
      }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool neg = false;
      if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
      long e = 0;
      for (; i < text.size(); ++i) {
        e = std::min(e * 10 + (text[i] - '0'), 1000000L);
      }
      magnitude += neg ? -e : e;
    }
    return magnitude > 0;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<unsigned> hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof("a string");
      int h = hex(peek());
      if (h < 0) return error_here("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return v;
  }

  Status string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return eof("a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return eof("a string");
        char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const std::size_t esc_start = pos_ - 2;
            auto hi = hex4();
            if (!hi) return hi.error();
            unsigned cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape", esc_start);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                if (at_end()) return eof("a string");
                return error_here("unexpected end of hex escape");
              }
              pos_ += 2;
              auto lo = hex4();
              if (!lo) return lo.error();
              if (*lo < 0xDC00 || *lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            utf8::append_code_point(out, cp);
            break;
          }
          default:
            return error_at("invalid escape", pos_ - 1);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t n = utf8::char_len(s_, pos_);
      if (n == 0) return error_here("invalid unicode code point");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // The frame both containers share: the empty form, separators, the closing bracket and the
  // trailing comma. `member` reads one item; `what` names the container in end-of-text errors and
  // `after_comma` what an end right after a comma was waiting for.
  template <class Member>
  Status items(char close, std::string_view what, std::string_view after_comma, Member member) {
    ++pos_;
    skip_ws();
    if (at_end()) return eof(what);
    if (peek() == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      if (auto st = member(); !st) return st;
      skip_ws();
      if (at_end()) return eof(what);
      if (peek() == close) {
        ++pos_;
        return {};
      }
      if (peek() != ',') return error_here(fmt::format("expected `,` or `{}`", close));
      ++pos_;
      skip_ws();
      if (at_end()) return eof(after_comma);
      if (peek() == close) return error_here("trailing comma");
    }
  }

  Status array(Json& out, int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    out = Json::array();
    return items(']', "a list", "a value", [&]() -> Status {
      Json item;
      if (auto st = value(item, depth); !st) return st;
      out.push_back(std::move(item));
      return {};
    });
  }

  Status object(Json& out, int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    out = Json::object();
    // Members are appended as they come, repeated keys included: whether a repeat matters is the
    // reader's business (a record refuses one among its listed keys, a pass-through keeps the
    // document as it came). The map's own insert would also search every earlier key again.
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    return items('}', "an object", "an object", [&]() -> Status {
      if (peek() != '"') return error_here("key must be a string");
      std::string key;
      if (auto st = string(key); !st) return st;
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != ':') return error_here("expected `:`");
      ++pos_;
      Json item;
      if (auto st = value(item, depth); !st) return st;
      members.emplace_back(std::move(key), std::move(item));
      return {};
    });
  }
};

// A text as error messages quote it: in double quotes, with quote, backslash and controls escaped,
// cut like every outside text an error names.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : cut_for_message(text)) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

template <class T>
Result<T> read_integer(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      } else if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      }
      return static_cast<T>(v);
    }
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  return invalid_type(value, name);
}

// ---- the writer -----------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequences pass through; each byte of a broken one becomes U+FFFD, so the output
    // stays valid UTF-8 whatever the program was handed.
    const std::size_t n = utf8::char_len(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Binary values never come from JSON text; write them as a list of bytes.
      out += '[';
      {
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out += ',';
          first = false;
          out += fmt::format("{}", static_cast<unsigned>(b));
        }
      }
      out += ']';
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        write_string(out, key);
        out += indent > 0 ? ": " : ":";
        write_value(out, item, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// ---- reading --------------------------------------------------------------------------------

Result<Json> parse_strict(std::string_view text) {
  try {
    return Parser(text).document();
  } catch (const std::exception&) {
    // Only allocation can throw here.
    return fail("the document could not be read");
  }
}

std::string cut_for_message(std::string_view text) {
  constexpr std::size_t kMaxChars = 40;
  // Broken UTF-8 is cut by bytes: an error text must never grow with what it names.
  if (!utf8::is_valid(text)) {
    if (text.size() <= kMaxChars) return utf8::decode_lossy(text);
    return utf8::decode_lossy(text.substr(0, kMaxChars)) + "\xE2\x80\xA6";
  }
  std::string_view head = utf8::truncate_chars(text, kMaxChars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xE2\x80\xA6";
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "value";
}

Result<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }

Result<double> read_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return invalid_type(value, "f64");
}

Result<double> read_f64_or_nan(const Json& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return read_f64(value);
}

Result<bool> read_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return invalid_type(value, "a boolean");
}

Result<std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return invalid_type(value, "a string");
}

Result<std::size_t> read_variant(const Json& value, std::initializer_list<std::string_view> variants) {
  auto expected = [&] {
    std::string s;
    for (auto v : variants) {
      if (!s.empty()) s += ", ";
      s += "`" + std::string(v) + "`";
    }
    return s;
  };
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else if (value.is_object() && value.size() == 1) {
    // A variant with content: the enumerations read here have none.
    return fail("invalid type: " + describe(value.begin().value()) + ", expected unit variant");
  } else {
    return invalid_type(value, "one of " + expected());
  }
  std::size_t i = 0;
  for (auto v : variants) {
    if (*name == v) return i;
    ++i;
  }
  return fail("unknown variant `" + cut_for_message(*name) + "`, expected one of " + expected());
}

Result<Record> Record::open(const Json& value, std::string_view record,
                            std::initializer_list<std::string_view> fields,
                            std::size_t min_array_len) {
  Record r;
  r.record_ = std::string(record);
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  if (value.is_object()) {
    // Only the listed keys are looked at: an unlisted key is skipped with its whole value, and a
    // key repeated inside that value is none of this record's business.
    for (const auto& member : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < r.fields_.size(); ++i) {
        if (r.fields_[i] != member.first) continue;
        if (r.values_[i] != nullptr) {
          return fail("duplicate field `" + cut_for_message(member.first) + "`");
        }
        r.values_[i] = &member.second;
        break;
      }
    }
    return r;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    const std::size_t need = std::min(min_array_len, fields.size());
    if (n > fields.size() || n < need) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", n, record,
                              fields.size()));
    }
    for (std::size_t i = 0; i < n; ++i) r.values_[i] = &value[i];
    return r;
  }
  return invalid_type(value, r.record_);
}

const Json* Record::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Result<const Json*> Record::require(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  return v;
}

// ---- writing --------------------------------------------------------------------------------

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest digits that read back exactly, then laid out the way the airline's own tools write
  // numbers: plain decimals for moderate magnitudes, "1e16" / "1.5e-7" beyond them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int len = static_cast<int>(digits.size());
  const int k = exp10 - (len - 1);  // value = digits * 10^k
  const int kk = len + k;           // 10^(kk-1) <= |value| < 10^kk

  std::string out = negative ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace tre::json
