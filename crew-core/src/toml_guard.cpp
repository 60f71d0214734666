#include "toml_guard.hpp"

#include <vector>

#include "utf8.hpp"

// toml++ 3.3 classifies some non-ASCII characters (U+00A1 to U+0499 among them) as whitespace
// through a table with a hole in it and reaches an unreachable branch. It asks that question
// outside strings and comments (where TOML allows no non-ASCII character), in multi-line basic
// strings right after a backslash, and on whatever it reads past a malformed value. So this pass
// follows the text's strings, comments, brackets and key/value places, and refuses non-ASCII:
// - outside strings and comments;
// - after a backslash (and after a line-ending backslash) in a multi-line basic string;
// - anywhere after a quote, "=", "," or bracket in a place where TOML allows none, since the
//   reader may then read on from a malformed value (the text is not TOML then anyway).
// Valid texts with non-ASCII in their strings and comments go to the reader unchanged.

namespace crewcore::detail {

namespace {

class Guard {
 public:
  explicit Guard(std::string_view s) : s_(s) {}

  std::optional<std::string> run() {
    while (i_ < s_.size()) {
      if (poisoned_ && non_ascii(i_)) return refuse(i_, "after malformed text");
      const char c = s_[i_];
      if (c == '\n') {
        newline();
        continue;
      }
      std::optional<std::string> problem;
      switch (state_) {
        case State::Normal: problem = normal(c); break;
        case State::Comment: ++i_; break;
        case State::Basic: basic(c); break;
        case State::Literal: literal(c); break;
        case State::MultiBasic: problem = multi_basic(c); break;
        case State::MultiLiteral: multi_literal(c); break;
      }
      if (problem) return problem;
    }
    return std::nullopt;
  }

 private:
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };

  bool non_ascii(std::size_t i) const {
    return i < s_.size() && static_cast<unsigned char>(s_[i]) >= 0x80;
  }
  bool starts(std::string_view what) const { return s_.substr(i_).starts_with(what); }
  bool blank(char c) const { return c == ' ' || c == '\t' || c == '\r'; }

  std::string refuse(std::size_t pos, std::string_view why) const {
    const std::size_t n = std::max<std::size_t>(utf8_char_length(s_.substr(pos)), 1);
    std::size_t column = 1;
    for (std::size_t k = line_start_; k < pos; ++k) {
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    }
    return "unexpected character " + std::string(s_.substr(pos, n)) + " " + std::string(why) +
           " at line " + std::to_string(line_) + ", column " + std::to_string(column);
  }

  void newline() {
    ++line_;
    line_start_ = i_ + 1;
    if (state_ == State::Comment || state_ == State::Basic || state_ == State::Literal) {
      state_ = State::Normal;
    }
    if (state_ == State::Normal) {
      prev_ = '\n';
      in_header_ = false;
      if (stack_.empty()) key_place_ = true;
    }
    ++i_;
  }

  // Where a string may start: after a line start, "=", "[", "{" or ",", or after "." in a key.
  bool string_may_start() const {
    return prev_ == '\n' || prev_ == '=' || prev_ == '[' || prev_ == '{' || prev_ == ',' ||
           (prev_ == '.' && (key_place_ || in_header_));
  }

  void close_string(char quote) {
    state_ = State::Normal;
    prev_ = quote;
  }

  std::optional<std::string> normal(char c) {
    if (non_ascii(i_)) return refuse(i_, "outside a string or comment");
    if (blank(c)) {
      ++i_;
      return std::nullopt;
    }
    if (c == '"' || c == '\'') {
      if (!string_may_start()) {
        poisoned_ = true;
        ++i_;
        return std::nullopt;
      }
      const bool multi = starts(c == '"' ? "\"\"\"" : "'''");
      state_ = c == '"' ? (multi ? State::MultiBasic : State::Basic)
                        : (multi ? State::MultiLiteral : State::Literal);
      i_ += multi ? 3 : 1;
      return std::nullopt;
    }
    switch (c) {
      case '#': state_ = State::Comment; break;
      case '=':
        if (!key_place_ || in_header_) poisoned_ = true;
        key_place_ = false;
        break;
      case '[':
        if (prev_ == '\n' && stack_.empty()) {
          in_header_ = true;
        } else if (in_header_ && prev_ == '[') {
          // the second bracket of an array-of-tables header
        } else if (!key_place_) {
          stack_.push_back('[');
        } else {
          poisoned_ = true;
        }
        break;
      case '{':
        if (key_place_ || in_header_) {
          poisoned_ = true;
        } else {
          stack_.push_back('{');
          key_place_ = true;
        }
        break;
      case ']':
        if (!in_header_) {
          if (stack_.empty() || stack_.back() != '[') {
            poisoned_ = true;
          } else {
            stack_.pop_back();
          }
          key_place_ = false;
        }
        break;
      case '}':
        if (stack_.empty() || stack_.back() != '{') {
          poisoned_ = true;
        } else {
          stack_.pop_back();
        }
        key_place_ = false;
        break;
      case ',':
        if (stack_.empty()) {
          poisoned_ = true;
        } else {
          key_place_ = stack_.back() == '{';
        }
        break;
      default: break;
    }
    prev_ = c;
    ++i_;
    return std::nullopt;
  }

  void basic(char c) {
    if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') {
      i_ += 2;
      return;
    }
    ++i_;
    if (c == '"') close_string('"');
  }

  void literal(char c) {
    ++i_;
    if (c == '\'') close_string('\'');
  }

  std::optional<std::string> multi_basic(char c) {
    if (c == '\\') {
      ++i_;
      if (non_ascii(i_)) return refuse(i_, "after a backslash");
      if (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == '\n')) {
        while (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == '\n')) {
          if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
          }
          ++i_;
        }
        if (non_ascii(i_)) return refuse(i_, "after a line-ending backslash");
      } else if (i_ < s_.size()) {
        ++i_;  // the escaped character
      }
      return std::nullopt;
    }
    if (starts("\"\"\"")) {
      i_ += 3;
      for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == '"'; ++extra) ++i_;
      close_string('"');
      return std::nullopt;
    }
    ++i_;
    return std::nullopt;
  }

  void multi_literal(char) {
    if (starts("'''")) {
      i_ += 3;
      for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == '\''; ++extra) ++i_;
      close_string('\'');
      return;
    }
    ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  State state_ = State::Normal;
  char prev_ = '\n';         // the last character outside strings that is not a blank
  bool key_place_ = true;    // a key may come next (not a value)
  bool in_header_ = false;   // inside a [table] or [[array]] header
  bool poisoned_ = false;    // malformed text seen: no non-ASCII from here on
  std::vector<char> stack_;  // open arrays "[" and inline tables "{" of values
};

}  // namespace

std::optional<std::string> find_unsafe_toml_character(std::string_view text) {
  return Guard(text).run();
}

}  // namespace crewcore::detail
