#pragma once
// Flight scripts: a small keyframe text that expands into one simulator sample per step (1 s unless
// the script says otherwise, never more than 5 s), with expectations for the tracker at given
// times. Scripts live in tests/fixtures/flights/; each one is a table-driven test of the tracker,
// and the same samples can drive the hub and whole flights.
//
// The format (statements, time forms, sample keys) is on docs/formats/flight-scripts.md.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "sim/sim_state.hpp"

namespace tre::testing {

// One expected event raised by a sample.
struct ExpectedEvent {
  std::string file;
  int line = 0;
  std::string code;
  std::optional<double> at_s;          // script time the event is stamped with
  std::optional<std::string> message;
  std::vector<std::pair<std::string, std::string>> data;  // key, expected value as text
};

// What a script expects after the sample at one time.
struct ScriptCheck {
  std::int64_t time_ms = 0;
  std::string file;
  int line = 0;
  std::optional<std::vector<std::string>> codes;  // exact codes, when an "events" line was given
  std::vector<ExpectedEvent> events;               // "event" lines
  std::vector<std::pair<std::string, std::string>> state;  // "expect" pairs
};

struct FlightScript {
  std::string name;
  std::string dep_icao;
  std::string arr_icao;
  std::optional<std::string> alt_icao;
  std::optional<std::int64_t> cruise_level;
  std::optional<std::int64_t> planned_fuel_kg;
  std::int64_t epoch_ms = 1746093600000;  // 2025-05-01T10:00:00Z

  std::vector<sim::SimState> samples;
  std::vector<std::int64_t> sample_ms;      // script time of each sample
  std::vector<bool> restart_before;         // the client restarted just before this sample
  std::vector<bool> silence_before;         // the link was muted just before this sample
  std::vector<ScriptCheck> checks;          // ordered by time

  // The index of the sample at a script time, if there is one.
  std::optional<std::size_t> sample_at(std::int64_t time_ms) const;
  // Unix ms of a script time (the wall clock jumps of "clock" lines are not included).
  std::int64_t unix_ms(double time_s) const;
};

// "1:02" for 62000 ms, "1:02.5" for 62500 ms.
std::string format_script_time(std::int64_t time_ms);

// `base_dir` is where "include" lines look for their files.
Result<FlightScript> parse_flight_script(std::string_view text, std::string name,
                                         std::filesystem::path base_dir = {});
Result<FlightScript> load_flight_script(const std::filesystem::path& path);

// The fixture folder (TRELON_TEST_FIXTURES) joined with a relative path.
std::filesystem::path fixture_path(std::string_view relative);
// Every *.flight file of a fixture subfolder, sorted by name.
std::vector<std::filesystem::path> fixture_files(std::string_view folder, std::string_view ext);

}  // namespace tre::testing
