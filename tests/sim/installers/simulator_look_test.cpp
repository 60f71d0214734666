// Looking again for the simulator's folders while no server answers: what is found, and the entry
// added once they appear.

#include <gtest/gtest.h>

#include "installer_files.hpp"
#include "sim/installers/module_installer.hpp"

namespace tre::sim {
namespace {
namespace fs = std::filesystem;
using testing::env_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(SimulatorLook, SaysWhatTheSimulatorsFoldersHold) {
  TempDir tmp;
  const fs::path roaming = tmp.path() / "roaming";
  const auto env = env_of({{"APPDATA", roaming.string()}});
  const fs::path xml = roaming / "Microsoft Flight Simulator" / "SimConnect.xml";

  // Before the simulator ever ran: no settings file, nothing written.
  EXPECT_EQ(look_for_simulator(env), SimulatorLook{});
  EXPECT_FALSE(fs::exists(xml));

  // Its first start made its folder: the next look adds the entry, and says so until the end of
  // the run (a simulator already running reads it only at its next start).
  put(roaming / "Microsoft Flight Simulator" / "UserCfg.opt", "InstalledPackagesPath \"D:\\x\"\n");
  EXPECT_EQ(look_for_simulator(env), (SimulatorLook{SimulatorFolders::EntryAdded, xml}));
  EXPECT_NE(slurp(xml).find("<Port>51111</Port>"), std::string::npos);
  EXPECT_EQ(look_for_simulator(env), (SimulatorLook{SimulatorFolders::EntryAdded, xml}));
}

TEST(SimulatorLook, AnEntryInPlaceOrSwitchedOffIsNotOurs) {
  TempDir tmp;
  const fs::path roaming = tmp.path() / "roaming";
  const auto env = env_of({{"APPDATA", roaming.string()}});
  const fs::path folder = roaming / "Microsoft Flight Simulator 2024";
  put(folder / "UserCfg.opt", "");
  const std::string entry =
      "<SimBase.Document>\n<SimConnect.Comm><Disabled>{}</Disabled><Protocol>IPv4</Protocol>"
      "<Address>127.0.0.1</Address><Port>51111</Port></SimConnect.Comm>\n</SimBase.Document>\n";
  auto with = [&](const char* disabled) {
    std::string text = entry;
    text.replace(text.find("{}"), 2, disabled);
    return text;
  };
  put(folder / "SimConnect.xml", with("False"));
  EXPECT_EQ(look_for_simulator(env), (SimulatorLook{SimulatorFolders::EntryPresent, folder / "SimConnect.xml"}));
  put(folder / "SimConnect.xml", with("True"));
  EXPECT_EQ(look_for_simulator(env), (SimulatorLook{SimulatorFolders::EntryDisabled, folder / "SimConnect.xml"}));
  // Left as the pilot set it.
  EXPECT_EQ(slurp(folder / "SimConnect.xml"), with("True"));
}

}  // namespace
}  // namespace tre::sim
