// The strict reader: JSON text to a value, refusing what the format does not allow.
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

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  try {
    return Parser(text).document();
  } catch (const std::exception&) {
    // Only allocation can throw here.
    return fail("the document could not be read");
  }
}

}  // namespace tre::json
