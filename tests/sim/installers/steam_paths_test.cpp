// Finding the simulators' Windows folders inside Steam's Proton prefixes, over fixture trees of a
// home folder: native Steam with one library and with two, Flatpak Steam with its two roots and the
// older library list, both simulators, and a prefix without the simulator in it.

#include "sim/installers/steam_paths.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "installer_files.hpp"
#include "sim/installers/module_installer.hpp"

namespace tre::sim {
namespace {
namespace fs = std::filesystem;
using testing::env_of;
using testing::slurp;

const std::string kNative = ".local/share/Steam";
const std::string kFlatpak = ".var/app/com.valvesoftware.Steam";
const std::string kUser = "drive_c/users/steamuser/AppData";

// A fixture home copied to a throw-away folder, its library lists pointing into the copy and each
// prefix's drive C: linked as Proton links it.
class SteamHome {
 public:
  explicit SteamHome(const std::string& fixture) {
    fs::copy(testing::fixtures().parent_path() / "steam" / fixture, home(), fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.path().filename() == "libraryfolders.vdf") {
        std::string text = slurp(e.path());
        for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@")) {
          text.replace(at, 6, home().string());
        }
        testing::put(e.path(), text);
      }
    }
    std::vector<fs::path> prefixes;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.path().filename() == "pfx") prefixes.push_back(e.path());
    }
    for (const auto& pfx : prefixes) {
      fs::create_directories(pfx / "dosdevices");
      fs::create_directory_symlink("../drive_c", pfx / "dosdevices" / "c:");
    }
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path pfx(const std::string& library, std::uint32_t app) const {
    return home() / library / "steamapps" / "compatdata" / std::to_string(app) / "pfx";
  }
  fs::path roaming(const std::string& library, std::uint32_t app) const { return pfx(library, app) / kUser / "Roaming"; }
  fs::path sim_folder(const std::string& library, std::uint32_t app) const {
    return roaming(library, app) / (app == kMsfs2020AppId ? "Microsoft Flight Simulator" : "Microsoft Flight Simulator 2024");
  }
  fs::path community(const std::string& library, std::uint32_t app) const {
    // As the settings file names it: through the prefix's drive C: link.
    return pfx(library, app) / "dosdevices/c:/users/steamuser/AppData/Roaming" /
           (app == kMsfs2020AppId ? "Microsoft Flight Simulator" : "Microsoft Flight Simulator 2024") / "Packages" /
           "Community";
  }
  EnvReader env() const { return env_of({{"HOME", home().string()}}); }

 private:
  testing::TempDir tmp_;
};

