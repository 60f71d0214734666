#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tre::url {
namespace {

struct Parsed {
  const char* input;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  const char* href;
};

TEST(UrlParse, NormalisesLikeABrowser) {
  const std::optional<std::string> none;
  const Parsed cases[] = {
      {"https://Example.COM/a/../b?x#y", "https", "example.com", {}, "/b", "x", "y", "https://example.com/b?x#y"},
      {"HTTP://LOCALHOST:8080/", "http", "localhost", 8080, "/", none, none, "http://localhost:8080/"},
      {"http://localhost:80", "http", "localhost", {}, "/", none, none, "http://localhost/"},
      {"https://example.com:443/x", "https", "example.com", {}, "/x", none, none, "https://example.com/x"},
      {"http://127.1", "http", "127.0.0.1", {}, "/", none, none, "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", {}, "/", none, none, "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http", "127.0.0.1", {}, "/", none, none, "http://127.0.0.1/"},
      {"http://2130706433", "http", "127.0.0.1", {}, "/", none, none, "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:3000", "http", "[::1]", 3000, "/", none, none, "http://[::1]:3000/"},
      {"http://[::FFFF:192.168.1.1]", "http", "[::ffff:c0a8:101]", {}, "/", none, none, "http://[::ffff:c0a8:101]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http", "[1:0:0:2::3]", {}, "/", none, none, "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:8]", "http", "[1:2:3:4:5:6:7:8]", {}, "/", none, none, "http://[1:2:3:4:5:6:7:8]/"},
      {"https:example.com", "https", "example.com", {}, "/", none, none, "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https", "example.com", {}, "/a/b", none, none, "https://example.com/a/b"},
      {"https://ex%41mple.com", "https", "example.com", {}, "/", none, none, "https://example.com/"},
      {"http://m\xC3\xBCnchen.de/", "http", "xn--mnchen-3ya.de", {}, "/", none, none, "http://xn--mnchen-3ya.de/"},
      {" \thttps://x.com/a\nb \n", "https", "x.com", {}, "/ab", none, none, "https://x.com/ab"},
      {"http://localhost.evil.com", "http", "localhost.evil.com", {}, "/", none, none, "http://localhost.evil.com/"},
      {"http://h/a b?c d#e f", "http", "h", {}, "/a%20b", "c%20d", "e%20f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/%2e%2E/x/./y/", "http", "h", {}, "/x/y/", none, none, "http://h/x/y/"},
      {"https://h/?it's", "https", "h", {}, "/", "it%27s", none, "https://h/?it%27s"},
      {"https://h?", "https", "h", {}, "/", "", none, "https://h/?"},
      {"file:///C:/x/../y", "file", "", {}, "/C:/y", none, none, "file:///C:/y"},
      {"file://localhost/etc", "file", "", {}, "/etc", none, none, "file:///etc"},
      {"trelon-acars://AUTH/callback?code=x&state=y", "trelon-acars", "AUTH", {}, "/callback", "code=x&state=y", none, "trelon-acars://AUTH/callback?code=x&state=y"},
      {"TRELON-ACARS://auth/callback", "trelon-acars", "auth", {}, "/callback", none, none, "trelon-acars://auth/callback"},
      {"trelon-acars://auth/callback/", "trelon-acars", "auth", {}, "/callback/", none, none, "trelon-acars://auth/callback/"},
      {"trelon-acars://auth", "trelon-acars", "auth", {}, "", none, none, "trelon-acars://auth"},
      {"trelon-acars:///callback", "trelon-acars", "", {}, "/callback", none, none, "trelon-acars:///callback"},
      {"trelon-acars:auth/callback", "trelon-acars", none, {}, "auth/callback", none, none, "trelon-acars:auth/callback"},
      {"trelon-acars:/callback", "trelon-acars", none, {}, "/callback", none, none, "trelon-acars:/callback"},
      {"foo://h/?it's", "foo", "h", {}, "/", "it's", none, "foo://h/?it's"},
      {"foo://h:99/", "foo", "h", 99, "/", none, none, "foo://h:99/"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->scheme, c.scheme) << c.input;
    EXPECT_EQ(r->host, c.host) << c.input;
    EXPECT_EQ(r->port ? std::optional<int>(*r->port) : std::nullopt, c.port) << c.input;
    EXPECT_EQ(r->path, c.path) << c.input;
    EXPECT_EQ(r->query, c.query) << c.input;
    EXPECT_EQ(r->fragment, c.fragment) << c.input;
    EXPECT_EQ(r->href(), c.href) << c.input;
    EXPECT_FALSE(r->has_credentials()) << c.input;
  }
}

TEST(UrlParse, Credentials) {
  auto r = parse("https://us@er:pa ss@host.example/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->username, "us%40er");
  EXPECT_EQ(r->password, "pa%20ss");
  EXPECT_EQ(*r->host, "host.example");
  EXPECT_TRUE(r->has_credentials());
  EXPECT_EQ(r->href(), "https://us%40er:pa%20ss@host.example/");

  auto only_user = parse("http://me@localhost:8080");
  ASSERT_TRUE(only_user.ok());
  EXPECT_TRUE(only_user->has_credentials());
  EXPECT_EQ(only_user->href(), "http://me@localhost:8080/");

  auto empty_info = parse("https://@host/");  // an empty user part is no user part
  ASSERT_TRUE(empty_info.ok());
  EXPECT_FALSE(empty_info->has_credentials());
}

TEST(UrlParse, Refusals) {
  const char* cases[] = {
      "",
      "not a url",
      "example.com",
      "1http://x",
      "https://",
      "http:///",
      "https://user@",
      "https://:443/",
      "http://exa mple.com",
      "http://exa<mple.com",
      "http://ex%00ample.com",
      "http://256.0.0.1",
      "http://1.2.3.4.5",
      "http://1.2.3.09",
      "http://foo.09",
      "http://example.com:99999",
      "http://example.com:8a",
      "http://[::1",
      "http://[1:2:3]",
      "http://[1::2::3]",
      "http://[::1.2.3.256]",
      "http://[1:2:3:4:5:6:7:8:9]",
      "trelon-acars://a b/",
      "trelon-acars://user@/x",
  };
  for (const char* c : cases) {
    auto r = parse(c);
    EXPECT_FALSE(r.ok()) << c << " parsed as " << (r.ok() ? r->href() : "");
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "That is not a valid address.");
    }
  }
}

TEST(UrlQuery, AppendsFormEncodedPairs) {
  struct Case {
    const char* base;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* href;
  };
  const Case cases[] = {
      {"https://h/api/acars/v1/fleet", {}, "https://h/api/acars/v1/fleet"},
      {"https://h/api/acars/v1/fleet", {{"icaoType", "B738"}}, "https://h/api/acars/v1/fleet?icaoType=B738"},
      {"https://h/api?x=1#f", {{"a b", "c&d=e"}, {"n", "\xC3\xA9~"}}, "https://h/api?x=1&a+b=c%26d%3De&n=%C3%A9%7E#f"},
      {"https://h/api?", {{"a", ""}}, "https://h/api?a="},
  };
  for (const auto& c : cases) {
    auto u = parse(c.base);
    ASSERT_TRUE(u.ok()) << c.base;
    append_query_pairs(*u, c.pairs);
    EXPECT_EQ(u->href(), c.href);
  }
}

}  // namespace
}  // namespace tre::url
