// Work handed to the GTK main thread: it runs there and nowhere else, in the order it was handed
// over, also while no main loop is running (the program's setup step, and the way out).

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/main_thread.hpp"

namespace {

using tre::desktop::MainThread;

struct Ran {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> calls;

  auto call(int n) {
    return [this, n] {
      std::lock_guard lock(mutex);
      calls.emplace_back(n, std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Runs whatever is queued on the default main context, on this thread, until nothing is left.
void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, WorkFromTheMainThreadRunsAtOnce) {
  MainThread main;
  Ran ran;
  main.run(ran.call(1));
  ASSERT_EQ(ran.count(), 1u);
  EXPECT_EQ(ran.calls[0].second, std::this_thread::get_id());
}

TEST(MainThread, WorkFromWorkersWaitsForTheMainThreadAndKeepsItsOrder) {
  MainThread main;
  struct Case {
    int workers, per_worker;
  };
  for (auto c : {Case{1, 1}, Case{1, 200}, Case{4, 50}}) {
    Ran ran;
    std::vector<std::thread> workers;
    for (int w = 0; w < c.workers; ++w) {
      workers.emplace_back([&, w] {
        for (int n = 0; n < c.per_worker; ++n) main.run(ran.call(w * 1000 + n));
      });
    }
    for (auto& t : workers) t.join();
    // No loop runs here, so the main context has no owner: nothing may have run on the workers.
    EXPECT_EQ(ran.count(), 0u) << c.workers << "x" << c.per_worker;

    drain_main_context();
    ASSERT_EQ(ran.count(), static_cast<std::size_t>(c.workers * c.per_worker));
    std::vector<int> next(c.workers, 0);
    for (const auto& [n, thread] : ran.calls) {
      EXPECT_EQ(thread, std::this_thread::get_id()) << n;
      int w = n / 1000;
      EXPECT_EQ(n % 1000, next[w]) << "worker " << w << " out of order";
      next[w] = n % 1000 + 1;
    }
  }
}

}  // namespace
