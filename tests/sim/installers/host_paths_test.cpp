/*
 * Tests host_path, which turns a Windows-form path into a path on this machine, and prefix_path,
 * which turns a path on this machine into a Windows-form one. host_path looks up the prefix in the
 * EnvReader it is given: WINEPREFIX first, otherwise HOME followed by ".wine". A drive letter maps
 * to the prefix's dosdevices link for that letter. When folders already exist on disk, host_path
 * matches their names without regard to case.
 */
#include "sim/installers/host_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "installer_files.hpp"

namespace tre::sim {
namespace {
using testing::env_of;

TEST(HostPaths, WindowsFormsBecomePathsOfThisMachine) {
  // prefixed names the prefix outright. home_only leaves host_path to fall back on HOME/.wine, as
  // the fifth case shows.
  const auto prefixed = env_of({{"WINEPREFIX", "/games/pfx"}, {"HOME", "/home/p"}});
  const auto home_only = env_of({{"HOME", "/home/p"}});
  struct Case {
    const char* text;
    EnvReader env;
    std::optional<std::string> want;
  } cases[] = {
      {R"(D:\MSFS Packages)", prefixed, "/games/pfx/dosdevices/d:/MSFS Packages"},
      {R"(c:\Users\pilot\AppData\Local\)", prefixed, "/games/pfx/dosdevices/c:/Users/pilot/AppData/Local"},
      {"E:", prefixed, "/games/pfx/dosdevices/e:"},
      // As on Windows, ".." stops at the drive's root: nothing outside the prefix is reached.
      {R"(C:\..\..\x\.\y)", prefixed, "/games/pfx/dosdevices/c:/x/y"},
      {R"(C:\Users)", home_only, "/home/p/.wine/dosdevices/c:/Users"},
      {R"(C:\Users)", env_of({}), std::nullopt},
      {R"(C:\Users)", env_of({{"WINEPREFIX", "relative/pfx"}}), std::nullopt},
      {R"(/home/p/sim\Packages)", prefixed, "/home/p/sim/Packages"},
      // Never resolved against the working folder.
      {R"(Packages\Community)", prefixed, std::nullopt},
      {"", prefixed, std::nullopt},
  };
  // Each case runs with its own environment. A want of nullopt means host_path must refuse the
  // text.
  for (const auto& c : cases) {
    auto got = host_path(c.text, c.env);
    if (!c.want) {
      // The streamed message is built only when the expectation fails, and that happens only when
      // got holds a value, so got->string() never reads an empty optional.
      EXPECT_FALSE(got) << c.text << " gave " << got->string();
    } else {
      // ASSERT ends the test here so the comparison below never dereferences an empty result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->string(), *c.want) << c.text;
    }
  }
}

TEST(HostPaths, NamesMatchWhatIsThereWithoutRegardToCase) {
  namespace fs = std::filesystem;
  // The process id in the name keeps two runs of the suite from sharing one prefix.
  const fs::path prefix = fs::temp_directory_path() / ("trelon-host-paths-" + std::to_string(::getpid()));
  fs::create_directories(prefix / "drive_c" / "users" / "steamuser" / "AppData" / "Roaming");
  fs::create_directories(prefix / "dosdevices");
  // As in a real prefix, "c:" is a relative link into drive_c. The expected result keeps the "c:"
  // component, so host_path goes through the link without resolving it.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const auto env = env_of({{"WINEPREFIX", prefix.string()}});
  // Wine's folder is "users": the simulator writes "Users", and Windows finds it either way.
  auto got = host_path(R"(C:\Users\SteamUser\appdata\Roaming\Microsoft Flight Simulator)", env);
  ASSERT_TRUE(got);
  // Components that exist take their spelling from the disk (users, steamuser, AppData). The last
  // one does not exist, so it keeps the spelling given in the text.
  EXPECT_EQ(*got, prefix / "dosdevices" / "c:" / "users" / "steamuser" / "AppData" / "Roaming" /
                      "Microsoft Flight Simulator");
  fs::remove_all(prefix);
}

TEST(HostPaths, APathOfThisMachineAsAWindowsProgramInThePrefixReachesIt) {
  // An absolute host path becomes drive Z: with backslashes, for example /home/p/x to Z:\home\p\x.
  EXPECT_EQ(prefix_path("/home/p/.local/share/app/vpilot/TrelonAir-MSFS.vmr"),
            R"(Z:\home\p\.local\share\app\vpilot\TrelonAir-MSFS.vmr)");
}

}  // namespace
}  // namespace tre::sim
