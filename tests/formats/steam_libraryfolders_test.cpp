// docs/formats/steam-libraryfolders.md: the page's list gives the page's folders, in order, and the
// same list cut short is unreadable as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_page.hpp"
#include "sim/installers/steam_paths.hpp"

namespace tre::testing {
namespace {

constexpr const char* kSteamLibraryfoldersPage = "steam-libraryfolders.md";

TEST(SteamLibraryFoldersPage, ListedFolders) {
  const std::string vdf = format_example(kSteamLibraryfoldersPage, "libraryfolders");
  auto folders = sim::parse_library_folders(vdf);
  ASSERT_TRUE(folders) << folders.error().message;
  std::vector<std::string> listed;
  for (const auto& folder : *folders) listed.push_back(folder.string());
  EXPECT_EQ(listed, example_lines(format_example(kSteamLibraryfoldersPage, "listed")));

  const auto last_brace = vdf.rfind('}');
  ASSERT_NE(last_brace, std::string::npos);
  EXPECT_FALSE(sim::parse_library_folders(vdf.substr(0, last_brace))) << "an unclosed block";
}

}  // namespace
}  // namespace tre::testing
