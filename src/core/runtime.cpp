#include "core/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace tre::rt {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable threads_ended;
  std::size_t running = 0;  // task threads still inside run()

  explicit Impl(std::size_t blocking_threads) : blocking(blocking_threads == 0 ? 1 : blocking_threads) {}
};

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  if (task_threads == 0) task_threads = 1;
  impl_->running = task_threads;
  for (std::size_t i = 0; i < task_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      impl->io.run();
      std::lock_guard lock(impl->mutex);
      --impl->running;
      impl->threads_ended.notify_all();
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
asio::thread_pool& Runtime::blocking() { return impl_->blocking; }

bool Runtime::drain(std::chrono::steady_clock::duration timeout) {
  // Without the guard, run() returns once the last task has ended and nothing else is queued.
  impl_->work.reset();
  std::unique_lock lock(impl_->mutex);
  return impl_->threads_ended.wait_for(lock, timeout, [&] { return impl_->running == 0; });
}

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->blocking.stop();
}

void spawn(Runtime& rt, Task<void> task, std::string name) {
  spawn(rt.executor(), std::move(task), std::move(name));
}

void spawn(asio::any_io_executor ex, Task<void> task, std::string name) {
  asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      spdlog::error("task {} ended with an exception: {}", name, x.what());
    } catch (...) {
      spdlog::error("task {} ended with an unknown exception", name);
    }
  });
}

namespace detail {

Resumer::Resumer(Handler h, asio::any_io_executor ex) : handler_(std::move(h)), ex_(std::move(ex)) {}
Resumer::~Resumer() = default;

bool Resumer::resume(int code) {
  std::vector<std::function<void()>> cleanups;
  {
    std::unique_lock lock(mutex_);
    if (resumed_) return false;
    resumed_ = true;
    code_ = code;
    cleanups.swap(cleanups_);
    if (!starting_) post_locked(lock);
  }
  for (auto& fn : cleanups) fn();
  return true;
}

void Resumer::finish_start() {
  std::unique_lock lock(mutex_);
  starting_ = false;
  if (resumed_) post_locked(lock);
}

void Resumer::post_locked(std::unique_lock<std::mutex>& lock) {
  // Moved only by construction: the handler's move assignment recurses without end in this Boost.
  std::optional<Handler> h;
  h.emplace(std::move(*handler_));
  handler_.reset();
  int code = code_;
  // Not kept: whoever still holds this resumer (a timer's list, a finished request's callback) may
  // let go of it after the runtime is gone, and an executor must not outlive its io_context.
  asio::any_io_executor ex = std::exchange(ex_, asio::any_io_executor());
  lock.unlock();
  // Always posted: the resumer may be a plain thread, or a task that must not run another task's
  // continuation inside its own call.
  asio::post(ex, [h = std::move(*h), code]() mutable { std::move(h)(code); });
}

bool Resumer::done() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

void Resumer::on_resume(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!resumed_) {
      cleanups_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace detail

namespace {

// Resumers parked on a signal; entries already resumed by something else are pruned as new ones
// arrive, so a task that waits on a timer and a signal in a loop leaves no trail behind.
struct Parked {
  std::shared_ptr<detail::Resumer> resumer;
  int code;
};

void prune(std::vector<Parked>& parked) {
  std::erase_if(parked, [](const Parked& p) { return p.resumer->done(); });
}

}  // namespace

struct StopSignal::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable stopped_changed;  // for the threads in wait_blocking_for
  bool stopped = false;
  std::vector<Parked> parked;
};

StopSignal::StopSignal() : impl_(std::make_shared<Impl>()) {}
StopSignal::~StopSignal() = default;

void StopSignal::request_stop() {
  std::vector<Parked> parked;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    parked.swap(impl_->parked);
  }
  impl_->stopped_changed.notify_all();
  for (auto& p : parked) p.resumer->resume(p.code);
}

bool StopSignal::wait_blocking_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->stopped_changed.wait_for(lock, d, [&] { return impl_->stopped; });
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped;
}

void StopSignal::resume_on_stop(const std::shared_ptr<detail::Resumer>& r, int code) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      prune(impl_->parked);
      impl_->parked.push_back({r, code});
      return;
    }
  }
  r->resume(code);
}

Task<void> StopSignal::wait() const {
  if (stop_requested()) co_return;
  co_await detail::park([this](std::shared_ptr<detail::Resumer> r) { resume_on_stop(r, 0); });
}

struct WakeSignal::Impl {
  std::mutex mutex;
  bool permit = false;
  std::vector<Parked> parked;
};

WakeSignal::WakeSignal() : impl_(std::make_shared<Impl>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  for (;;) {
    Parked next;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->parked.empty()) {
        impl_->permit = true;
        return;
      }
      next = std::move(impl_->parked.front());
      impl_->parked.erase(impl_->parked.begin());
    }
    // A waiter that a timer or a stop already resumed does not use up the notify.
    if (next.resumer->resume(next.code)) return;
  }
}

void WakeSignal::resume_on_notify(const std::shared_ptr<detail::Resumer>& r, int code) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->permit) {
      prune(impl_->parked);
      impl_->parked.push_back({r, code});
      return;
    }
    impl_->permit = false;
  }
  if (!r->resume(code)) {
    // Resumed by something else in the meantime: the permit stays for the next waiter.
    std::lock_guard lock(impl_->mutex);
    impl_->permit = true;
  }
}

Task<void> WakeSignal::wait() const {
  co_await detail::park([this](std::shared_ptr<detail::Resumer> r) { resume_on_notify(r, 0); });
}

struct AsyncLock::Impl {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<detail::Resumer>> waiters;

  void unlock() {
    std::shared_ptr<detail::Resumer> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      // The permit passes straight to the next waiter; `held` stays set.
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next->resume(0);
  }
};

AsyncLock::Guard::Guard(std::shared_ptr<void> lock) : lock_(std::move(lock)) {}
AsyncLock::Guard::Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
AsyncLock::Guard::~Guard() {
  if (lock_) static_cast<AsyncLock::Impl*>(lock_.get())->unlock();
}

AsyncLock::AsyncLock() : impl_(std::make_shared<Impl>()) {}
AsyncLock::~AsyncLock() = default;

Task<AsyncLock::Guard> AsyncLock::lock() const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->held) {
      impl_->held = true;
      co_return Guard(impl_);
    }
  }
  // Named, not a temporary inside the co_await: see the note on g++ 12 in the header.
  auto queue_up = [impl = impl_](std::shared_ptr<detail::Resumer> r) {
    std::unique_lock lock(impl->mutex);
    if (!impl->held) {
      impl->held = true;
      lock.unlock();
      r->resume(0);
      return;
    }
    impl->waiters.push_back(std::move(r));
  };
  co_await detail::park(std::move(queue_up));
  co_return Guard(impl_);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->held) return std::nullopt;
  impl_->held = true;
  return Guard(impl_);
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiters.size();
}

bool AsyncLock::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held;
}

}  // namespace tre::rt
