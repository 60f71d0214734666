// The test main's time limit per case: a case that never ends is stopped and named, so a hang in a
// suite of many cases still fails within one case's time and says which case it was.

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

namespace {

// Run only as the child below (disabled otherwise): blocks until the process is ended.
TEST(CaseTimeLimitChild, DISABLED_NeverEnds) {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock lock(m);
  never.wait(lock, [] { return false; });
}

TEST(CaseTimeLimit, AHungCaseIsNamedAndFailsTheProcess) {
  char dir[] = "/tmp/trelon-case-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string output = std::string(dir) + "/output";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("TRELON_TEST_CASE_TIMEOUT", "1", 1);
    ::execl("/proc/self/exe", "support_tests", "--gtest_filter=CaseTimeLimitChild.*",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::remove(output.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status)) << text.str();
  EXPECT_EQ(WEXITSTATUS(status), 124) << text.str();
  EXPECT_NE(text.str().find("[  TIMEOUT ] CaseTimeLimitChild.DISABLED_NeverEnds ran longer than 1 s"), std::string::npos)
      << text.str();
}

}  // namespace
