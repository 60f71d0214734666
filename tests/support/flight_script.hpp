#pragma once
// Flight scripts: a small keyframe text that expands into one simulator sample per step (1 s unless
// the script says otherwise, never more than 5 s), with expectations for the tracker at given
// times. Scripts live in tests/fixtures/flights/; each one is a table-driven test of the tracker,
// and the same samples can drive the hub and whole flights.
//
// Format (one statement per line; "#" starts a comment outside quotes):
//
//   plan EGLL EHAM [EBBR]        planned departure, arrival and alternate
//   level 350                    planned cruise level (the tracker's target altitude)
//   fuelplan 5000                planned fuel in kg (for the score)
//   epoch 2025-05-01T10:00:00Z   wall clock of script time 0 (or Unix ms)
//   every 1                      seconds between samples, more than 0 and at most 5
//   init key=value ...           the aircraft at time 0 (also sets lat and lon)
//   include FILE                 reads FILE (next to the script) in place, e.g. a shared departure
//
//   TIME set key=value key~value ...   "=" steps to the value at TIME; "~" ramps linearly from the
//                                      field's previous keyframe to reach the value at TIME
//   TIME pause | TIME resume           the simulator pauses or runs again
//   TIME move NM BEARING               the aircraft jumps NM nautical miles along BEARING
//   TIME moveto LAT LON                the aircraft jumps to a position
//   TIME restart                       the client restarts: sample times "t" start again near 0
//   TIME stop                          the client stops: the simulator flies on, but no sample is
//                                      taken until the next restart
//   TIME clock SECONDS                 the wall clock jumps (negative: set back) from TIME on
//   TIME events CODE ...               exactly these event codes are raised by the sample at TIME
//                                      ("events -" for none)
//   TIME event CODE [at=T] [msg="..."] [key=value ...]
//                                      one event raised at TIME: its stamped time as script time,
//                                      its message, its data values ("phase=" names the phase it
//                                      was raised in)
//   TIME expect key=value[~tol] ...    tracker state after the sample at TIME
//   TIME end                           the last sample
//
// TIME is seconds ("90", "12.5"), "m:ss" or "h:mm:ss", or "+N" after the previous timed line.
//
// Keys: lat lon alt elev pdiff idiff hdg gs ias vs fuel burn zfw flaps pitch g rate engines running
// brake beacon ldg strobe gear push back overspeed stall crashed slew xpdr doors seat.
//   alt is feet above sea level and elev the ground's; the aircraft is on the ground when alt <= elev,
//   and aglFt = alt - elev. pressAltFt = alt + pdiff, indAltFt = alt + idiff.
//   Position is dead-reckoned each step from gs (times rate) along hdg, or against it with back=1,
//   except while paused. vs is derived from the altitude change unless set; "vs=auto" derives it
//   again. ias follows gs until set ("ias=auto" again). fuel drops by burn kg per hour of simulated
//   time; weightKg = zfw + fuel. doors = open | closed | unknown. seat = none | host:ROLE |
//   guest:ROLE. Booleans take 1/0, on/off, true/false.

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
