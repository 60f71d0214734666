// GoogleTest's main for every test program ctest runs. With TRELON_TEST_CASE_TIMEOUT set (seconds),
// a case that runs longer ends the process with a line naming it, as ctest's own timeout named the
// case when every case was a process of its own. A run that selects no test fails: ctest entries
// pick their cases by filter, and a renamed case or parameter would leave an entry that passes
// without running anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Outlives the listener GoogleTest deletes at exit: the watching thread is never joined (a forked
// child has no such thread to join) and may still be waiting on it then.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::string running;  // empty between cases
  unsigned long started = 0;
};

void watch(Watch& w, std::chrono::seconds limit) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.changed.wait(lock, [&] { return !w.running.empty(); });
    const unsigned long started = w.started;
    if (w.changed.wait_for(lock, limit, [&] { return w.started != started || w.running.empty(); })) continue;
    std::fprintf(stderr, "\n[  TIMEOUT ] %s ran longer than %lld s\n", w.running.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(124);
  }
}

class CaseTimeLimit final : public testing::EmptyTestEventListener {
 public:
  explicit CaseTimeLimit(Watch& w) : w_(w) {}
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(w_.mutex);
    w_.running = std::string(info.test_suite_name()) + "." + info.name();
    ++w_.started;
    w_.changed.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(w_.mutex);
    w_.running.clear();
    w_.changed.notify_all();
  }

 private:
  Watch& w_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const char* limit = std::getenv("TRELON_TEST_CASE_TIMEOUT");
  const long seconds = limit != nullptr ? std::strtol(limit, nullptr, 10) : 0;
  if (seconds > 0) {
    static Watch* const w = new Watch;
    std::thread(watch, std::ref(*w), std::chrono::seconds(seconds)).detach();
    testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit(*w));
  }
  const int result = RUN_ALL_TESTS();
  if (result == 0 && !GTEST_FLAG_GET(list_tests) && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "[  FAILED  ] no test matches the filter '%s'\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return result;
}
