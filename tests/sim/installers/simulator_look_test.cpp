// Looking again for the simulator's folders while no server answers: what is found, and the entry
// added once they appear.

#include <sys/stat.h>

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

// The simulator's first start while the program runs makes its settings file and, with it, the
// Community folder it names: the same look that adds the entry brings the in-sim module package
// there, not the next start of the program.
TEST(SimulatorLook, InstallsTheModuleWhenACommunityFolderAppears) {
  TempDir tmp;
  const fs::path roaming = tmp.path() / "roaming";
  const auto env = env_of({{"APPDATA", roaming.string()}});
  const fs::path program = tmp.path() / "program";
  fs::create_directories(program / "resources");
  fs::copy(testing::project_resources() / kModulePackageName, shipped_module_package(program),
           fs::copy_options::recursive);
  const fs::path community = tmp.path() / "Packages" / "Community";
  const fs::path installed = community / kModulePackageName / kModuleFile;

  EXPECT_EQ(look_for_simulator(env, program), SimulatorLook{});
  fs::create_directories(community);
  put(roaming / "Microsoft Flight Simulator" / "UserCfg.opt",
      "InstalledPackagesPath \"" + (tmp.path() / "Packages").string() + "\"\n");
  EXPECT_EQ(look_for_simulator(env, program).state, SimulatorFolders::EntryAdded);
  EXPECT_EQ(slurp(installed), slurp(shipped_module_package(program) / kModuleFile));
  EXPECT_EQ(slurp(community / kModulePackageName / kModuleManifest),
            slurp(shipped_module_package(program) / kModuleManifest));
}

// A file our reader cannot take apart is left alone, and the finding says so (not that the file
// could not be written); so is something other than a file in its place, which is never opened.
TEST(SimulatorLook, AFileThatIsNoReadableXmlIsNamedAsSuch) {
  enum class Put { Text, Folder, Fifo };
  struct Case {
    const char* what;
    Put put;
    std::string text;
    SimulatorFolders found;
  };
  const Case cases[] = {
      {"a CDATA section left open", Put::Text,
       "<SimBase.Document>\n<Descr><![CDATA[ cut short\n</SimBase.Document>\n", SimulatorFolders::EntryNotXml},
      {"no closing tag", Put::Text, "<SimBase.Document>\n<Descr>cut short", SimulatorFolders::EntryNotXml},
      {"a folder in its place", Put::Folder, "", SimulatorFolders::EntryNotFile},
      {"a FIFO in its place", Put::Fifo, "", SimulatorFolders::EntryNotFile},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path roaming = tmp.path() / "roaming";
    const fs::path xml = roaming / "Microsoft Flight Simulator 2024" / "SimConnect.xml";
    put(xml.parent_path() / "UserCfg.opt", "");
    switch (c.put) {
      case Put::Text: put(xml, c.text); break;
      case Put::Folder: fs::create_directories(xml); break;
      case Put::Fifo: ASSERT_EQ(::mkfifo(xml.c_str(), 0600), 0) << c.what; break;
    }
    EXPECT_EQ(look_for_simulator(env_of({{"APPDATA", roaming.string()}})), (SimulatorLook{c.found, xml})) << c.what;
    if (c.put == Put::Text) {
      EXPECT_EQ(slurp(xml), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace tre::sim
