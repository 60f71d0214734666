/*
 * Tests install_sim_module, which copies the shipped in-sim package into every Community folder
 * named by the simulators' settings files, and resource_folder_for, which finds the resources
 * folder beside an executable. Each test builds a throw-away prefix in the ModuleInstallTest
 * fixture. It places settings fixtures at the four table rows, runs the installer with a
 * map-backed environment, and compares whole file trees. The cases cover which folders are served
 * and in what order, when an installed package counts as up to date, and a shipped manifest
 * without a text version. They also cover a copy cut short by SIGKILL, which must never look
 * complete and must be finished by the next run.
 */
#include "sim/installers/module_installer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include <gtest/gtest.h>

#include "installer_files.hpp"

namespace tre::sim {
namespace {
namespace fs = std::filesystem;
using testing::env_of;
using testing::put;
using testing::slurp;

// Every regular file of a tree, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A missing root yields an empty map, so comparing against an empty map checks that nothing is
  // there.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The values are file contents, so two equal trees have the same files with the same bytes.
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = slurp(entry.path());
  }
  return out;
}

// Planted as the installed package wherever an older one must already be in place.
constexpr std::string_view kOldManifest = R"({"title": "old", "package_version": "2.9.0"})";

// A machine with a compatibility-layer prefix: LOCALAPPDATA in Windows form inside the prefix,
// APPDATA as a path of this machine, drive D: a link to a folder outside the prefix. The shipped
// package is a copy of the project's own.
class ModuleInstallTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each TEST_F, so changes such as the rewritten shipped manifest
  // never reach another test.
  void SetUp() override {
    const fs::path devices = root() / "prefix" / "dosdevices";
    fs::create_directories(devices / "c:");
    fs::create_directories(root() / "disk-d");
    // Drive d: is a link to disk-d outside the prefix, so a Community folder on D: lies beyond the
    // prefix tree.
    fs::create_directory_symlink(root() / "disk-d", devices / "d:");
    fs::create_directories(resources() / "resources");
    // The copy goes to shipped_module_package(resources()), which is where install_sim_module
    // reads it from.
    fs::copy(testing::project_resources() / kModulePackageName, shipped(), fs::copy_options::recursive);
    // LOCALAPPDATA is in Windows form, so it reaches the disk only through WINEPREFIX. APPDATA is
    // already a host path.
    vars_ = {{"WINEPREFIX", (root() / "prefix").string()},
             {"LOCALAPPDATA", R"(C:\users\pilot\AppData\Local)"},
             {"APPDATA", (root() / "roaming").string()}};
    // Both Community folders exist up front. A settings file naming a folder that does not exist
    // is served nowhere ("no Community folder there").
    fs::create_directories(community_c());
    fs::create_directories(community_d());
  }

  const fs::path& root() const { return tmp_.path(); }
  fs::path resources() const { return root() / "app"; }
  fs::path shipped() const { return shipped_module_package(resources()); }
  // std::string{letter, ':'} builds the two-character link name, for example 'd' gives "d:".
  fs::path drive(char letter) const { return root() / "prefix" / "dosdevices" / std::string{letter, ':'}; }
  fs::path community_c() const {
    return drive('c') / "Users/pilot/AppData/Local/Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache/Packages/Community";
  }
  fs::path community_d() const { return drive('d') / "MSFS Packages" / "Community"; }
  // Where the settings file of each row of the simulators' table lies on this machine.
  fs::path settings_row(int row) const {
    // Rows 1 and 2 lie under LOCALAPPDATA and rows 3 and 4 under APPDATA. Dropping LOCALAPPDATA
    // therefore leaves only rows 3 and 4 readable.
    const fs::path local = drive('c') / "users/pilot/AppData/Local/Packages";
    switch (row) {
      case 1: return local / "Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache/UserCfg.opt";
      case 2: return local / "Microsoft.Limitless_8wekyb3d8bbwe/LocalCache/UserCfg.opt";
      case 3: return root() / "roaming" / "Microsoft Flight Simulator" / "UserCfg.opt";
      default: return root() / "roaming" / "Microsoft Flight Simulator 2024" / "UserCfg.opt";
    }
  }
  void place_settings(int row, const std::string& fixture) {
    fs::create_directories(settings_row(row).parent_path());
    fs::copy_file(testing::fixtures() / "usercfg" / fixture, settings_row(row));
  }
  // The environment comes from vars_ only when the caller gave none, so a case can pass a reduced
  // one.
  std::vector<ModuleInstallResult> install(ModuleInstallOptions options = {}) {
    if (!options.env) options.env = env_of(vars_);
    return install_sim_module(resources(), options);
  }

  testing::TempDir tmp_;
  std::map<std::string, std::string> vars_;
};

