#pragma once
// Runs a flight script through the tracker and reports every difference from its expectations.
//
// Strict: a sample that raises events the script does not list at its time is a failure too, so a
// script states the whole event sequence of its flight.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flight/tracker/tracker.hpp"
#include "flight_script.hpp"

namespace tre::testing {

struct RaisedEvents {
  std::int64_t time_ms = 0;  // script time of the sample
  std::vector<flight::FlightEvent> events;
};

struct ScriptRun {
  flight::Tracker tracker;
  std::vector<RaisedEvents> raised;   // samples that raised events, in order
  std::vector<std::string> failures;  // one line each; empty when the script held
};

struct RunOptions {
  // What a client restart does to the tracker (the script's "restart" lines) besides marking it
  // as continuing after a restart; by default nothing, tests pass a round trip through the stored
  // form.
  std::function<flight::Tracker(const flight::Tracker&)> restart;
};

// A new tracker from the script's plan, then every sample through track_sample.
ScriptRun run_tracker_script(const FlightScript& script, const RunOptions& options = {});

// All the raised event codes in order, for golden sequences.
std::vector<std::string> raised_codes(const ScriptRun& run);

}  // namespace tre::testing
