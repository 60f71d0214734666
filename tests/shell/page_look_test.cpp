// The colour the window shows before the page paints: the page's own background in the scheme
// the page will pick, so the first frame never differs from the page that follows.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_look.hpp"

namespace {

using tre::shell::Rgb;

TEST(PageLook, DarkSchemeFollowsTheDesktopsThemeChoice) {
  struct Case {
    const char* theme;
    bool prefer_dark;
    bool dark;
  };
  for (const Case& c : {Case{"Adwaita", false, false}, Case{"Adwaita", true, true},
                        Case{"Adwaita-dark", false, true}, Case{"Adwaita:dark", false, true},
                        Case{"Darkroom", false, false}, Case{"Yaru-darker", false, false},
                        Case{"", false, false}}) {
    EXPECT_EQ(tre::shell::desktop_prefers_dark(c.theme, c.prefer_dark), c.dark)
        << c.theme << " " << c.prefer_dark;
  }
}

// The shell keeps its own copy of the page's background (it must paint before the page loads):
// the copy must follow the style sheet.
TEST(PageLook, BackgroundMatchesThePagesStyleSheet) {
  const std::filesystem::path css =
      std::filesystem::path(std::getenv("TRELON_TEST_FIXTURES")) / ".." / ".." / "ui" / "src" / "app.css";
  std::ifstream in(css);
  ASSERT_TRUE(in) << css;
  std::stringstream text;
  text << in.rdbuf();
  const std::string sheet = text.str();

  // The first --bg is the light scheme's (:root); the one after the dark media query is the dark's.
  auto parse = [](const std::string& hex) {
    unsigned r = 0, g = 0, b = 0;
    std::sscanf(hex.c_str(), "%2x%2x%2x", &r, &g, &b);
    return Rgb{static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b)};
  };
  const std::regex bg(R"(--bg:\s*#([0-9a-fA-F]{6})\s*;)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sheet, m, bg));
  EXPECT_EQ(parse(m[1]), tre::shell::page_background(false));
  const auto dark_block = sheet.find("prefers-color-scheme: dark");
  ASSERT_NE(dark_block, std::string::npos);
  const std::string rest = sheet.substr(dark_block);
  ASSERT_TRUE(std::regex_search(rest, m, bg));
  EXPECT_EQ(parse(m[1]), tre::shell::page_background(true));
}

}  // namespace
