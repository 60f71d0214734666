#pragma once
// Waiting, in the link tests, for what a link thread does against the stand-in SimConnect: real
// time, generous, since the thread runs on its own; the caller asserts on the final state.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "fakes/simconnect/fake_simconnect_control.hpp"

namespace tre::sim::testing {

inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// An injected clock that counts how often threads other than the one that made it read the time.
// A check that nothing happens before a deadline means something only once the link thread has
// read the moved clock and carried on; waiting for its next reads says so without sleeping.
class CountedClock {
 public:
  explicit CountedClock(std::uint64_t start) : now_(start), owner_(std::this_thread::get_id()) {}

  std::uint64_t operator()() {
    if (std::this_thread::get_id() != owner_) ++reads_;
    return now_.load();
  }
  void advance(std::uint64_t ms) { now_ += ms; }
  long reads() const { return reads_.load(); }

  // Waits until other threads have read the clock `count` more times.
  bool wait_for_reads(long count) {
    const long until = reads() + count;
    return eventually([&] { return reads() >= until; });
  }

 private:
  std::atomic<std::uint64_t> now_;
  std::atomic<long> reads_{0};
  std::thread::id owner_;
};

// How often the stand-in saw the call `line`.
inline long count_calls(const std::string& line) {
  const auto calls = fake_sc::calls();
  return static_cast<long>(std::count(calls.begin(), calls.end(), line));
}

inline bool has_call(const std::string& line) { return count_calls(line) > 0; }

}  // namespace tre::sim::testing
