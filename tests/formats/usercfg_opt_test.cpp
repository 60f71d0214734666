// docs/formats/usercfg-opt.md: the page's settings file names the page's Community folder inside its
// prefix, and each other form of the key's line gives what the page says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "format_page.hpp"
#include "sim/installers/module_installer.hpp"

namespace tre::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kUsercfgOptPage = "usercfg-opt.md";

// A prefix as Wine lays it out: drive C is a link to drive_c.
struct Prefix {
  PageTempDir temp;
  stdfs::path root = temp.path() / "pfx";
  stdfs::path community =
      root / "drive_c" / "Users" / "steamuser" / "AppData" / "Roaming" / "Microsoft Flight Simulator" / "Packages" /
      "Community";
  stdfs::path settings =
      root / "drive_c" / "Users" / "steamuser" / "AppData" / "Roaming" / "Microsoft Flight Simulator" / "UserCfg.opt";
  Prefix() {
    stdfs::create_directories(community);
    stdfs::create_directories(root / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", root / "dosdevices" / "c:");
  }
  std::string read_with(const std::string& text) {
    EXPECT_TRUE(tre::fs::write_file_atomic(settings, text));
    auto found = sim::read_installed_packages_path(settings, root);
    if (!found) return "none";
    std::error_code ec;
    return stdfs::equivalent(*found, community, ec) ? "found" : "another folder: " + found->string();
  }
};

TEST(UserCfgOptPage, CommunityFolder) {
  Prefix prefix;
  const std::string file = format_example(kUsercfgOptPage, "usercfg");
  EXPECT_EQ(prefix.read_with(file), "found");

  // Each line replaces the example's key line.
  const auto key = file.find("InstalledPackagesPath");
  ASSERT_NE(key, std::string::npos);
  for (const auto& line : example_lines(format_example(kUsercfgOptPage, "lines"))) {
    const auto arrow = line.rfind(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    EXPECT_EQ(prefix.read_with(file.substr(0, key) + line.substr(0, arrow) + "\r\n"), line.substr(arrow + 4)) << line;
  }
}

}  // namespace
}  // namespace tre::testing
