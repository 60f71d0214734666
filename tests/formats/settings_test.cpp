// docs/formats/settings.md: the page's files are the exact bytes save_settings writes for the
// record they describe, and reading them gives that record back.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tre::testing