TEST_F(ModuleInstallTest, SettingsFilesNameTheCommunityFolders) {
  struct Case {
    const char* name;
    // Index 0 holds the fixture for row 1, up to index 3 for row 4.
    std::array<const char*, 4> rows;  // fixture per row of the table, or null
    std::vector<const char*> unset;
    std::vector<char> want;  // 'C' or 'D', in the order served
  } cases[] = {
      {"no variables", {"store-2020.opt", nullptr, "steam-2020.opt", nullptr}, {"LOCALAPPDATA", "APPDATA"}, {}},
      {"store 2020, CR LF lines", {"store-2020.opt", nullptr, nullptr, nullptr}, {}, {'C'}},
      {"leading spaces, a space in the path", {nullptr, nullptr, "steam-2020.opt", nullptr}, {}, {'D'}},
      {"2020 and 2024 on one folder: served once", {nullptr, "steam-2024.opt", "steam-2020.opt", "steam-2020.opt"}, {}, {'D'}},
      {"all four rows, sorted", {"steam-2020.opt", "no-key.opt", "store-2020.opt", "elsewhere.opt"}, {}, {'C', 'D'}},
      {"the first key line decides, even unquoted", {nullptr, nullptr, "unquoted.opt", nullptr}, {}, {}},
      {"empty quotes", {nullptr, nullptr, "empty-quotes.opt", nullptr}, {}, {}},
      {"no key", {"no-key.opt", nullptr, nullptr, nullptr}, {}, {}},
      {"no Community folder there", {nullptr, nullptr, nullptr, "elsewhere.opt"}, {}, {}},
      {"not UTF-8", {nullptr, nullptr, "not-utf8.opt", nullptr}, {}, {}},
      {"without LOCALAPPDATA only rows 3 and 4", {"store-2020.opt", nullptr, "steam-2020.opt", nullptr}, {"LOCALAPPDATA"}, {'D'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture outlives the cases of this loop, so each case clears the settings files and any
    // installed packages first.
    for (int row = 1; row <= 4; ++row) fs::remove(settings_row(row));
    fs::remove_all(community_c() / kModulePackageName);
    fs::remove_all(community_d() / kModulePackageName);
    for (int row = 1; row <= 4; ++row) {
      if (c.rows[row - 1] != nullptr) place_settings(row, c.rows[row - 1]);
    }
    // A copy, so the variables erased for one case stay present for the next.
    auto vars = vars_;
    for (const char* name : c.unset) vars.erase(name);

    // The second option is the per-file hook that the kill test uses to stop the copy; it is empty
    // here.
    const auto results = install({env_of(vars), {}});

    std::vector<ModuleInstallResult> want;
    for (char label : c.want) want.push_back({label == 'C' ? community_c() : community_d(), ModuleOutcome::Installed});
    // The whole vector is compared, so order, duplicates and each outcome count.
    EXPECT_EQ(results, want);
    for (const auto& community : {community_c(), community_d()}) {
      // A folder is served if it appears among the expected results; the count converts to bool.
      const bool served = std::count_if(want.begin(), want.end(), [&](auto& w) { return w.community == community; });
      EXPECT_EQ(tree(community / kModulePackageName), served ? tree(shipped()) : decltype(tree(shipped())){})
          << community;
      // A served folder holds the package and nothing else, so no working folder may be left
      // beside it.
      EXPECT_EQ(tree(community).size(), served ? tree(shipped()).size() : 0u) << "nothing but the package";
    }
  }
}

TEST_F(ModuleInstallTest, TheInstalledPackageIsComparedByVersionAndModuleFile) {
  // Row 3 with this fixture serves only D, which is why exactly one result is expected below.
  place_settings(3, "steam-2020.opt");
  const fs::path target = community_d() / kModulePackageName;
  const std::string shipped_manifest = slurp(shipped() / "manifest.json");
  const std::string shipped_module = slurp(shipped() / kModuleFile);
  // slurp gives "<missing>" for an unreadable file. The shipped module must exist, so that
  // "<missing>" in a case means only that the module is left out.
  ASSERT_NE(shipped_module, "<missing>");
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no package installed
    std::string module;
    ModuleOutcome want;
  } cases[] = {
      {"nothing installed", std::nullopt, "", ModuleOutcome::Installed},
      {"same version and module", shipped_manifest, shipped_module, ModuleOutcome::UpToDate},
      {"older version", std::string(kOldManifest), shipped_module, ModuleOutcome::Installed},
      {"newer version", R"({"package_version": "9.0.0"})", shipped_module, ModuleOutcome::Installed},
      {"same version, other module", shipped_manifest, "damaged", ModuleOutcome::Installed},
      {"same version, module missing", shipped_manifest, "<missing>", ModuleOutcome::Installed},
      {"manifest not JSON", "{\"package_version\": ", shipped_module, ModuleOutcome::Installed},
      {"version a number", R"({"package_version": 3})", shipped_module, ModuleOutcome::Installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    // With no manifest, nothing is installed. Otherwise a stale extra file is planted, which tells
    // a whole replacement apart from a package left alone.
    if (c.manifest) {
      put(target / "manifest.json", *c.manifest);
      // "<missing>" is a marker here, and no file is written for it.
      if (c.module != "<missing>") put(target / kModuleFile, c.module);
      put(target / "extra-from-before.txt", "stale");
    }
    const auto results = install();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, c.want);
    if (c.want == ModuleOutcome::UpToDate) {
      EXPECT_EQ(slurp(target / "extra-from-before.txt"), "stale") << "an up-to-date package is left alone";
    } else {
      EXPECT_EQ(tree(target), tree(shipped())) << "replaced whole, older files gone";
    }
    // Equal counts mean the Community folder holds only the package.
    EXPECT_EQ(tree(community_d()).size(), tree(target).size()) << "no working folder left behind";
  }
}

TEST_F(ModuleInstallTest, AShippedPackageWithoutATextVersionIsInstalledNowhere) {
  place_settings(1, "store-2020.opt");
  // The cases are a numeric version, no version at all, and an empty file. Each must yield no
  // result and write nothing.
  for (const char* manifest : {R"({"package_version": 3})", R"({"title": "x"})", ""}) {
    SCOPED_TRACE(manifest);
    put(shipped() / "manifest.json", manifest);
    EXPECT_TRUE(install().empty());
    EXPECT_FALSE(fs::exists(community_c() / kModulePackageName));
  }
}

// The copy is cut short by killing the process that makes it, right after its first file. What
// the simulator can see must never look like a complete package; the next start completes it.
TEST_F(ModuleInstallTest, AKilledCopyNeverLeavesACompleteLookingPackageAndTheNextRunCompletesIt) {
  place_settings(3, "steam-2020.opt");
  const fs::path target = community_d() / kModulePackageName;
  // The cut copy is tried both on a fresh target and over an older package.
  for (bool old_installed : {false, true}) {
    SCOPED_TRACE(old_installed ? "over an older package" : "fresh");
    fs::remove_all(target);
    if (old_installed) {
      put(target / "manifest.json", std::string(kOldManifest));
      put(target / kModuleFile, "old module");
    }
    // old_tree is empty on the fresh run, so the target must then stay absent.
    const auto old_tree = tree(target);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, the hook writes one byte after the first copied file and then pauses forever.
    // This freezes the installer mid-copy until the parent kills it.
    if (child == 0) {
      close(pipe_fds[0]);
      ModuleInstallOptions options{env_of(vars_), [&](const fs::path&) {
                                     const char one = '1';
                                     (void)!write(pipe_fds[1], &one, 1);
                                     for (;;) pause();
                                   }};
      (void)install_sim_module(resources(), options);
      // This is reached only if the hook never ran. _exit skips the atexit handlers and static
      // destructors of the parent's test run.
      _exit(0);
    }
    // The parent closes its write end so that read returns 0 if the child exits without writing,
    // instead of blocking forever.
    close(pipe_fds[1]);
    char got = 0;
    const auto n = read(pipe_fds[0], &got, 1);
    // SIGKILL cannot be caught, so the installer gets no chance to clean up after itself.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe_fds[0]);
    // These checks come after the kill and the reap, so the child and the descriptors are dealt
    // with even when they fail.
    ASSERT_EQ(n, 1) << "the child copied no file";
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(tree(target), old_tree) << "the target holds the old package or nothing";
    // Any manifest under Community must be the target's own. A partial copy holding a manifest
    // elsewhere could look like a package to the simulator.
    for (const auto& entry : fs::recursive_directory_iterator(community_d())) {
      if (entry.path().filename() == "manifest.json") {
        EXPECT_EQ(entry.path(), target / "manifest.json") << "a manifest only in a whole package";
      }
    }

    // The next run must replace whatever the cut copy left and report Installed.
    const auto results = install();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, ModuleOutcome::Installed);
    EXPECT_EQ(tree(target), tree(shipped()));
    EXPECT_EQ(tree(community_d()).size(), tree(shipped()).size()) << "the cut copy was cleared away";
  }
}

