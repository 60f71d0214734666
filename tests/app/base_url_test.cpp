#include "app/base_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_state.hpp"

namespace tre {
namespace {

constexpr const char* kBuiltIn = "https://trelonvorurura.com";

TEST(BaseUrl, OverridesAcceptedAndRefused) {
  struct Case {
    std::optional<std::string> override_text;
    const char* base;
  };
  const Case cases[] = {
      // Used, with every trailing "/" removed and nothing else changed.
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://staging.example.com///", "https://staging.example.com"},
      {"https://Staging.Example.com/Sub/Path//", "https://Staging.Example.com/Sub/Path"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"HTTP://localhost:5173/", "HTTP://localhost:5173"},
      {"http://127.1:8000", "http://127.1:8000"},        // the same address in a short form
      {"http://[0:0::1]/", "http://[0:0::1]"},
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_base_url(c.override_text), c.base) << c.override_text.value_or("(none)");
  }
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
