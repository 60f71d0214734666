// docs/formats/vpilot.md: one pass of the rules installer over the page's settings and model scan
// writes the page's rule file and turns the settings into the page's result, keeping a backup of
// them as they were.
#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "format_page.hpp"
#include "sim/installers/host_paths.hpp"
#include "sim/installers/vpilot_installer.hpp"

namespace tre::testing {
namespace {

constexpr const char* kVpilotPage = "vpilot.md";
constexpr std::string_view kPagePath =
    "Z:\\home\\ada\\.local\\share\\org.trelonvorurura.acars\\vpilot\\TrelonAir-MSFS.vmr";

std::string read(const std::filesystem::path& file) { return tre::fs::read_file(file).value_or("(missing)"); }

TEST(VpilotPage, OnePass) {
  PageTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const auto vpilot = temp.path() / "vPilot";
  const auto rules = temp.path() / "data" / "vpilot";
  std::filesystem::create_directories(vpilot);
  const std::string before = format_example(kVpilotPage, "settings-before");
  ASSERT_TRUE(tre::fs::write_file_atomic(vpilot / "vPilotConfig.xml", before, vpilot / "x.tmp"));
  ASSERT_TRUE(tre::fs::write_file_atomic(vpilot / "ModelScanResult-MSFS.xml", format_example(kVpilotPage, "scan"),
                                         vpilot / "x.tmp"));

  EXPECT_FALSE(sim::write_vpilot_rules(vpilot, rules, false)) << "nothing waits when vPilot is closed";

  std::string rule_file;
  for (char c : format_example(kVpilotPage, "rule-file")) {
    if (c == '\n') rule_file += '\r';
    rule_file += c;
  }
  EXPECT_EQ(read(rules / "TrelonAir-MSFS.vmr"), rule_file);

  std::string after = read(vpilot / "vPilotConfig.xml");
  const std::string ours = sim::prefix_path(rules / "TrelonAir-MSFS.vmr");
  const auto at = after.find(ours);
  ASSERT_NE(at, std::string::npos) << after;
  after.replace(at, ours.size(), kPagePath);
  EXPECT_EQ(after, format_example(kVpilotPage, "settings-after"));
  EXPECT_EQ(read(vpilot / "vPilotConfig.xml.trelon-backup"), before);
}

}  // namespace
}  // namespace tre::testing
