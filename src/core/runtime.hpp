#pragma once
// The task runtime: one io_context run by a small thread pool for every long-lived task (C++20
// coroutines), and a separate pool for blocking work (curl transfers, file copies, slow SQLite).
// Also the two signals tasks wait on: the stop signal (set once, for good) and the wake-up signal
// (one stored permit, like a doorbell).
//
// Heavy header: include it only in translation units that run tasks, never from widely included
// headers.
//
// Lifetime: everything a task can be parked on (signals, channels, timers, locks) must be destroyed
// before the Runtime, or never; the Runtime is built first in main and destroyed last.
//
// Two traps when writing tasks with g++ 12:
// - An aggregate temporary or a lambda closure with captures that own something, built inside a
//   co_await expression (`co_await f(Record{...})`, `co_await f([p = shared] {...})`), is destroyed
//   twice. Build it in a named variable first, or give the type a constructor.
// - A coroutine lambda's captures live in the closure object, not in the coroutine frame: spawning
//   `[x]() -> Task<void> {...}()` leaves the task with dangling captures once the temporary closure
//   is gone. Pass what the task needs as parameters (by value) of a capture-less lambda or function.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tre::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(std::size_t task_threads = 2, std::size_t blocking_threads = 4);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor executor();
  asio::thread_pool& blocking();
  // Stops both pools without waiting; parked tasks are never resumed. Safe from any thread,
  // repeatable. The destructor joins the threads.
  void stop();
  // Lets every task end on its own, then the task threads: true once nothing is queued or under
  // way any more (a spawned task counts until it ends), false when something still was at
  // `timeout` (the caller stops the runtime then). Tasks parked on a signal nobody sets never end:
  // set it first. From then on the task threads run nothing. For the main thread and tests only.
  bool drain(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a task; its handle is dropped. An exception escaping the task is logged (with `name`), never
// rethrown.
void spawn(Runtime& rt, Task<void> task, std::string name = "task");
void spawn(asio::any_io_executor ex, Task<void> task, std::string name = "task");

namespace detail {

// Posts `fn` to `pool`; completes on the awaiting task's executor with fn's exception or value.
// Plain callbacks rather than a spawned coroutine: no frame per call, and the result type needs no
// default constructor (Result has none).
template <class R, class F>
Task<std::optional<R>> post_blocking(asio::thread_pool::executor_type pool, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [pool](auto handler, F f) {
        asio::post(pool, [f = std::move(f), h = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            if constexpr (std::is_void_v<R> || std::is_same_v<R, std::monostate>) {
              f();
              value.emplace();
            } else {
              value.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), error, value = std::move(value)]() mutable {
            std::move(h)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

template <class R>
Task<R> unwrap_blocking(Task<std::optional<R>> t) {
  std::optional<R> out = co_await std::move(t);
  co_return std::move(*out);
}

inline Task<void> unwrap_blocking_void(Task<std::optional<std::monostate>> t) {
  co_await std::move(t);
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting task with its result on the task's own
// executor. An exception thrown by `fn` is rethrown in the awaiting task.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(Runtime& rt, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::unwrap_blocking_void(
        detail::post_blocking<std::monostate>(rt.blocking().get_executor(), std::move(fn)));
  } else {
    return detail::unwrap_blocking<R>(detail::post_blocking<R>(rt.blocking().get_executor(), std::move(fn)));
  }
}

// Runs `task` on the runtime and blocks the calling thread until it ends; rethrows its exception.
// For the main thread and tests only: never call it from a runtime thread.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      rt.executor(),
      [](Task<T> t, std::promise<T>* p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), &promise),
      asio::detached);
  return future.get();
}

namespace detail {

// A parked task's way back: resumed at most once, from any thread, always on the task's own
// executor. Cleanups registered with `on_resume` run right after the (first) resumption.
// While `park` is still handing the Resumer out, a resumption is only recorded: the task goes on
// once the hand-out has finished, so nothing the hand-out touches can vanish under it.
class Resumer {
 public:
  using Handler = asio::any_completion_handler<void(int)>;
  Resumer(Handler h, asio::any_io_executor ex);
  ~Resumer();
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;

  // Returns false when the task was already resumed by someone else.
  bool resume(int code);
  bool done() const;
  // Runs `fn` once the task is resumed (at once when it already was).
  void on_resume(std::function<void()> fn);
  // Called by `park` when the hand-out is over; lets a recorded resumption through.
  void finish_start();

 private:
  void post_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  bool starting_ = true;
  bool resumed_ = false;
  int code_ = 0;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
  std::vector<std::function<void()>> cleanups_;
};

// Parks the calling task: `start` receives the task's Resumer on the task's own thread and decides
// (under whatever lock it needs) who resumes it. Completes with the code given to `resume`.
template <class Start>
Task<int> park(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto r = std::make_shared<Resumer>(Resumer::Handler(std::move(handler)), std::move(ex));
        start(r);
        r->finish_start();
      },
      asio::use_awaitable);
}

}  // namespace detail

// A stop signal that tasks watch: once set, it stays set; waiters wake at once. Copies share one
// signal.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  void request_stop();
  bool stop_requested() const;
  // Completes when stop is requested (immediately if it already was).
  Task<void> wait() const;
  // Sleeps `d` on the real clock; returns false when stop was requested before the time passed.
  Task<bool> sleep_for(std::chrono::steady_clock::duration d) const;

  // Resumes `r` with `code` when stop is requested (at once when it already was).
  void resume_on_stop(const std::shared_ptr<detail::Resumer>& r, int code) const;
  // Blocks the calling thread for `d` or until stop is requested, whichever comes first: true once
  // stop is requested. For plain and blocking-pool threads only, never a task thread.
  bool wait_blocking_for(std::chrono::steady_clock::duration d) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A wake-up signal: `notify` wakes one waiting task, or, with none waiting, leaves one permit that
// the next wait takes at once. Several notifies without a waiter leave a single permit. Copies share
// one signal.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  void notify();
  // Completes at the next notify (at once when a permit is stored, which it takes).
  Task<void> wait() const;

  // Resumes `r` with `code` at the next notify (at once, taking the permit, when one is stored).
  void resume_on_notify(const std::shared_ptr<detail::Resumer>& r, int code) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A one-permit lock for tasks: held across awaits (a token refresh, an upload pass) without blocking
// a runtime thread while others wait. Waiters get the permit in arrival order. Copies share one lock.
class AsyncLock {
 public:
  // Holds the permit until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<void> lock);
    std::shared_ptr<void> lock_;
  };

  AsyncLock();
  ~AsyncLock();
  // Waits for the permit.
  Task<Guard> lock() const;
  // Takes the permit only if it is free at once.
  std::optional<Guard> try_lock() const;
  bool held() const;
  // Tasks parked in `lock`.
  std::size_t waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tre::rt
