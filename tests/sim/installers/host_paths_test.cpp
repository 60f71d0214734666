#include "sim/installers/host_paths.hpp"

#include <gtest/gtest.h>

#include "installer_files.hpp"

namespace tre::sim {
namespace {
using testing::env_of;

TEST(HostPaths, WindowsFormsBecomePathsOfThisMachine) {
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
  for (const auto& c : cases) {
    auto got = host_path(c.text, c.env);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text << " gave " << got->string();
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->string(), *c.want) << c.text;
    }
  }
}

TEST(HostPaths, APathOfThisMachineAsAWindowsProgramInThePrefixReachesIt) {
  EXPECT_EQ(prefix_path("/home/p/.local/share/app/vpilot/TrelonAir-MSFS.vmr"),
            R"(Z:\home\p\.local\share\app\vpilot\TrelonAir-MSFS.vmr)");
}

}  // namespace
}  // namespace tre::sim
