// The test main: its time limit per case (a case that never ends is stopped and named, so a hang
// in a suite of many cases still fails within one case's time and says which case it was), and a
// run that selects no test failing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Run only as the child below (disabled otherwise): blocks until the process is ended.
TEST(CaseTimeLimitChild, DISABLED_NeverEnds) {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock lock(m);
  never.wait(lock, [] { return false; });
}

// Run only by the test command's report test (test-report-test.sh): a case that skips.
TEST(ReportFixture, DISABLED_Skips) { GTEST_SKIP() << "no such thing here"; }

struct Ran {
  int status = -1;  // the exit status, or -1 when the process did not exit
  std::string output;
};

// This test program run again with `args`, and `variable` set to `value` when given.
Ran run_self(std::vector<const char*> args, const char* variable = nullptr, const char* value = nullptr) {
  Ran ran;
  char dir[] = "/tmp/trelon-test-main-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return ran;
  const std::string output = std::string(dir) + "/output";
  args.insert(args.begin(), "support_tests");
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (variable != nullptr) ::setenv(variable, value, 1);
    ::execv("/proc/self/exe", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  ran.output = text.str();
  std::remove(output.c_str());
  ::rmdir(dir);
  return ran;
}

TEST(CaseTimeLimit, AHungCaseIsNamedAndFailsTheProcess) {
  const Ran ran = run_self({"--gtest_filter=CaseTimeLimitChild.*", "--gtest_also_run_disabled_tests"},
                           "TRELON_TEST_CASE_TIMEOUT", "1");
  EXPECT_EQ(ran.status, 124) << ran.output;
  EXPECT_NE(ran.output.find("[  TIMEOUT ] CaseTimeLimitChild.DISABLED_NeverEnds ran longer than 1 s"),
            std::string::npos)
      << ran.output;
}

// An entry whose filter selects nothing (a renamed case or parameter) must not pass: a filter that
// matches no case, or only disabled ones, fails the process and says so. A listing does not run
// anything and still succeeds.
TEST(NoTestSelected, TheRunFails) {
  const struct {
    std::vector<const char*> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--gtest_filter=*/msfs2020"}, 1, "[  FAILED  ] no test matches the filter '*/msfs2020'"},
      {{"--gtest_filter=CaseTimeLimitChild.*"}, 1, "[  FAILED  ] no test matches the filter 'CaseTimeLimitChild.*'"},
      {{"--gtest_filter=ReportFixture.*", "--gtest_also_run_disabled_tests"}, 0, "[  SKIPPED ] ReportFixture.DISABLED_Skips"},
      {{"--gtest_filter=*/msfs2020", "--gtest_list_tests"}, 0, ""},
  };
  for (const auto& c : cases) {
    const Ran ran = run_self(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args[0] << "\n" << ran.output;
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << c.args[0] << "\n" << ran.output;
  }
}

}  // namespace
