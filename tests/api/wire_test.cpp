#include <gtest/gtest.h>

#include <cctype>

#include "api/commands.hpp"
#include "api/pkce.hpp"
#include "api/wire.hpp"

namespace tre::api {
namespace {

TEST(Wire, FormEncoding) {
  EXPECT_EQ(form_encode({{"scope", "openid profile offline_access acars"}}),
            "scope=openid+profile+offline_access+acars");
  EXPECT_EQ(form_encode({{"redirect_uri", "trelon-acars://auth/callback"}}),
            "redirect_uri=trelon-acars%3A%2F%2Fauth%2Fcallback");
  EXPECT_EQ(form_encode({{"a", "x&y=z"}, {"b", "*-._~ü"}}), "a=x%26y%3Dz&b=*-._%7E%C3%BC");
  EXPECT_EQ(form_encode({}), "");
  const Pairs round = {{"k 1", "v+2"}, {"k", ""}, {"ü", "%"}};
  EXPECT_EQ(form_decode(form_encode(round)), round);
  EXPECT_EQ(form_decode("a=1&&b&c=%zz"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}}));
}

TEST(Wire, QueryAppendedInOrder) {
  EXPECT_EQ(with_query("https://h/api/acars/v1/fleet", {}), "https://h/api/acars/v1/fleet");
  EXPECT_EQ(with_query("https://h/x", {{"type", " a 320 "}, {"b", "1"}}),
            "https://h/x?type=+a+320+&b=1");
}

TEST(Wire, CallbackQuery) {
  auto q = parse_url_query("trelon-acars://auth/callback?code=a%2Bb&state=s+t&code=second#frag");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->param("code"), "a+b");
  EXPECT_EQ(q->param("state"), "s t");
  EXPECT_EQ(q->param("missing"), std::nullopt);
  EXPECT_FALSE(parse_url_query("not a url"));
  EXPECT_FALSE(parse_url_query("://auth/callback"));
  EXPECT_FALSE(parse_url_query(""));
}

TEST(Wire, HostForTheCredentialAccount) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080", "localhost"},
      {"https://Crew.Trelon.Example/base/", "crew.trelon.example"},
      {"https://user:pw@example.org:443", "example.org"},
      {"http://[::1]:8080", "[::1]"},
      {"http://127.0.0.1:9", "127.0.0.1"},
      {"no url", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(Wire, IdentifiersInPathsCannotChangeThePath) {
  EXPECT_EQ(path_segment("PIREP-123_a.b~c"), "PIREP-123_a.b~c");
  EXPECT_EQ(path_segment("../../me"), "..%2F..%2Fme");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("a b?c=d#e"), "a%20b%3Fc%3Dd%23e");
  EXPECT_EQ(path_segment("ü"), "%C3%BC");
}

TEST(Wire, TrailingSlashes) {
  EXPECT_EQ(trim_trailing_slashes("https://h///"), "https://h");
  EXPECT_EQ(trim_trailing_slashes("https://h"), "https://h");
}

TEST(Pkce, ChallengeOfTheKnownVerifier) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomTokensAreUrlSafeAndUnpadded) {
  const std::string a = random_url_token(48);
  const std::string b = random_url_token(48);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(random_url_token(24).size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a + b) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
}

TEST(DeepLink, OnlyTheSignInCallbackIsAccepted) {
  const std::pair<std::string, bool> cases[] = {
      {"trelon-acars://auth/callback?code=x&state=y", true},
      {"trelon-acars://auth/callback", true},
      {"TRELON-ACARS://auth/callback?code=x", true},
      {"trelon-acars://user@auth:77/callback?code=x", true},
      {"trelon-acars://auth/callback#f", true},
      {"trelon-acars://AUTH/callback", false},
      {"trelon-acars://auth/callback/", false},
      {"trelon-acars://auth/callback/x", false},
      {"trelon-acars://auth/Callback", false},
      {"trelon-acars:///callback", false},
      {"trelon-acars://auth", false},
      {"trelon-acars:auth/callback", false},
      {"https://auth/callback", false},
      {"trelon-acarsx://auth/callback", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(is_auth_callback(url), accepted) << url;
}

}  // namespace
}  // namespace tre::api
