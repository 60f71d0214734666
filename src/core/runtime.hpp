#pragma once
// The task runtime: one io_context run by a small thread pool for every long-lived task (C++20
// coroutines), and a separate pool for blocking work (curl transfers, file copies, slow SQLite).
//
// Heavy header: include it only in translation units that run tasks, never from widely included
// headers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a task; its handle is dropped. An exception escaping the task is logged, never rethrown.
void spawn(Runtime& rt, Task<void> task);
void spawn(asio::any_io_executor ex, Task<void> task);

// Runs `fn` on the blocking pool and resumes the awaiting task with its result on the task executor.
// (Defined in runtime_impl.hpp; see there.)

// A stop signal that tasks watch: once set, it stays set; waiters wake at once.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  void request_stop();
  bool stop_requested() const;
  // Completes when stop is requested (immediately if it already was).
  Task<void> wait();
  // Sleeps `d`; returns false when stop was requested before the time passed.
  Task<bool> sleep_for(std::chrono::steady_clock::duration d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tre::rt
