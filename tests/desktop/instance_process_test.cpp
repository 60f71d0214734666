// Two real processes over the single-instance guard, with a temporary runtime folder.

#include <algorithm>

#include <gtest/gtest.h>

#include "process_util.hpp"
#include "temp_dir.hpp"

namespace tre::desktop {
namespace {

TEST(InstanceProcesses, LaterLaunchesHandOverAndEndWithZero) {
  testing::TempDir tmp;
  const std::string log = (tmp.path() / "log").string();
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}};
  std::filesystem::create_directory(tmp.path() / "run");
  auto launch = [&](std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), {TRE_INSTANCE_PROBE, log});
    extra.insert(env.begin(), env.end());
    return testing::start_process(args, extra, {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"});
  };

  const pid_t first = launch({});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing::wait_for_line(log, "ready"));

  const std::string link = "trelon-acars://auth/callback?code=x&state=y";
  EXPECT_EQ(testing::wait_exit(launch({link})), 0);
  // Two arguments: not a link, but the window still comes forward.
  EXPECT_EQ(testing::wait_exit(launch({"--minimized", "trelon-acars://auth/callback?code=z"})), 0);
  // Started from a launcher: the desktop's activation token travels with the hand-over.
  EXPECT_EQ(testing::wait_exit(launch({}, {{"XDG_ACTIVATION_TOKEN", "launcher-42"}})), 0);
  // A link of the scheme that is not the callback.
  EXPECT_EQ(testing::wait_exit(launch({"trelon-acars://auth/callback/"})), 0);
  EXPECT_EQ(testing::wait_exit(launch({"--probe-quit"})), 0);
  EXPECT_EQ(testing::wait_exit(first), 0);

  const auto lines = testing::read_lines(log);
  const std::vector<std::string> expected = {
      "ready", "show", "sign-in " + link, "show",  // the link, then the window for the launch itself
      "show",                                       // two arguments
      "token launcher-42", "show",                  // no arguments, from a launcher
      "show",                                       // another path
      "show",                                       // the quit launch
  };
  EXPECT_EQ(lines, expected);
}

TEST(InstanceProcesses, WithoutARuntimeFolderVariableAPrivateTmpFolderIsUsed) {
  // Two launches agree on the fallback folder: the second still finds the first.
  testing::TempDir tmp;
  const std::string log = (tmp.path() / "log").string();
  const std::map<std::string, std::string> env;
  auto launch = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TRE_INSTANCE_PROBE, log});
    return testing::start_process(args, env, {"XDG_RUNTIME_DIR"});
  };
  // The fallback folder is shared by every run on this machine: only go ahead when it is free.
  const pid_t first = launch({});
  ASSERT_GT(first, 0);
  if (!testing::wait_for_line(log, "ready", std::chrono::seconds(5))) {
    kill(first, SIGTERM);
    testing::wait_exit(first);
    GTEST_SKIP() << "another instance holds the per-user fallback folder";
  }
  EXPECT_EQ(testing::wait_exit(launch({"--probe-quit"})), 0);
  EXPECT_EQ(testing::wait_exit(first), 0);
  EXPECT_EQ(testing::read_lines(log), (std::vector<std::string>{"ready", "show"}));
}

}  // namespace
}  // namespace tre::desktop
