#pragma once
// The tracker: the whole memory of one tracked flight, from the gate to the gate.
//
// It lives inside the active flight and is saved with it, so everything needed to continue a flight
// after a restart is in this record and its JSON form (tracker_json.hpp). track_sample (track.hpp)
// is the only thing that changes it, apart from the online feed replacing target_alt_ft.
//
// Units: feet, knots, kilograms, degrees, feet per minute, g. Mark and hold times are Unix
// milliseconds taken from the sample that caused the change; "clock" values are seconds on the
// tracker's own clock, which runs only while the simulator runs (at most 5 s per sample, times the
// simulation rate).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight/tracker/events.hpp"
#include "sim/sim_state.hpp"

namespace tre::flight {

// The planned airports, copied from the flight when it starts.
struct PlanInfo {
  std::string dep_icao;
  std::string arr_icao;
  std::optional<std::string> alt_icao;
  bool operator==(const PlanInfo&) const = default;
};

// One point of the flight taken from a sample.
struct Mark {
  std::uint64_t at_ms = 0;
  double fuel_kg = 0;
  double weight_kg = 0;  // total weight
  double lat = 0;
  double lon = 0;
  bool operator==(const Mark&) const = default;
};

// The four block and air marks; a touch and go clears `on` again.
struct Oooi {
  std::optional<Mark> out;
  std::optional<Mark> off;
  std::optional<Mark> on;
  std::optional<Mark> in;
  bool operator==(const Oooi&) const = default;
};

// Figures of the last touchdown.
struct Landing {
  double rate_fpm = 0;    // negative when descending
  double g = 0;           // highest g over the 2 s after touchdown
  double pitch_deg = 0;
  std::uint64_t at_ms = 0;
  std::uint32_t bounces = 0;            // lift-offs within 10 s of touchdown
  std::optional<std::string> airport;   // nearest airport when within 10 NM
  // False for a landing made while the client saw no samples (stopped, or the link down on
  // final): it happened, but rate, g and pitch were never measured and count for nothing.
  bool observed = true;
  bool operator==(const Landing&) const = default;
};

// Since when a condition has held: tracker clock and the Unix time of that sample.
struct HoldSince {
  double clock = 0;
  std::uint64_t at_ms = 0;
  bool operator==(const HoldSince&) const = default;
};

// One condition timer; empty while its condition is false.
struct Hold {
  std::optional<HoldSince> since;
  bool operator==(const Hold&) const = default;
};

// The condition timers, in stored order.
enum class HoldSlot : std::uint8_t {
  Boarding,    // doors open at standstill before boarding (3 s)
  Boarded,     // doors closed while boarding (3 s)
  Out,         // moving off the stand (2 s)
  PushDone,    // pushback ended (5 s)
  Taxi,        // taxiing forward (3 s)
  Roll,        // takeoff roll (1 s)
  Airborne,    // airborne after lift-off (> 3 s) or after a touchdown (> 10 s)
  Cruise,      // level near the highest altitude (60 s or 600 s)
  Step,        // level well above the cruise altitude (60 s)
  Tod,         // descending below the cruise altitude (20 s)
  ClimbTod,    // descending during the climb (30 s)
  Approach,    // approach condition (5 s)
  GoAround,    // climbing away during the approach (5 s)
  GaClimb,     // climb after a go-around (30 s)
  Vacated,     // slowed down after landing (3 s)
  In,          // parked after the flight (1 s, 10 s or 20 s)
  Deboard,     // doors open at standstill on block (3 s)
  Flaps,       // flap handle settled at a new position (2 s)
  Overspeed,   // overspeed warning (2 s)
  Stall,       // stall warning in the air (1 s)
  Speed10k,    // above 260 kt below 10,000 ft (10 s)
  Lights10k,   // landing lights off below 10,000 ft (30 s)
  RtoResume,   // kept in the stored form; nothing sets it
};
inline constexpr std::size_t kHoldCount = 23;

// The stored key of a slot ("push_done", "in_").
std::string_view hold_key(HoldSlot slot);

struct Holds {
  std::array<Hold, kHoldCount> slots{};
  Hold& operator[](HoldSlot s) { return slots[static_cast<std::size_t>(s)]; }
  const Hold& operator[](HoldSlot s) const { return slots[static_cast<std::size_t>(s)]; }
  bool operator==(const Holds&) const = default;
};

// Episode flags; all false for a new flight.
struct Flags {
  bool paused = false;             // a pause is in progress
  bool slew = false;               // slew mode is on
  bool rate = false;               // the simulation rate is away from 1 (SIM_RATE raised)
  bool crashed = false;            // the last sample reported a crash
  bool overspeed = false;          // OVERSPEED raised for the current episode
  bool stall = false;              // STALL raised for the current episode
  bool speed10k = false;           // SPEED_BELOW_10K raised for the current episode
  bool lights10k = false;          // LIGHTS_LANDING_BELOW_10K raised for the current episode
  bool boarding_done = false;      // BOARDING_DONE was raised
  bool taxi_started = false;       // TAXI_START was raised, or OUT led straight to taxiing
  bool pending_touchdown = false;  // a touchdown awaits its TOUCHDOWN event
  bool lifted_after_td = false;    // a lift-off after the last touchdown has been seen
  // The highest altitude of the climb so far was reached at the edge of a gap in the samples: the
  // climb may have levelled off and turned into the descent unseen, so that altitude is no
  // cruise level. Stored only when set.
  bool top_unseen = false;
  bool operator==(const Flags&) const = default;
};

inline constexpr double kLowestDouble = std::numeric_limits<double>::lowest();
inline constexpr double kHighestDouble = std::numeric_limits<double>::max();

struct Tracker {
  PlanInfo plan;
  FlightPhase phase = FlightPhase::Preflight;
  Oooi oooi;
  std::optional<Landing> landing;     // present exactly while oooi.on is
  double distance_nm = 0;             // flown between airborne samples
  double max_alt_ft = kLowestDouble;  // highest pressure altitude while airborne
  std::optional<double> cruise_alt_ft;
  std::optional<double> target_alt_ft;  // expected cruise altitude
  std::optional<double> zfw_kg;         // zero-fuel weight at OUT
  std::optional<std::string> actual_arr_icao;
  bool diverted = false;
  std::vector<FlightEvent> log;        // every event of the flight, oldest first
  std::optional<sim::SimState> last;   // the previous sample
  double clock = 0;
  double vs_smooth = 0;
  std::optional<sim::SimState> last_airborne;
  std::optional<Mark> liftoff;
  double off_clock = 0;
  double td_clock = 0;                 // clock at the last touchdown or go-around
  double g_window_until = 0;
  double roll_max_gs = 0;
  double approach_min_agl = kHighestDouble;
  std::optional<double> airborne_fuel_min;
  double stable_flaps = 0;
  std::optional<sim::SimState> pause_anchor;
  std::optional<std::string> slew_at;
  Holds holds;
  Flags flags;
  // Not stored: set when the tracker is restored after a restart of the client and cleared by the
  // first sample that is not paused. Until then "last" came from an earlier run, whose sample
  // clock ("t" counts from the start of each run) cannot be compared with this run's: no interval,
  // speed or gap is judged across it.
  bool after_restart = false;
  // Not stored: seconds of the samples' clock that the simulator stood paused since the last
  // sample that ran, which the touchdown interpolation leaves out. Only the sample that ends a
  // pause reads it, and a restart during the pause makes that sample's landing one nobody saw.
  double paused_s = 0;
  // Not stored: seconds of the samples' clock between the last two samples that ran, in this run
  // of the client; 0 before there were two. A tracker read back from its document is the same
  // flight whatever this was.
  struct Interval {
    double s = 0;
    bool operator==(const Interval&) const { return true; }
  } interval;

  bool operator==(const Tracker&) const = default;
};

// The tracker of a new flight: target altitude from the planned cruise level when it is at least 1.
Tracker new_tracker(PlanInfo plan, std::optional<std::int64_t> cruise_level);

}  // namespace tre::flight
