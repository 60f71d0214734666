// docs/formats/module-package.md: the page's manifest is the shipped one and gives its version, the
// resource folder is found where the page says, and the installer decides for each installed
// package as the page's table says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "format_page.hpp"
#include "sim/installers/module_installer.hpp"

namespace tre::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kModulePackagePage = "module-package.md";

stdfs::path shipped_resources() {
  // The resources folder lies beside docs/ in the source tree.
  return format_page_path("x").parent_path() / ".." / "..";
}

TEST(ModulePackagePage, ShippedManifest) {
  const std::string manifest = format_example(kModulePackagePage, "manifest");
  const auto shipped = sim::shipped_module_package(shipped_resources()) / "manifest.json";
  EXPECT_EQ(tre::fs::read_file(shipped).value_or("(unreadable)"), manifest);
  EXPECT_EQ(sim::read_package_version(shipped), std::optional<std::string>("3.0.0"));
}

TEST(ModulePackagePage, ResourceFolder) {
  for (const auto& line : example_lines(format_example(kModulePackagePage, "resource folder"))) {
    PageTempDir temp;
    const auto comma = line.find(", ");
    const auto arrow = line.find(" -> ");
    ASSERT_NE(comma, std::string::npos) << line;
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string program = line.substr(0, comma);
    const std::string beside = line.substr(comma + 2, arrow - comma - 2);
    const std::string want = line.substr(arrow + 4);
    stdfs::create_directories(temp.path() / beside);
    stdfs::create_directories(temp.path() / stdfs::path(program).parent_path());
    ASSERT_TRUE(tre::fs::write_file_atomic(temp.path() / program, ""));
    const auto found = sim::resource_folder_for(temp.path() / program);
    if (want == "none") {
      EXPECT_FALSE(found) << line;
    } else {
      ASSERT_TRUE(found) << line;
      EXPECT_EQ(*found, temp.path() / want) << line;
    }
  }
}

TEST(ModulePackagePage, Decisions) {
  for (const auto& line : example_lines(format_example(kModulePackagePage, "decisions"))) {
    PageTempDir temp;
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string installed = line.substr(0, arrow);

    // A resource folder holding the shipped package, and one APPDATA with a Steam settings file.
    const auto resources = temp.path() / "program";
    const auto package = sim::shipped_module_package(resources);
    stdfs::create_directories(package.parent_path());
    stdfs::copy(sim::shipped_module_package(shipped_resources()), package, stdfs::copy_options::recursive);
    const auto appdata = temp.path() / "appdata";
    const auto community = temp.path() / "Packages" / "Community";
    stdfs::create_directories(community);
    stdfs::create_directories(appdata / "Microsoft Flight Simulator");
    ASSERT_TRUE(tre::fs::write_file_atomic(appdata / "Microsoft Flight Simulator" / "UserCfg.opt",
                                           "InstalledPackagesPath \"" + (temp.path() / "Packages").string() + "\"\n"));

    const auto target = community / "trelon-acars-module";
    if (installed != "none") {
      stdfs::copy(package, target, stdfs::copy_options::recursive);
      const auto comma = installed.find(", ");
      ASSERT_TRUE(tre::fs::write_file_atomic(target / "manifest.json", "{" + installed.substr(0, comma) + "}"));
      if (installed.ends_with("other module")) {
        ASSERT_TRUE(tre::fs::write_file_atomic(target / "modules" / "trelon-acars.wasm", "older"));
      }
    }

    sim::ModuleInstallOptions options;
    options.env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "APPDATA") return appdata.string();
      return std::nullopt;
    };
    const auto results = sim::install_sim_module(resources, options);
    ASSERT_EQ(results.size(), 1u) << line;
    const std::string did = results[0].outcome == sim::ModuleOutcome::UpToDate    ? "up to date"
                            : results[0].outcome == sim::ModuleOutcome::Installed ? "installed"
                                                                                  : "failed";
    EXPECT_EQ(did, line.substr(arrow + 4)) << line;
    // Installed: the shipped package is in place; up to date: the installed one is untouched.
    const std::string expected_manifest =
        did == "installed" ? tre::fs::read_file(package / "manifest.json").value_or("")
                           : "{" + installed.substr(0, installed.find(", ")) + "}";
    EXPECT_EQ(tre::fs::read_file(target / "manifest.json").value_or("(unreadable)"), expected_manifest) << line;
  }
}

}  // namespace
}  // namespace tre::testing
