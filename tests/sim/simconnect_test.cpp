#include "sim/msfs/simconnect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace tre::sim {
namespace {
namespace fs = std::filesystem;

// A throw-away tree: the program's folder and two SDK folders, each may hold a copy of our
// SimConnect client or of a library lacking SimConnect_SetClientData, under the loader's file name.
class SearchTree {
 public:
  SearchTree() {
    root_ = fs::temp_directory_path() /
            ("trelon-simconnect-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(program());
    fs::create_directories(sdk2024());
    fs::create_directories(sdk());
  }
  ~SearchTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path program() const { return root_ / "app"; }
  fs::path sdk2024() const { return root_ / "sdk2024"; }
  fs::path sdk() const { return root_ / "sdk"; }
  static fs::path lib_folder(const fs::path& sdk_root) { return sdk_root / "SimConnect SDK" / "lib"; }

  // Puts a copy into `folder`: complete or without SimConnect_SetClientData.
  fs::path place(const fs::path& folder, bool complete) {
    fs::create_directories(folder);
    const fs::path target = folder / kSimConnectFileName;
    fs::copy_file(complete ? SIMCONNECT_CLIENT_PATH : FAKE_SIMCONNECT_INCOMPLETE_PATH, target,
                  fs::copy_options::overwrite_existing);
    return target;
  }

  SimConnectEnv env(bool with_2024, bool with_plain) const {
    std::map<std::string, std::string> vars;
    if (with_2024) vars["MSFS2024_SDK"] = sdk2024().string();
    if (with_plain) vars["MSFS_SDK"] = sdk().string();
    return [vars](const char* name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(SimConnectSearch, CandidatesInSearchOrder) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "MSFS2024_SDK") return "/opt/sdk24";
    if (std::string(name) == "MSFS_SDK") return "";  // set but empty: not a folder
    return std::nullopt;
  };
  const std::vector<fs::path> expected = {"/usr/lib/trelon/libSimConnect.so",
                                          "/usr/lib/trelon/resources/libSimConnect.so",
                                          "/opt/sdk24/SimConnect SDK/lib/libSimConnect.so"};
  EXPECT_EQ(simconnect_candidates(fs::path("/usr/lib/trelon"), env), expected);
  // Without the program's own folder the search starts at the SDK folders.
  EXPECT_EQ(simconnect_candidates(std::nullopt, env),
            std::vector<fs::path>{"/opt/sdk24/SimConnect SDK/lib/libSimConnect.so"});
}

TEST(SimConnectSearch, RelativeSdkFoldersAreNeverTried) {
  // A Windows-form or relative value would be looked up under the working folder: refused.
  for (const char* value : {"C:\\MSFS SDK", "MSFS SDK", "./sdk", "sdk/2024"}) {
    auto env = [value](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "MSFS_SDK") return value;
      return std::nullopt;
    };
    EXPECT_TRUE(simconnect_candidates(std::nullopt, env).empty()) << value;
  }
}

TEST(SimConnectSearch, FirstLoadableCandidateDecides) {
  enum Where { Program, Resources, Sdk2024, Sdk };
  struct Case {
    const char* name;
    std::vector<std::pair<Where, bool>> copies;  // where, complete
    bool with_2024;
    bool with_plain;
    std::optional<Where> loaded;
  };
  const Case cases[] = {
      {"beside the program, even with an SDK set", {{Program, true}, {Sdk, true}}, true, true, Program},
      {"the resources folder", {{Resources, true}, {Sdk, true}}, false, true, Resources},
      {"an SDK folder without the library is passed over", {{Sdk, true}}, true, true, Sdk},
      {"the 2024 SDK before the older one", {{Sdk2024, true}, {Sdk, true}}, true, true, Sdk2024},
      {"an incomplete library ends the search", {{Program, false}, {Sdk, true}}, false, true, std::nullopt},
      {"an incomplete one in the 2024 SDK also", {{Sdk2024, false}, {Sdk, true}}, true, true, std::nullopt},
      {"nothing anywhere", {}, true, true, std::nullopt},
      {"variables unset", {{Sdk, true}}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchTree tree;
    std::map<Where, fs::path> folders = {{Program, tree.program()},
                                         {Resources, tree.program() / "resources"},
                                         {Sdk2024, SearchTree::lib_folder(tree.sdk2024())},
                                         {Sdk, SearchTree::lib_folder(tree.sdk())}};
    for (const auto& [where, complete] : c.copies) tree.place(folders[where], complete);
    auto lib = load_simconnect_from(simconnect_candidates(tree.program(), tree.env(c.with_2024, c.with_plain)));
    ASSERT_EQ(lib.has_value(), c.loaded.has_value());
    if (!lib) continue;
    EXPECT_EQ(lib->path(), folders[*c.loaded] / kSimConnectFileName);
    EXPECT_NE(lib->SetClientData, nullptr);
    EXPECT_NE(lib->Open, nullptr);
  }
}

TEST(SimConnectSearch, AFileThatIsNoLibraryIsPassedOver) {
  SearchTree tree;
  fs::create_directories(tree.program());
  std::FILE* f = std::fopen((tree.program() / kSimConnectFileName).c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library", f);
  std::fclose(f);
  tree.place(SearchTree::lib_folder(tree.sdk()), true);
  auto lib = load_simconnect_from(simconnect_candidates(tree.program(), tree.env(false, true)));
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->path(), SearchTree::lib_folder(tree.sdk()) / kSimConnectFileName);
}

}  // namespace
}  // namespace tre::sim
