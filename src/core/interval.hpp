#pragma once
// Where tasks' waits come from. Every "after 5 s" or "every 15 s" rule sleeps on a Timers object:
// the real one (steady clock, Asio timers) in the program, a manually advanced one in tests, so tests
// drive time by hand and never sleep.
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime.hpp"

namespace tre::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// Why a wait ended.
enum class WaitEnd { Elapsed, Stopped, Woken };

class Timers {
 public:
  virtual ~Timers() = default;
  virtual SteadyTime now() const = 0;

  // Waits until `deadline` passes, `stop` is requested or `wake` is notified, whichever comes first
  // (either signal may be null). A stop already requested wins over everything else.
  Task<WaitEnd> wait_until(SteadyTime deadline, const StopSignal* stop = nullptr,
                           const WakeSignal* wake = nullptr);
  // True when the time passed, false when stop was requested first.
  Task<bool> sleep_until(SteadyTime deadline, const StopSignal* stop = nullptr);
  Task<bool> sleep_for(SteadyDuration d, const StopSignal* stop = nullptr);

 protected:
  // Resumes `r` with WaitEnd::Elapsed once `deadline` has passed (at once when it already has).
  // `ex` is the waiting task's executor.
  virtual void arm(SteadyTime deadline, const std::shared_ptr<detail::Resumer>& r,
                   const asio::any_io_executor& ex) = 0;
};

// The steady clock and Asio timers; shared by the whole program.
Timers& real_timers();

// Time that moves only when the test says so. Sleepers whose deadline is reached by `advance` are
// resumed; `wait_for_sleepers` lets a test block (without a time-out) until its tasks are parked.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(SteadyTime start = SteadyTime{} + std::chrono::hours(1));
  SteadyTime now() const override;
  void advance(SteadyDuration d);
  // Number of tasks parked on a deadline that has not passed.
  std::size_t sleepers() const;
  // The earliest deadline a task is parked on, if any.
  std::optional<SteadyTime> next_deadline() const;
  // Blocks the calling thread until at least `n` tasks are parked here.
  void wait_for_sleepers(std::size_t n) const;

 protected:
  void arm(SteadyTime deadline, const std::shared_ptr<detail::Resumer>& r,
           const asio::any_io_executor& ex) override;

 private:
  struct Sleeper {
    SteadyTime deadline;
    std::shared_ptr<detail::Resumer> resumer;
  };
  void prune_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SteadyTime now_;
  mutable std::vector<Sleeper> sleepers_;
};

// The firing after one at `fired` for a period `period`, when the task got round to it at `now`:
// one period later, or, when that is already past, the first firing on the same grid at or after
// `now` (missed firings are skipped, never made up in a burst).
SteadyTime next_firing(SteadyTime fired, SteadyDuration period, SteadyTime now);

// A repeating timer that skips missed firings. The first tick completes at once.
class Interval {
 public:
  Interval(Timers& timers, SteadyDuration period);
  // Completes at the next firing; false when `stop` was requested first.
  Task<bool> tick(const StopSignal* stop = nullptr);
  // The next firing comes one period from now.
  void reset();
  SteadyTime next() const { return next_; }
  SteadyDuration period() const { return period_; }

 private:
  Timers& timers_;
  SteadyDuration period_;
  SteadyTime next_;
};

}  // namespace tre::rt
