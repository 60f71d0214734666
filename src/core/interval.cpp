#include "core/interval.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tre::rt {

namespace {

constexpr int kElapsed = static_cast<int>(WaitEnd::Elapsed);
constexpr int kStopped = static_cast<int>(WaitEnd::Stopped);
constexpr int kWoken = static_cast<int>(WaitEnd::Woken);

class SteadyTimers final : public Timers {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }

 protected:
  void arm(SteadyTime deadline, const std::shared_ptr<detail::Resumer>& r,
           const asio::any_io_executor& ex) override {
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([r, fired](const boost::system::error_code&) {
      fired->store(true, std::memory_order_relaxed);
      r->resume(kElapsed);
    });
    // A wait ended by a signal must not leave a long timer behind. The cancel is posted rather than
    // run here because this may be a signal's thread; async_wait has already returned by then. A
    // timer that fired has nothing left to cancel: most waits end so, and a post would wake a thread.
    r->on_resume([timer, fired, ex] {
      if (!fired->load(std::memory_order_relaxed)) asio::post(ex, [timer] { timer->cancel(); });
    });
  }
};

}  // namespace

Timers& real_timers() {
  static SteadyTimers timers;
  return timers;
}

Task<WaitEnd> Timers::wait_until(SteadyTime deadline, const StopSignal* stop, const WakeSignal* wake) {
  if (stop && stop->stop_requested()) co_return WaitEnd::Stopped;
  auto ex = co_await asio::this_coro::executor;
  int code = co_await detail::park([&](std::shared_ptr<detail::Resumer> r) {
    if (stop) stop->resume_on_stop(r, kStopped);
    if (wake) wake->resume_on_notify(r, kWoken);
    arm(deadline, r, ex);
  });
  co_return static_cast<WaitEnd>(code);
}

Task<bool> Timers::sleep_until(SteadyTime deadline, const StopSignal* stop) {
  const WaitEnd end = co_await wait_until(deadline, stop, nullptr);
  co_return end == WaitEnd::Elapsed;
}

Task<bool> Timers::sleep_for(SteadyDuration d, const StopSignal* stop) {
  return sleep_until(now() + d, stop);
}

Task<bool> StopSignal::sleep_for(std::chrono::steady_clock::duration d) const {
  return real_timers().sleep_for(d, this);
}

ManualTimers::ManualTimers(SteadyTime start) : now_(start) {}

SteadyTime ManualTimers::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTimers::prune_locked() const {
  std::erase_if(sleepers_, [](const Sleeper& s) { return s.resumer->done(); });
}

void ManualTimers::arm(SteadyTime deadline, const std::shared_ptr<detail::Resumer>& r,
                       const asio::any_io_executor&) {
  {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      prune_locked();
      sleepers_.push_back({deadline, r});
      changed_.notify_all();
      return;
    }
  }
  r->resume(kElapsed);
}

void ManualTimers::advance(SteadyDuration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    auto it = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                    [&](const Sleeper& s) { return s.deadline > now_; });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(sleepers_.end()));
    sleepers_.erase(it, sleepers_.end());
    changed_.notify_all();
  }
  std::sort(due.begin(), due.end(),
            [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  for (auto& s : due) s.resumer->resume(kElapsed);
}

std::size_t ManualTimers::sleepers() const {
  std::lock_guard lock(mutex_);
  prune_locked();
  return sleepers_.size();
}

std::optional<SteadyTime> ManualTimers::next_deadline() const {
  std::lock_guard lock(mutex_);
  prune_locked();
  std::optional<SteadyTime> out;
  for (const auto& s : sleepers_) {
    if (!out || s.deadline < *out) out = s.deadline;
  }
  return out;
}

void ManualTimers::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    prune_locked();
    return sleepers_.size() >= n;
  });
}

SteadyTime next_firing(SteadyTime fired, SteadyDuration period, SteadyTime now) {
  if (period <= SteadyDuration::zero()) return now;
  SteadyTime next = fired + period;
  if (next >= now) return next;
  // The first point of the grid fired + k * period at or after now.
  auto k = (now - fired + period - SteadyDuration(1)) / period;
  return fired + k * period;
}

Interval::Interval(Timers& timers, SteadyDuration period)
    : timers_(timers), period_(period), next_(timers.now()) {}

Task<bool> Interval::tick(const StopSignal* stop) {
  const bool elapsed = co_await timers_.sleep_until(next_, stop);
  if (!elapsed) co_return false;
  next_ = next_firing(next_, period_, timers_.now());
  co_return true;
}

void Interval::reset() { next_ = timers_.now() + period_; }

}  // namespace tre::rt
