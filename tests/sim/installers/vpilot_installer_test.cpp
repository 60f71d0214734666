#include "sim/installers/vpilot_installer.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/interval.hpp"
#include "installer_files.hpp"
#include "sim/installers/host_paths.hpp"

namespace tre::sim {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::env_of;
using testing::fixtures;
using testing::put;
using testing::slurp;

// Every file below a folder with its bytes, inode and change time: equal snapshots mean nothing
// was written, replaced or added.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().string()] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
                                 std::to_string(st.st_ctim.tv_nsec) + "/" + slurp(entry.path());
  }
  return out;
}

std::string replace(std::string text, std::string_view from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class VpilotTest : public ::testing::Test {
 protected:
  // vPilot's folder as one of the fixture folders left it.
  void use(const std::string& fixture) {
    fs::remove_all(vpilot());
    fs::create_directories(vpilot().parent_path());
    fs::copy(fixtures() / "vpilot" / fixture, vpilot(), fs::copy_options::recursive);
  }
  fs::path vpilot() const { return tmp_.path() / "Local" / "vPilot"; }
  fs::path rules() const { return tmp_.path() / "data" / "vpilot"; }
  fs::path settings() const { return vpilot() / "vPilotConfig.xml"; }
  fs::path backup() const { return vpilot() / "vPilotConfig.xml.trelon-backup"; }
  fs::path rule_file() const { return rules() / "TrelonAir-MSFS.vmr"; }
  std::string expected(const std::string& name) const {
    return replace(slurp(fixtures() / "vpilot" / "expected" / name), "@RULE_FILE@", prefix_path(rule_file()));
  }
  bool pass(bool vpilot_runs) { return write_vpilot_rules(vpilot(), rules(), vpilot_runs); }

  testing::TempDir tmp_;
};

TEST_F(VpilotTest, OneBlockGetsItsRuleFileRegisteredAfterABackup) {
  use("one-block");
  const std::string original = slurp(settings());
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(slurp(rule_file()), slurp(fixtures() / "vpilot" / "expected" / "TrelonAir-MSFS.vmr"));
  EXPECT_EQ(slurp(settings()), expected("one-block.xml"));
  EXPECT_EQ(slurp(backup()), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(rules()), fs::directory_iterator()), 1) << "one file there";
  for (const auto& folder : {vpilot(), rules()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  }
}

TEST_F(VpilotTest, LinkedSettingsAreWrittenThroughAndStayALink) {
  use("one-block");
  const fs::path kept = tmp_.path() / "dotfiles" / "vPilotConfig.xml";
  fs::create_directories(kept.parent_path());
  fs::rename(settings(), kept);
  fs::create_symlink(kept, settings());
  const std::string original = slurp(kept);
  EXPECT_FALSE(pass(false));
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(slurp(kept), expected("one-block.xml"));
  EXPECT_EQ(slurp(backup()), original);
}

TEST_F(VpilotTest, VpilotInAProtonPrefixIsFoundWithoutAnyVariable) {
  // vPilot installed into the simulator's prefix of a native Steam installation.
  const fs::path home = tmp_.path() / "home";
  const fs::path local = home / ".local/share/Steam/steamapps/compatdata/1250410/pfx/drive_c/users/steamuser/AppData/Local";
  fs::create_directories(local);
  fs::copy(fixtures() / "vpilot" / "one-block", local / "vPilot", fs::copy_options::recursive);
  VpilotInstallOptions options;
  options.env = env_of({{"HOME", home.string()}});
  options.vpilot_runs = [] { return false; };
  install_vpilot_rules(tmp_.path() / "data", options);
  EXPECT_EQ(slurp(local / "vPilot" / "vPilotConfig.xml"), expected("one-block.xml"));
}

TEST_F(VpilotTest, ASecondRunWritesNothing) {
  use("one-block");
  EXPECT_FALSE(pass(false));
  const auto before = snapshot(tmp_.path());
  EXPECT_FALSE(pass(false));
  EXPECT_FALSE(pass(true)) << "nothing waits for vPilot when nothing changes";
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(VpilotTest, TheBackupIsMadeOnceAndNeverReplaced) {
  use("one-block");
  const std::string original = slurp(settings());
  EXPECT_FALSE(pass(false));
  // vPilot drops our entry again (the pilot edited the list): the next pass registers it anew.
  put(settings(), replace(original, "Pilot &amp; Co", "Pilot"));
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(slurp(settings()), replace(expected("one-block.xml"), "Pilot &amp; Co", "Pilot"));
  EXPECT_EQ(slurp(backup()), original);
}

TEST_F(VpilotTest, OnlyTypesWithInstalledModelsAreServed) {
  use("two-blocks");
  const std::string original = slurp(settings());
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(slurp(settings()), expected("two-blocks.xml"));
  EXPECT_EQ(slurp(backup()), original);
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(rules())) written.push_back(entry.path().filename());
  EXPECT_EQ(written, std::vector<std::string>{"TrelonAir-MSFS.vmr"}) << "P3D has no model, \"MSFS 2020\" is no type";
}

TEST_F(VpilotTest, WithoutSettingsOrBlocksNothingIsWritten) {
  for (const char* fixture : {"no-block", "one-block"}) {
    SCOPED_TRACE(fixture);
    use(fixture);
    if (std::string_view(fixture) == "one-block") fs::remove(settings());
    const auto before = snapshot(tmp_.path());
    EXPECT_FALSE(pass(false));
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
}

TEST_F(VpilotTest, WhileVpilotRunsTheSettingsWait) {
  use("one-block");
  const auto settings_before = snapshot(vpilot());
  EXPECT_TRUE(pass(true));
  EXPECT_EQ(snapshot(vpilot()), settings_before) << "no settings, no backup while vPilot runs";
  EXPECT_EQ(slurp(rule_file()), slurp(fixtures() / "vpilot" / "expected" / "TrelonAir-MSFS.vmr"));
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(slurp(settings()), expected("one-block.xml"));
}

TEST_F(VpilotTest, AFailedBackupLeavesTheSettingsUntouched) {
  use("one-block");
  // Files may grow no larger than the new settings: the new settings could be written, the backup
  // of the longer old ones cannot.
  const std::string original = slurp(settings());
  ASSERT_LT(expected("one-block.xml").size(), original.size());
  EXPECT_TRUE(pass(true));  // the rule file is written now; only the settings wait
  ASSERT_TRUE(fs::exists(rule_file()));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = expected("one-block.xml").size();
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool waiting = pass(false);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(waiting);
  EXPECT_EQ(slurp(settings()), original);
  EXPECT_FALSE(fs::exists(backup()));
  for (const auto& entry : fs::directory_iterator(vpilot())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(VpilotTest, TheWholePassRepeatsEveryMinuteUntilVpilotCloses) {
  use("one-block");
  rt::Runtime runtime(1, 1);
  rt::ManualTimers timers;
  std::atomic<bool> running{true};
  std::atomic<int> checks{0};
  VpilotInstallOptions options;
  options.env = env_of({{"LOCALAPPDATA", (tmp_.path() / "Local").string()}});
  options.vpilot_runs = [&] {
    ++checks;
    return running.load();
  };
  options.runtime = &runtime;
  options.timers = &timers;
  const std::string original = slurp(settings());

  std::thread installer([&] { install_vpilot_rules(tmp_.path() / "data", options); });
  timers.wait_for_sleepers(1);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(slurp(settings()), original);
  timers.advance(59s);
  EXPECT_EQ(timers.sleepers(), 1u);
  timers.advance(1s);
  timers.wait_for_sleepers(1);
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(slurp(settings()), original);
  EXPECT_FALSE(fs::exists(backup()));

  running = false;
  timers.advance(60s);
  installer.join();
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(slurp(settings()), expected("one-block.xml"));
  EXPECT_EQ(slurp(backup()), original);
}

TEST_F(VpilotTest, WithoutLocalAppDataNothingIsLookedAt) {
  use("one-block");
  const auto before = snapshot(tmp_.path());
  bool checked = false;
  VpilotInstallOptions options;
  options.env = env_of({});
  options.vpilot_runs = [&] { return checked = true; };
  install_vpilot_rules(tmp_.path() / "data", options);
  EXPECT_FALSE(checked);
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST(VpilotProcess, FoundByTheProgramNamedInACommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> cmdlines;
    bool want;
  } cases[] = {
      {"no processes", {}, false},
      {"others only", {std::string("/usr/bin/vim\0vPilotConfig.xml\0", 30), std::string("bash\0", 5)}, false},
      {"inside the prefix", {std::string("C:\\Program Files\\vPilot\\vPilot.exe\0", 35)}, true},
      {"started by the loader", {std::string("wine\0/home/p/vPilot/VPILOT.EXE\0", 31)}, true},
      {"a name that only contains it", {std::string("notvPilot.exe\0", 14)}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir proc;
    int pid = 100;
    for (const auto& cmdline : c.cmdlines) put(proc.path() / std::to_string(pid++) / "cmdline", cmdline);
    put(proc.path() / "self-status" / "cmdline", "vPilot.exe");  // not a process folder
    EXPECT_EQ(vpilot_running(proc.path()), c.want) << c.name;
  }
  testing::TempDir empty;
  EXPECT_TRUE(vpilot_running(empty.path() / "missing")) << "an unreadable list counts as running";
}

}  // namespace
}  // namespace tre::sim