// The executable start-up names is the program folder's file (bin/trelon-acars is only a link to
// it), so the resources lie beside it in the build tree and the installed tree alike. A share
// folder beside a bin folder belongs to some other layout and is never taken.
TEST(ModuleResources, FoundBesideTheExecutableOnly) {
  testing::TempDir tmp;
  const fs::path build = tmp.path() / "build";
  fs::create_directories(build / "resources");
  // The resources folder sits in the executable's own folder, so that folder is returned.
  auto found = resource_folder_for(build / "trelon-acars");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, build);

  const fs::path program_folder = tmp.path() / "usr/lib/trelon-acars";
  fs::create_directories(program_folder / "resources");
  found = resource_folder_for(program_folder / "trelon-acars");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, program_folder);

  fs::create_directories(tmp.path() / "usr/bin");
  fs::create_directories(tmp.path() / "usr/share/trelon-acars/resources");
  // usr/bin holds no resources, and the usr/share layout is never searched.
  EXPECT_FALSE(resource_folder_for(tmp.path() / "usr/bin/trelon-acars"));
  // Neither the folder nor the executable exists, so nothing is found.
  EXPECT_FALSE(resource_folder_for(tmp.path() / "elsewhere/trelon-acars"));
}

}  // namespace
}  // namespace tre::sim
