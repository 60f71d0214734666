#include "app/base_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "app/app_state.hpp"
#include "core/url.hpp"

namespace tre {
namespace {

using namespace std::string_literals;

constexpr const char* kBuiltIn = "https://trelonvorurura.com";

TEST(BaseUrl, OverridesAcceptedAndRefused) {
  struct Case {
    std::optional<std::string> override_text;
    const char* base;
  };
  const Case cases[] = {
      // Used in their serialised form, with every trailing "/" removed.
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://staging.example.com///", "https://staging.example.com"},
      {"https://Staging.Example.com/Sub/Path//", "https://staging.example.com/Sub/Path"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://LOCALHOST", "http://localhost"},
      {"HTTP://localhost:5173/", "http://localhost:5173"},
      {"http://127.1:8000", "http://127.0.0.1:8000"},  // the same address in a short form
      {"http://[0:0::1]/", "http://[::1]"},
      {"https://example.com:443/", "https://example.com"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"https://10.0.0.5:8443", "https://10.0.0.5:8443"},
      {"  https://example.com/ \n", "https://example.com"},  // surrounding space is not part of it
      // Not used: the built-in address instead.
      {std::nullopt, kBuiltIn},
      {"", kBuiltIn},
      {"not a url", kBuiltIn},
      {"example.com", kBuiltIn},
      {"http://192.168.1.5:8080", kBuiltIn},
      {"http://localhost.example.com", kBuiltIn},
      {"http://localhostx", kBuiltIn},
      {"http://example.com", kBuiltIn},
      {"ftp://localhost", kBuiltIn},
      {"ws://localhost", kBuiltIn},
      {"file:///etc/passwd", kBuiltIn},
      {"trelon-acars://auth", kBuiltIn},
      {"https://", kBuiltIn},
      {"https://user:secret@example.com", kBuiltIn},
      {"http://me@localhost:8080", kBuiltIn},
      {"https://example.com/?x=1", kBuiltIn},
      {"https://example.com?", kBuiltIn},
      {"https://example.com/#top", kBuiltIn},
      {"https://exa\nmple.com", kBuiltIn},
      // Read differently by the HTTP library (backslashes, "@"): would reach another host, or send
      // credentials.
      {"http://localhost:8080\\@evil.example", kBuiltIn},
      {"http:\\\\localhost\\@evil.example", kBuiltIn},
      {"https:\\\\example.com", kBuiltIn},
      {"http://localhost\\", kBuiltIn},
      {"https://@example.com", kBuiltIn},
      {"https://:@example.com/", kBuiltIn},
      {"https://example.com/team@home", "https://example.com/team@home"},  // "@" in the path is fine
      // Read differently by the two parsers as written; only the serialised form is sent, so they
      // go exactly where the check approved, never to a name a resolver chooses.
      {"https:5", "https://0.0.0.5"},  // not plain http to a host named "https"
      {"http://127.0.0.1./", "http://127.0.0.1"},
      {"http://127.1./", "http://127.0.0.1"},
      {"http://127.0.0.1%2e:1/", "http://127.0.0.1:1"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      // Hosts the browser rules allow but the HTTP library refuses or reads otherwise.
      {"https://exa!mple.com", kBuiltIn},
      {"https://a{b}.example", kBuiltIn},
      {"https://a'b.example", kBuiltIn},
      // Spaces and controls inside the text.
      {"https://exa mple.com", kBuiltIn},
      {"http://localhost:8080/a b", kBuiltIn},
      {"http://localhost\t:8080", kBuiltIn},
      {"http://local\x7fhost", kBuiltIn},
      {"http://localhost\0.evil.example"s, kBuiltIn},
      {"http://localhost:8080/a\0b"s, kBuiltIn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_base_url(c.override_text), c.base) << c.override_text.value_or("(none)");
  }
}

// What libcurl's own URL parser reads from a URL, with the flags a transfer uses for CURLOPT_URL.
struct CurlView {
  std::string scheme, host;
  long port = 0;
  bool extra = false;  // a user part, query or fragment
};

std::optional<CurlView> curl_view(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto get = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string v(out);
    curl_free(out);
    return v;
  };
  CurlView v;
  v.scheme = get(CURLUPART_SCHEME).value_or("");
  v.host = get(CURLUPART_HOST).value_or("");
  v.port = std::stol(get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0"));
  v.extra = get(CURLUPART_USER) || get(CURLUPART_PASSWORD) || get(CURLUPART_QUERY) || get(CURLUPART_FRAGMENT);
  return v;
}

// Many generated overrides, built from the pieces that make the two parsers disagree: whatever the
// check chooses, the URL actually sent goes, in libcurl's own reading, to the scheme, host and port
// that the check approved, and plain http only to this machine.
TEST(BaseUrl, EveryRequestGoesWhereTheCheckApproved) {
  const std::vector<std::string> schemes = {"http", "https", "HTTP", "hTtPs", "ftp", "file", ""};
  const std::vector<std::string> separators = {"://", ":", ":/", ":\\\\", ":///", "://@", "://u:p@", ":/\\"};
  const std::vector<std::string> hosts = {
      "localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.1", "127.0.0.1.", "127.1.", "0x7f.0.0.1",
      "0177.0.0.1", "2130706433", "127.0.0.1%2e", "%31%32%37.0.0.1", "127.0.0.2", "[::1]", "[0:0::1]",
      "[::ffff:127.0.0.1]", "[::1%25lo]", "example.com", "Example.COM.", "exa!mple.com", "bücher.example",
      "a_b.example", "5", "0", "evil.example\\@localhost", "localhost@evil.example", "", "local host"};
  const std::vector<std::string> ports = {"", ":", ":0", ":1", ":80", ":443", ":8080", ":65535", ":65536",
                                          ":08080", ":-1", ":1a"};
  const std::vector<std::string> paths = {"", "/", "/a//", "/team@home", "/%2e%2e/x", "/../..", "/a b",
                                          "?x", "#f", "\\x", "/a\tb", "/a\0b"s, "/\x7f", "/é"};
  const std::vector<std::string> edges = {"", " ", "\n", "\t", "\x01"};

  std::mt19937 rng(12);
  auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  const std::string built_in = kBuiltIn;
  std::size_t used = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text =
        pick(edges) + pick(schemes) + pick(separators) + pick(hosts) + pick(ports) + pick(paths) + pick(edges);
    const std::string base = choose_base_url(text);
    if (base != built_in) ++used;

    const auto approved = url::parse(base);
    ASSERT_TRUE(approved.ok()) << text;
    const auto sent = curl_view(api_root(base) + "/me");
    ASSERT_TRUE(sent.has_value()) << text << " -> " << base;
    EXPECT_EQ(sent->scheme, approved->scheme) << text << " -> " << base;
    EXPECT_EQ(sent->host, approved->host.value_or("")) << text << " -> " << base;
    EXPECT_EQ(sent->port, approved->port.value_or(approved->scheme == "https" ? 443 : 80))
        << text << " -> " << base;
    EXPECT_FALSE(sent->extra) << text << " -> " << base;
    EXPECT_TRUE(sent->scheme == "https" ||
                (sent->scheme == "http" &&
                 (sent->host == "localhost" || sent->host == "127.0.0.1" || sent->host == "[::1]")))
        << text << " -> " << base;
  }
  // The generator must reach past the check, or the test proves nothing.
  EXPECT_GT(used, 200u);
}

TEST(BaseUrl, ApiRootAndBuiltInAddress) {
  EXPECT_EQ(api_root(choose_base_url(std::string("http://localhost:8080/"))),
            "http://localhost:8080/api/acars/v1");
  EXPECT_EQ(api_root(choose_base_url(std::nullopt)), "https://trelonvorurura.com/api/acars/v1");
  EXPECT_EQ(choose_base_url(std::nullopt, "https://other.example/"), "https://other.example");
  EXPECT_EQ(choose_base_url(std::string("http://10.1.1.1"), "https://other.example"), "https://other.example");
}

TEST(BaseUrl, ASavedOverrideWaitsForTheNextStart) {
  std::string tmpl = ::testing::TempDir() + "tre-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;

  AppState state;
  state.settings_path = dir / "settings.json";
  state.settings.replace(read_settings_file(state.settings_path));  // no file: the defaults
  state.base_url = choose_base_url(state.settings.get().base_url_override);
  EXPECT_EQ(state.base_url, "https://trelonvorurura.com");

  Settings next = state.settings.get();
  next.base_url_override = "http://localhost:8080/";
  ASSERT_TRUE(save_settings(state.settings, state.settings_path, next, SettingsEffects{}).ok());
  EXPECT_EQ(state.settings.get().base_url_override, "http://localhost:8080/");
  EXPECT_EQ(state.base_url, "https://trelonvorurura.com");

  // The next start reads the file and takes the override.
  EXPECT_EQ(choose_base_url(read_settings_file(state.settings_path).base_url_override),
            "http://localhost:8080");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tre
