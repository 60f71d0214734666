#pragma once
// Internal to the tracker: the hold rule, the detectors and the phase machine that track_sample
// calls, and the small number helpers they share.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/numeric.hpp"
#include "flight/tracker/track.hpp"

namespace tre::flight::detail {

using Events = std::vector<FlightEvent>;
using sim::SimState;

// ---- holds ----------------------------------------------------------------------------------

// The hold rule: clears the slot when `condition` is false, starts it when it turns true, and tells
// whether it has held for `length` seconds of tracker clock (more than `length` when `strictly`).
bool hold(Tracker& t, HoldSlot slot, bool condition, double clock, std::int64_t at_ms,
          double length, bool strictly = false);
void clear_hold(Tracker& t, HoldSlot slot);
// Unix ms when the slot's condition first held (0 when clear).
std::int64_t hold_start_ms(const Tracker& t, HoldSlot slot);

// ---- numbers --------------------------------------------------------------------------------
//
// Running extremes use std::fmax and std::fmin, never std::max and std::min: those keep a NaN that
// reached the running value (from one odd sample, or a stored null read back) for good, while fmax
// and fmin skip a NaN on either side.

// Halves away from zero, to `decimals` places.
inline double round_to(double value, int decimals) {
  return round_places_half_away_from_zero(value, decimals);
}

// Figures inside event messages, rounded as the data beside them (halves away from zero, NaN as 0),
// so that "Hard landing, -601 fpm" and its rateFpm -601.0 agree: fmt's own "{:.0f}" would round
// -600.5 to even.
std::string whole_text(double value);
std::string fixed_text(double value, int decimals);

// Sample times are signed; stored marks are unsigned. A time before 1970 is stored as 0.
inline std::uint64_t to_mark_ms(std::int64_t at_ms) {
  return at_ms < 0 ? 0 : static_cast<std::uint64_t>(at_ms);
}
inline std::int64_t from_mark_ms(std::uint64_t at_ms) {
  return at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(at_ms);
}

// a - b in signed 64-bit, saturating instead of wrapping.
inline std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

// The simulation rate a sample runs at: simulated seconds per second of the samples' clock. A rate
// that is not a positive number (X-Plane may report 0) counts as 1.
inline double sim_rate_of(const SimState& s) {
  return s.sim_rate > 0 && std::isfinite(s.sim_rate) ? s.sim_rate : 1.0;
}

// Flight level: hundreds of feet, whole.
inline std::int64_t flight_level(double alt_ft) { return round_i64(alt_ft / 100.0); }

inline Mark mark_of(std::int64_t at_ms, const SimState& s) {
  return Mark{to_mark_ms(at_ms), s.fuel_kg, s.weight_kg, s.lat, s.lon};
}

// ---- steps ----------------------------------------------------------------------------------

void detect_systems(Tracker& t, Events& ev, const SimState& prev, const SimState& s, double clock);
void detect_limits(Tracker& t, Events& ev, const SimState& s, double clock);
void advance_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock,
                   bool backwards, bool repositioned);
void start_go_around(Tracker& t, Events& ev, std::int64_t at_ms, std::string_view message,
                     double min_agl_ft, double clock);

// Landing side of the phase machine.
void touchdown(Tracker& t, Events& ev, const SimState& s, double clock);
// A touchdown that happened while the client saw no samples: ON without figures.
void unobserved_touchdown(Tracker& t, Events& ev, const SimState& s, double clock);
// The phases whose first ground sample is the touchdown (CLIMB to GO_AROUND).
inline bool touchdown_phase(FlightPhase phase) {
  return phase >= FlightPhase::Climb && phase <= FlightPhase::GoAround;
}
void landing_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock);
void detect_on_block(Tracker& t, Events& ev, const SimState& s, double clock);
void on_block_phase(Tracker& t, const SimState& s, double clock);
void record_touchdown(Tracker& t, Events& ev);

}  // namespace tre::flight::detail
