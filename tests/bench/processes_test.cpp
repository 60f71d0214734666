#include "resources/processes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/temp_dir.hpp"

namespace bench {
namespace {

// A program of its own for the test: a copy of sleep under a temporary name, so that only the
// copies this test starts run it.
class Copies {
 public:
  Copies() {
    program_ = tmp_.path() / "program";
    fs::copy_file(fs::canonical("/bin/sleep"), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }
  ~Copies() {
    for (pid_t pid : started_) end_group(pid);
  }

  // A copy started directly: another instance running on the machine.
  pid_t direct() { return keep(spawn({program_.string(), "60"})); }
  // A shell that starts `copies` copies below it, as a WebDriver starts the program: the root of
  // what a benchmark started. Returns once they all run.
  pid_t below_shell(int copies) {
    std::string script;
    for (int i = 0; i < copies; ++i) script += "'" + program_.string() + "' 60 & ";
    script += "wait";
    const pid_t root = keep(spawn({"/bin/sh", "-c", script}));
    for (int i = 0; i < 1000 && running_below(root) < copies; ++i) sleep_ms(10);
    return root;
  }
  int running_below(pid_t root) const {
    int n = 0;
    for (pid_t pid : tree(root)) {
      std::error_code ec;
      n += fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program_ ? 1 : 0;
    }
    return n;
  }
  const fs::path& program() const { return program_; }

 private:
  pid_t keep(pid_t pid) {
    started_.push_back(pid);
    return pid;
  }
  tre::desktop::testing::TempDir tmp_;
  fs::path program_;
  std::vector<pid_t> started_;
};

// Another copy of the same program, started before or after the benchmark's, is never the one
// measured (the newest copy on the machine is not the one started).
TEST(StartedProgram, IsTheCopyBelowWhatTheBenchmarkStarted) {
  for (bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "the other copy started first" : "the other copy started last");
    Copies copies;
    const pid_t other = other_first ? copies.direct() : -1;
    const pid_t root = copies.below_shell(1);
    const pid_t other_after = other_first ? other : copies.direct();
    ASSERT_EQ(copies.running_below(root), 1);
    const pid_t found = started_program(root, copies.program());
    EXPECT_NE(found, other_after);
    EXPECT_EQ(parent_of(found), root);
  }
}

TEST(StartedProgram, RefusesNoneOrMoreThanOne) {
  Copies copies;
  (void)copies.direct();
  const pid_t empty_root = copies.below_shell(0);
  EXPECT_THROW(started_program(empty_root, copies.program()), std::runtime_error);
  const pid_t two = copies.below_shell(2);
  ASSERT_EQ(copies.running_below(two), 2);
  EXPECT_THROW(started_program(two, copies.program()), std::runtime_error);
}

// The program the benchmark started directly is its own root.
TEST(StartedProgram, TheRootItself) {
  Copies copies;
  const pid_t root = copies.direct();
  (void)copies.direct();
  for (int i = 0; i < 1000 && copies.running_below(root) < 1; ++i) sleep_ms(10);
  EXPECT_EQ(started_program(root, copies.program()), root);
}

}  // namespace
}  // namespace bench
