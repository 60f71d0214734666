#include "core/form.hpp"

#include <gtest/gtest.h>

namespace tre::form {
namespace {

TEST(Form, Encode) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()+&=/?#%", "%7E%21%27%28%29%2B%26%3D%2F%3F%23%25"},
      {"trelon-acars://auth/callback", "trelon-acars%3A%2F%2Fauth%2Fcallback"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "%C3%A9%F0%9F%98%80"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
  EXPECT_EQ(encode_pairs({{"grant_type", "refresh_token"}, {"scope", "a b"}, {"x", ""}}),
            "grant_type=refresh_token&scope=a+b&x=");
  EXPECT_EQ(encode_pairs({}), "");
}

TEST(Form, DecodePairs) {
  const Pairs expected = {
      {"a", "1"},  {"b", "x y z"}, {"c", ""},        {"", "v"},
      {"d", "%ZZ%4"}, {"e", "\xEF\xBF\xBD"}, {"f", "=g"}, {"h\xC3\xA9", "+"},
  };
  EXPECT_EQ(decode_pairs("a=1&&b=x+y%20z&c&=v&d=%ZZ%4&e=%C3&f==g&h%c3%a9=%2B&"), expected);
  EXPECT_TRUE(decode_pairs("").empty());
}

TEST(Form, FindValue) {
  EXPECT_EQ(find_value("code=x&state=y&code=z", "code"), "x");
  EXPECT_EQ(find_value("code=a%2Bb+c", "code"), "a+b c");
  EXPECT_EQ(find_value("Code=x", "code"), std::nullopt);
  EXPECT_EQ(find_value("state=1", "code"), std::nullopt);
  EXPECT_EQ(find_value("error", "error"), "");
}

}  // namespace
}  // namespace tre::form
