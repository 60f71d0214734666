// The online networks' feed hosts: file-only settings that the page never sees, kept across the
// page's saves and written back only when set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "app/settings.hpp"

namespace tre {
namespace {

TEST(SettingsFeedHosts, ReadFromTheFileKeptAcrossPageSavesAndWrittenOnlyWhenSet) {
  std::string folder = ::testing::TempDir() + "tre-feed-hosts-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path path = std::filesystem::path(folder) / "settings.json";
  {
    std::ofstream out(path);
    out << R"({"sim":"xplane","vatsimFeedHost":"localhost:8443","fsdnFeedHost":null})";
  }
  const Settings read = read_settings_file(path);
  EXPECT_EQ(read.sim, SimChoice::Xplane);
  EXPECT_EQ(read.vatsim_feed_host, "localhost:8443");
  EXPECT_EQ(read.fsdn_feed_host, std::nullopt);
  // The page's form has its five keys only.
  EXPECT_EQ(settings_compact(read),
            R"({"sim":"xplane","launchAtLogin":false,"units":"kg","baseUrlOverride":null,"radio":false})");

  // A save from the page (which knows nothing of the hosts) keeps them in memory and in the file.
  SettingsCell cell(read);
  auto page = parse_settings_text(R"({"sim":"msfs","launchAtLogin":false,"units":"lb","baseUrlOverride":null,"radio":true})");
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(save_settings(cell, path, *page, SettingsEffects{}).ok());
  EXPECT_EQ(cell.get().vatsim_feed_host, "localhost:8443");
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("vatsimFeedHost": "localhost:8443")"), std::string::npos) << text;
  EXPECT_EQ(text.find("fsdnFeedHost"), std::string::npos) << text;
  EXPECT_EQ(read_settings_file(path).vatsim_feed_host, "localhost:8443");

  // A host that does not read is left out alone: the pilot's own five settings stay, and the next
  // save cannot make a reset permanent.
  for (const char* text : {R"({"sim":"xplane","units":"lb","vatsimFeedHost":5,"fsdnFeedHost":"fsdn.test"})",
                           R"({"sim":"xplane","units":"lb","vatsimFeedHost":"a","vatsimFeedHost":"b","fsdnFeedHost":"fsdn.test"})"}) {
    auto bad = parse_settings_text(text);
    ASSERT_TRUE(bad.ok()) << text;
    EXPECT_EQ(bad->sim, SimChoice::Xplane) << text;
    EXPECT_EQ(bad->units, WeightUnit::Lb) << text;
    EXPECT_EQ(bad->vatsim_feed_host, std::nullopt) << text;
    EXPECT_EQ(bad->fsdn_feed_host, "fsdn.test") << text;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tre
