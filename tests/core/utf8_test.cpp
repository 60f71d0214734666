#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace tre::utf8 {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kFFFD;
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9 \xE2\x9C\x88 \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x9C\x88 \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xF0\x90\x80", r},                    // truncated four-byte sequence: one replacement
      {"\xF0\x90\x80x", r + "x"},
      {"\xED\xA0\x80", r + r + r},            // an encoded surrogate is three bad bytes
      {"\xC0\xAF", r + r},                    // overlong
      {"\xE0\x80\x80", r + r + r},            // overlong three-byte
      {"\xF4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
      {"\xFF\xFE", r + r},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid(decode_lossy(c.in)));
  }
}

TEST(Utf8, LengthOfOneCharacter) {
  struct Case {
    std::string in;
    std::size_t at;
    std::size_t len;
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"x\xC3\xA9", 1, 2},
      {"\xE2\x9C\x88", 0, 3},
      {"\xF0\x9F\x98\x80", 0, 4},
      {"\xC3\xA9", 1, 0},             // a continuation byte alone
      {"\xF0\x9F\x98", 0, 0},         // cut short
      {"\xC0\xAF", 0, 0},             // overlong
      {"\xE0\x9F\xBF", 0, 0},         // overlong three-byte
      {"\xED\xA0\x80", 0, 0},         // surrogate
      {"\xF4\x90\x80\x80", 0, 0},     // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", 0, 4},     // U+10FFFF itself
  };
  for (const auto& c : cases) EXPECT_EQ(char_len(c.in, c.at), c.len) << c.in;
}

TEST(Utf8, CountAndTruncateByCharacter) {
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x88\xF0\x9F\x98\x80";  // 8 characters
  EXPECT_EQ(char_count(text), 8u);
  struct Case {
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {0, ""},
      {1, "h"},
      {2, "h\xC3\xA9"},
      {7, "h\xC3\xA9llo \xE2\x9C\x88"},
      {8, text},
      {240, text},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(text, c.n), c.out) << c.n;
  std::string out = "x";
  append_chars_limited(out, text, 2);
  EXPECT_EQ(out, "xh\xC3\xA9");
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  hi  ", "hi"},
      {"\t\n\v\f\r hi there \r\n", "hi there"},
      {"\xE3\x80\x80\xC2\xA0\xE2\x80\x83hi\xE2\x80\xA8\xC2\x85", "hi"},  // U+3000 U+00A0 U+2003 … U+2028 U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                                  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, AppendCodePoint) {
  std::string out;
  for (char32_t c : {U'A', U'\u00E9', U'\u2708', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    append_code_point(out, c);
  }
  EXPECT_EQ(out, std::string("A\xC3\xA9\xE2\x9C\x88\xF0\x9F\x98\x80") + kFFFD + kFFFD);
}

}  // namespace
}  // namespace tre::utf8