TEST(SteamPaths, BothLayoutsOneAndTwoLibrariesFindTheSimulatorsPrefixes) {
  struct Case {
    const char* fixture;
    std::vector<std::pair<std::string, std::uint32_t>> prefixes;  // (library under home, app id)
  } cases[] = {
      {"native-one", {{kNative, kMsfs2020AppId}}},
      {"native-two", {{kNative, kMsfs2020AppId}, {"Games/SteamLibrary", kMsfs2024AppId}}},
      {"flatpak",
       {{kFlatpak + "/.local/share/Steam", kMsfs2020AppId}, {kFlatpak + "/data/Steam", kMsfs2024AppId}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    SteamHome steam(c.fixture);
    if (std::string(c.fixture).starts_with("native")) {
      // Steam's own link to its installation: the same root, found once.
      fs::create_directories(steam.home() / ".steam");
      fs::create_directory_symlink(steam.home() / kNative, steam.home() / ".steam" / "steam");
    }
    std::vector<fs::path> want;
    for (const auto& [library, app] : c.prefixes) want.push_back(fs::canonical(steam.pfx(library, app)));
    auto got = proton_prefixes(steam.home());
    for (auto& p : got) p = fs::canonical(p);
    EXPECT_EQ(got, want);

    const auto folders = windows_folders(steam.env());
    ASSERT_EQ(folders.size(), want.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      ASSERT_TRUE(folders[i].prefix);
      EXPECT_EQ(fs::canonical(*folders[i].prefix), want[i]);
      EXPECT_EQ(folders[i], prefix_folders(*folders[i].prefix));
      EXPECT_EQ(folders[i].roaming->filename(), "Roaming");
    }
  }
}

TEST(SteamPaths, TheInstallersServeEachSimulatorInItsPrefix) {
  struct Case {
    const char* fixture;
    std::vector<std::pair<std::string, std::uint32_t>> simulators;  // with UserCfg.opt and Community
  } cases[] = {
      {"native-one", {{kNative, kMsfs2020AppId}}},
      // The 2020 prefix in the first library holds no simulator: nothing is written there.
      {"native-two", {{"Games/SteamLibrary", kMsfs2024AppId}}},
      {"flatpak", {{kFlatpak + "/.local/share/Steam", kMsfs2020AppId}, {kFlatpak + "/data/Steam", kMsfs2024AppId}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    SteamHome steam(c.fixture);
    std::vector<fs::path> communities;
    std::vector<SimConnectXmlResult> entries;
    for (const auto& [library, app] : c.simulators) {
      communities.push_back(steam.community(library, app));
      const bool existed = fs::exists(steam.sim_folder(library, app) / "SimConnect.xml");
      entries.push_back({steam.sim_folder(library, app) / "SimConnect.xml",
                         existed ? XmlChange::Added : XmlChange::Created});
    }
    std::sort(communities.begin(), communities.end());
    EXPECT_EQ(find_community_folders(steam.env()), communities);
    EXPECT_EQ(install_simconnect_entries(steam.env()), entries);
    // Once: the next start changes nothing.
    for (auto& e : entries) e.change = XmlChange::Unchanged;
    EXPECT_EQ(install_simconnect_entries(steam.env()), entries);
  }
  SteamHome two("native-two");
  EXPECT_FALSE(fs::exists(two.pfx(kNative, kMsfs2020AppId) / kUser));
}

TEST(SteamPaths, ExplicitVariablesWinAndRelativeOnesAreNeverUsed) {
  SteamHome steam("native-one");
  const fs::path pfx = steam.pfx(kNative, kMsfs2020AppId);
  const std::string home = steam.home().string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<WindowsFolders> want;
  } cases[] = {
      {"Windows-form APPDATA in WINEPREFIX",
       {{"HOME", home}, {"WINEPREFIX", pfx.string()}, {"APPDATA", R"(C:\users\steamuser\AppData\Roaming)"}},
       {{std::nullopt, pfx / "dosdevices/c:/users/steamuser/AppData/Roaming", pfx}}},
      {"Linux-form LOCALAPPDATA", {{"HOME", home}, {"LOCALAPPDATA", "/x/Local"}},
       {{fs::path("/x/Local"), std::nullopt, steam.home() / ".wine"}}},
      {"relative values only: nothing, not Steam's", {{"HOME", home}, {"LOCALAPPDATA", "Local"}, {"APPDATA", "a\\b"}}, {}},
      {"WINEPREFIX alone: its steamuser", {{"HOME", home}, {"WINEPREFIX", pfx.string()}}, {prefix_folders(pfx)}},
      {"WINEPREFIX of plain Wine: $USER", {{"WINEPREFIX", "/w"}, {"USER", "pilot"}}, {prefix_folders("/w", "pilot")}},
      {"relative WINEPREFIX", {{"HOME", home}, {"WINEPREFIX", "w"}}, {}},
      {"relative HOME", {{"HOME", "home"}}, {}},
      {"HOME alone: the Proton prefixes", {{"HOME", home}}, {prefix_folders(pfx)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_folders(env_of(c.vars)), c.want) << c.name;
  }
}

TEST(SteamPaths, LibraryListsOfBothForms) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<fs::path> want;  // empty with `error` set: malformed
    bool error = false;
  } cases[] = {
      {"current form, unknown keys skipped",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/a\"\n\t\t\"apps\" { \"1\" \"2\" }\n\t}\n"
       "\t\"1\" { \"label\" \"x\" \"PATH\" \"/b c\" }\n\t\"2\" { \"label\" \"no path\" }\n}\n",
       {"/a", "/b c"}},
      {"older form with stats keys", "\"LibraryFolders\" { \"TimeNextStatsReport\" \"1\" \"1\" \"/d\" \"2\" \"/e\" }",
       {"/d", "/e"}},
      {"escapes, comments and bare tokens",
       "// list\nlibraryfolders { 0 { path \"/with \\\"quote\\\" and \\\\ slash\" } }", {"/with \"quote\" and \\ slash"}},
      {"relative and Windows paths are dropped", "\"libraryfolders\" { \"0\" { \"path\" \"rel\" } \"1\" { \"path\" \"D:\\\\Steam\" } }",
       {}},
      {"another document", "\"config\" { \"0\" { \"path\" \"/x\" } }", {}},
      {"unclosed quote", "\"libraryfolders\" { \"0\" { \"path\" \"/a } }", {}, true},
      {"unclosed block", "\"libraryfolders\" { \"0\" { \"path\" \"/a\" }", {}, true},
      {"stray closing brace", "\"libraryfolders\" { } }", {}, true},
      {"key without value", "\"libraryfolders\" { \"0\" }", {}, true},
      {"block without key", "{ }", {}, true},
  };
  for (const auto& c : cases) {
    auto got = parse_library_folders(c.text);
    if (c.error) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "k {";
    return s;
  }();
  EXPECT_FALSE(parse_key_values(deep).ok());
}

TEST(SteamPaths, AMalformedLibraryListLeavesTheInstallationItself) {
  SteamHome steam("native-two");
  testing::put(steam.home() / kNative / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" {");
  EXPECT_EQ(steam_libraries(steam.home() / kNative), std::vector<fs::path>{steam.home() / kNative});
}

TEST(SteamPaths, WindowsRelativePathsGoBelowAFolder) {
  EXPECT_EQ(below("/p", R"(Packages\x\\UserCfg.opt)"), fs::path("/p/Packages/x/UserCfg.opt"));
}

}  // namespace
}  // namespace tre::sim
