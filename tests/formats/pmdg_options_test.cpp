// docs/formats/pmdg-options.md: the titles give the page's packages, and switching the broadcast on
// turns the page's file into the page's result, read as off before and on after.
#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "format_page.hpp"
#include "sim/pmdg/pmdg_options.hpp"

namespace tre::testing {
namespace {

namespace pmdg = sim::pmdg;
constexpr const char* kPmdgOptionsPage = "pmdg-options.md";

TEST(PmdgOptionsPage, Packages) {
  for (const auto& line : example_lines(format_example(kPmdgOptionsPage, "titles"))) {
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    EXPECT_EQ(pmdg::detect_pmdg777(line.substr(0, arrow)).value_or("none"), line.substr(arrow + 4)) << line;
  }
}

TEST(PmdgOptionsPage, SwitchingOn) {
  const std::string before = format_example(kPmdgOptionsPage, "before");
  const std::string after = format_example(kPmdgOptionsPage, "after");
  EXPECT_EQ(pmdg::enable_pmdg_broadcast_text(before), after);

  PageTempDir temp;
  const auto local = temp.path() / "local";
  const auto file = local / "Packages" / "Microsoft.Limitless_8wekyb3d8bbwe" / "LocalState" /
                    pmdg::pmdg_options_subpath("pmdg-aircraft-77w");
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(tre::fs::write_file_atomic(file, before));
  const pmdg::PmdgOptionsEnv env{[&](const char* name) -> std::optional<std::string> {
                                   if (std::string_view(name) == "LOCALAPPDATA") return local.string();
                                   return std::nullopt;
                                 },
                                 [] { return std::time_t{1797331267}; }};
  const std::string title = "PMDG 777-300ER Trelon Air";
  const std::string shown = "WASM\\MSFS2024\\pmdg-aircraft-77w\\work\\777_Options.ini";
  EXPECT_EQ(pmdg::crew_pmdg_status(title, env), (pmdg::PmdgStatus{pmdg::PmdgState::Disabled, shown}));
  auto enabled = pmdg::crew_pmdg_enable(title, env);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(tre::fs::read_file(file).value_or(""), after);
  EXPECT_EQ(pmdg::crew_pmdg_status(title, env), (pmdg::PmdgStatus{pmdg::PmdgState::Enabled, shown}));
}

}  // namespace
}  // namespace tre::testing
