#pragma once
// Waiting, in the link tests, for what a link thread does against the stand-in SimConnect: real
// time, generous, since the thread runs on its own; the caller asserts on the final state.

#include <algorithm>
#include <chrono>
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

// How often the stand-in saw the call `line`.
inline long count_calls(const std::string& line) {
  const auto calls = fake_sc::calls();
  return static_cast<long>(std::count(calls.begin(), calls.end(), line));
}

inline bool has_call(const std::string& line) { return count_calls(line) > 0; }

}  // namespace tre::sim::testing
