/*
 * Tests the coroutine runtime. Runtime has an io executor for tasks and a blocking pool. spawn
 * starts a Task detached, block_on runs one to completion from a plain thread and returns or
 * rethrows its outcome, and run_blocking sends a function to the pool. StopSignal, WakeSignal and
 * ManualTimers meet in wait_until, and Interval and AsyncLock build on them. ManualTimers moves
 * only on advance, so tests call wait_for_sleepers until a task has parked before they move the
 * clock.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/interval.hpp"
#include "core/result.hpp"

namespace tre::rt {
namespace {

using namespace std::chrono_literals;

// The first task's exception must neither reach the caller nor cancel the second task; done
// resolves only if the second task ran.
TEST(Runtime, SpawnedTaskRunsAndAFailingTaskDoesNotStopOthers) {
  Runtime rt(2, 2);
  std::promise<int> done;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine returning
  // Task<void>.
  spawn(rt, []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "failing");
  // State is passed as a coroutine argument, not captured, because captures live in the temporary
  // lambda object, which is gone once the task is handed to spawn.
  spawn(rt, [](std::promise<int>* p) -> Task<void> {
    p->set_value(7);
    co_return;
  }(&done), "fine");
  EXPECT_EQ(done.get_future().get(), 7);
  // The runtime still serves tasks after the exception.
  EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 3; }()), 3);
}

TEST(Runtime, RunBlockingRunsOnTheBlockingPoolAndResumesOnTheTaskExecutor) {
  Runtime rt(2, 2);
  struct Seen {
    bool fn_on_blocking = false;
    // Starts true, so the check for false passes only if the function really ran and wrote it.
    bool fn_on_io = true;
    bool resumed_on_io = false;
    // Starts as a failure, so a value never handed back fails the ok() check.
    Result<std::string> value = fail("unset");
  };
  Seen seen = block_on(rt, [](Runtime& rt) -> Task<Seen> {
    Seen s;
    // Result has no default constructor: the path that hands values back must not need one.
    s.value = co_await run_blocking(rt, [&rt, &s]() -> Result<std::string> {
      // Capturing s and rt by reference relies on the task staying suspended in co_await until the
      // function returns.
      s.fn_on_blocking = rt.blocking().get_executor().running_in_this_thread();
      s.fn_on_io = rt.io().get_executor().running_in_this_thread();
      return std::string("done");
    });
    // Read after the await: the coroutine must be back on the io executor, not still on the
    // blocking thread.
    s.resumed_on_io = rt.io().get_executor().running_in_this_thread();
    co_return s;
  }(rt));
  EXPECT_TRUE(seen.fn_on_blocking);
  EXPECT_FALSE(seen.fn_on_io);
  EXPECT_TRUE(seen.resumed_on_io);
  ASSERT_TRUE(seen.value.ok());
  EXPECT_EQ(*seen.value, "done");
}

// The exception thrown on the blocking pool surfaces at the co_await, where the task's own try
// block catches it.
TEST(Runtime, RunBlockingRethrowsInTheAwaitingTask) {
  Runtime rt(1, 1);
  std::string caught = block_on(rt, [](Runtime& rt) -> Task<std::string> {
    try {
      co_await run_blocking(rt, [] { throw std::runtime_error("disk gone"); });
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("nothing thrown");
  }(rt));
  EXPECT_EQ(caught, "disk gone");
}

// The task's exception crosses block_on into the calling thread, keeping its type.
TEST(Runtime, BlockOnRethrows) {
  Runtime rt(1, 1);
  EXPECT_THROW(block_on(rt, []() -> Task<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

// Five tasks wait on copies of one signal. A stop requested through the original must reach all of
// them, and it stays set afterwards.
TEST(StopSignal, WakesEveryWaiterAndStaysSet) {
  Runtime rt(2, 1);
  StopSignal stop;
  StopSignal copy = stop;  // copies share the signal
  std::atomic<int> woke{0};
  std::promise<void> all_woke;
  constexpr int kWaiters = 5;
  for (int i = 0; i < kWaiters; ++i) {
    spawn(rt, [](StopSignal s, std::atomic<int>* n, std::promise<void>* p) -> Task<void> {
      co_await s.wait();
      // fetch_add returns the old count, so only the last waiter to wake sets the promise, which
      // happens exactly once.
      if (n->fetch_add(1) + 1 == kWaiters) p->set_value();
    }(copy, &woke, &all_woke));
  }
  EXPECT_FALSE(copy.stop_requested());
  stop.request_stop();
  all_woke.get_future().get();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_TRUE(copy.stop_requested());
  // A wait after the stop completes at once.
  block_on(rt, copy.wait());
}

// sleep_for gives true when the full time passed and false when a stop cut it short. A 1 ms sleep
// with no stop gives true, a day-long sleep ends false once stopped, and one begun after the stop
// returns false at once.
TEST(StopSignal, SleepForEndsEarlyOnStopAndRunsOutOtherwise) {
  Runtime rt(2, 1);
  StopSignal stop;
  EXPECT_TRUE(block_on(rt, stop.sleep_for(1ms)));

  std::promise<bool> result;
  spawn(rt, [](StopSignal s, std::promise<bool>* p) -> Task<void> {
    p->set_value(co_await s.sleep_for(24h));
  }(stop, &result));
  stop.request_stop();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(block_on(rt, stop.sleep_for(24h)));
}

// A plain thread's wait ends at the stop, not at its time; once the stop is set it ends at once.
TEST(StopSignal, BlockingWaitEndsOnStop) {
  StopSignal stop;
  // The opposite sense from sleep_for: true here means the stop was seen, so zero time with no
  // stop gives false.
  EXPECT_FALSE(stop.wait_blocking_for(0ms));
  std::promise<bool> result;
  std::thread waiter([&] { result.set_value(stop.wait_blocking_for(24h)); });
  stop.request_stop();
  EXPECT_TRUE(result.get_future().get());
  waiter.join();
  EXPECT_TRUE(stop.wait_blocking_for(24h));
}

// The end of one wait for each combination of what has already happened when it starts.
TEST(Timers, WaitUntilEndsByTheFirstCause) {
  struct Case {
    const char* name;
    bool stopped;
    bool notified;
    bool deadline_past;
    WaitEnd expected;
  };
  const Case cases[] = {
      {"deadline already past", false, false, true, WaitEnd::Elapsed},
      {"stop wins over a permit and a past deadline", true, true, true, WaitEnd::Stopped},
      {"stored permit", false, true, false, WaitEnd::Woken},
      {"stop wins over a permit", true, true, false, WaitEnd::Stopped},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    ManualTimers timers;
    StopSignal stop;
    WakeSignal wake;
    if (c.stopped) stop.request_stop();
    if (c.notified) wake.notify();
    // -1s puts the deadline in the past before the wait begins.
    auto deadline = timers.now() + (c.deadline_past ? -1s : 1s);
    // The rows show the stop checked ahead of both a stored permit and a past deadline.
    EXPECT_EQ(block_on(rt, timers.wait_until(deadline, &stop, &wake)), c.expected) << c.name;
  }
}

// Each wait starts with nothing pending and parks. wait_for_sleepers(1) makes sure it is parked
// before the cause is applied, so each cause must wake a parked waiter.
TEST(Timers, ParkedWaitEndsByWhicheverComesFirst) {
  Runtime rt(2, 1);
  enum class Cause { Advance, Stop, Notify };
  const std::pair<Cause, WaitEnd> cases[] = {
      {Cause::Advance, WaitEnd::Elapsed},
      {Cause::Stop, WaitEnd::Stopped},
      {Cause::Notify, WaitEnd::Woken},
  };
  for (auto [cause, expected] : cases) {
    ManualTimers timers;
    StopSignal stop;
    WakeSignal wake;
    std::promise<WaitEnd> result;
    spawn(rt, [](ManualTimers* t, StopSignal* s, WakeSignal* w, std::promise<WaitEnd>* p) -> Task<void> {
      p->set_value(co_await t->wait_until(t->now() + 10s, s, w));
    }(&timers, &stop, &wake, &result));
    timers.wait_for_sleepers(1);
    switch (cause) {
      case Cause::Advance: timers.advance(10s); break;
      case Cause::Stop: stop.request_stop(); break;
      case Cause::Notify: wake.notify(); break;
    }
    EXPECT_EQ(result.get_future().get(), expected);
    // Whatever ended the wait, the other causes find nothing left to wake.
    EXPECT_EQ(timers.sleepers(), 0u);
  }
}

TEST(WakeSignal, NotifiesWithoutAWaiterLeaveOnePermit) {
  Runtime rt(2, 1);
  ManualTimers timers;
  WakeSignal wake;
  wake.notify();
  wake.notify();
  auto later = timers.now() + 5s;
  // nullptr for the stop signal: wait_until works without one.
  EXPECT_EQ(block_on(rt, timers.wait_until(later, nullptr, &wake)), WaitEnd::Woken);
  // The second notify did not stack: this wait parks until the time passes.
  std::promise<WaitEnd> second;
  spawn(rt, [](ManualTimers* t, WakeSignal* w, SteadyTime d, std::promise<WaitEnd>* p) -> Task<void> {
    p->set_value(co_await t->wait_until(d, nullptr, w));
  }(&timers, &wake, later, &second));
  timers.wait_for_sleepers(1);
  timers.advance(5s);
  EXPECT_EQ(second.get_future().get(), WaitEnd::Elapsed);
  // A waiter ended by its timer does not swallow the next notify.
  wake.notify();
  // This wait returns only if the notify was stored as a permit; otherwise the test hangs rather
  // than fails.
  block_on(rt, wake.wait());
}

// The result is the first point on the grid t0 + k·period, with k at least 1, that is not earlier
// than the current time, so a point falling exactly on now is kept. 300 ms late gives t0 + 300 ms;
// 350 ms late gives t0 + 400 ms.
TEST(Interval, NextFiringSkipsMissedFirings) {
  const SteadyTime t0{std::chrono::hours(1)};
  struct Case {
    const char* name;
    std::chrono::milliseconds late;  // how long after the firing the task looked
    std::chrono::milliseconds expected;  // next firing, from the one that fired
  };
  const Case cases[] = {
      {"on time", 0ms, 100ms},
      {"a little late", 40ms, 100ms},
      {"exactly one period late", 100ms, 100ms},
      {"just over one period", 101ms, 200ms},
      {"three and a half periods", 350ms, 400ms},
      {"exactly three periods", 300ms, 300ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_firing(t0, 100ms, t0 + c.late) - t0, SteadyDuration(c.expected)) << c.name;
  }
}

TEST(Interval, FiresAtOnceThenEveryPeriodAndSkipsMissedOnes) {
  Runtime rt(2, 1);
  ManualTimers timers;
  const SteadyTime t0 = timers.now();
  StopSignal stop;
  std::atomic<int> ticks{0};
  std::promise<void> ended;
  spawn(rt, [](ManualTimers* t, StopSignal* s, std::atomic<int>* n, std::promise<void>* p) -> Task<void> {
    Interval iv(*t, 10ms);
    while (co_await iv.tick(s)) ++*n;
    p->set_value();
  }(&timers, &stop, &ticks, &ended));

  timers.wait_for_sleepers(1);
  EXPECT_EQ(ticks.load(), 1);  // the first tick is immediate
  // The deadline is measured on the grid from t0, not from when the tick ran.
  EXPECT_EQ(timers.next_deadline(), t0 + 10ms);

  timers.advance(10ms);
  timers.wait_for_sleepers(1);
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_EQ(timers.next_deadline(), t0 + 20ms);

  // 35 ms pass at once: one firing, then the grid resumes after the current time.
  timers.advance(35ms);
  timers.wait_for_sleepers(1);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(timers.next_deadline(), t0 + 50ms);

  stop.request_stop();
  ended.get_future().get();
  EXPECT_EQ(ticks.load(), 3);
}

// reset restarts the grid from the current time. After the immediate tick and 20 s passing, the
// next firing is now + 30 s, that is t0 + 50 s rather than t0 + 30 s.
TEST(Interval, ResetPushesTheNextFiringOnePeriodFromNow) {
  Runtime rt(1, 1);
  ManualTimers timers;
  Interval iv(timers, 30s);
  EXPECT_TRUE(block_on(rt, iv.tick()));
  timers.advance(20s);
  iv.reset();
  EXPECT_EQ(iv.next(), timers.now() + 30s);
}

// Tasks queue for the lock in arrival order and each holds it across its own awaits.
TEST(AsyncLock, WaitersTakeThePermitInTurn) {
  Runtime rt(2, 1);
  AsyncLock lock;
  // The test thread holds the lock first so that all three tasks queue behind it before any of
  // them runs.
  auto first = lock.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());

  ManualTimers timers;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  constexpr int kTasks = 3;
  std::vector<std::promise<void>> done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // The lock is taken by value; the waiting() check on the original shows that copies share one
    // lock.
    spawn(rt, [](AsyncLock l, ManualTimers* t, int id, std::mutex* m, std::vector<int>* order,
                 std::atomic<int>* inside, std::atomic<int>* most, std::promise<void>* p) -> Task<void> {
      {
        // The guard lives to the end of the inner block, so the permit is held through the sleep
        // and dropped before the promise is set.
        auto guard = co_await l.lock();
        int now = inside->fetch_add(1) + 1;
        int prev = most->load();
        // Raises most to now unless it is already higher. compare_exchange_weak reloads prev on
        // failure and may fail spuriously, hence the loop.
        while (now > prev && !most->compare_exchange_weak(prev, now)) {
        }
        {
          std::lock_guard g(*m);
          order->push_back(id);
        }
        co_await t->sleep_for(std::chrono::seconds(1));  // held across a wait
        inside->fetch_sub(1);
      }
      p->set_value();
    }(lock, &timers, i, &m, &order, &inside, &most_inside, &done[i]));
    // Let this task queue up before the next one arrives.
    while (lock.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  first.reset();  // hand the permit on
  for (int i = 0; i < kTasks; ++i) {
    // Each round waits for the current holder to park in its one-second sleep, then ends the
    // sleep, so its guard drops and the next waiter takes over.
    timers.wait_for_sleepers(1);
    timers.advance(std::chrono::seconds(1));
  }
  for (auto& p : done) p.get_future().get();
  // No two tasks held the lock at once, even though each slept while holding it.
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.try_lock().has_value());
}

}  // namespace
}  // namespace tre::rt
