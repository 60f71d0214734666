// docs/formats/settings.md: the page's files are the exact bytes save_settings writes for the
// record they describe, and reading them gives that record back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/settings.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

// The example without the line break that ends every fenced block.
std::string file_bytes(std::string_view name) {
  std::string text = format_example("settings.md", name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SettingsPage, FilesAreTheBytesWritten) {
  Settings chosen;
  chosen.sim = SimChoice::Xplane;
  chosen.launch_at_login = true;
  chosen.units = WeightUnit::Lb;
  chosen.base_url_override = "http://127.0.0.1:8080";
  chosen.radio = true;
  chosen.vatsim_feed_host = "127.0.0.1:9443";
  const std::pair<const char*, Settings> cases[] = {{"defaults", Settings{}}, {"chosen", chosen}};
  for (const auto& [name, settings] : cases) {
    const std::string bytes = file_bytes(name);
    EXPECT_EQ(settings_file_text(settings), bytes) << name;
    auto read = parse_settings_text(bytes);
    ASSERT_TRUE(read) << name << ": " << read.error().message;
    EXPECT_EQ(*read, settings) << name;
  }
}

// Each address on the page, saved through save_settings: "saved" stores it as written; a sentence is
// the refusal, with neither launch at login nor the file touched.
TEST(SettingsPage, ServerAddressOnSave) {
  PageTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const auto folder = temp.path() / "config";
  const auto file = folder / "settings.json";
  const auto lines = example_lines(format_example("settings.md", "server-address"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string address = line.substr(0, arrow);
    const std::string outcome = line.substr(arrow + 4);
    std::filesystem::remove_all(folder);
    SettingsCell cell;
    int launch_switches = 0;
    SettingsEffects effects{[&](bool) -> Status {
                              ++launch_switches;
                              return {};
                            },
                            [](SimChoice) {}};
    Settings next;
    next.launch_at_login = true;
    next.base_url_override = address;
    auto saved = save_settings(cell, file, next, effects);
    if (outcome == "saved") {
      ASSERT_TRUE(saved) << address << ": " << saved.error().message;
      EXPECT_EQ(saved->base_url_override, address);
      EXPECT_TRUE(std::filesystem::exists(file)) << address;
    } else {
      ASSERT_FALSE(saved) << address << " was saved";
      EXPECT_EQ(saved.error().message, outcome) << address;
      EXPECT_EQ(launch_switches, 0) << address;
      EXPECT_FALSE(std::filesystem::exists(file)) << address;
      EXPECT_EQ(cell.get(), Settings{}) << address;
    }
  }
}

}  // namespace
}  // namespace tre::testing
