#pragma once
// Internal to the tracker: the hold rule, the detectors and the phase machine that track_sample
// calls, and the small number helpers they share.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

// Halves away from zero, to `decimals` places.
inline double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Whole number, halves away from zero, saturating; NaN gives 0.
inline std::int64_t round_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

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

// Flight level: hundreds of feet, whole.
inline std::int64_t flight_level(double alt_ft) { return round_i64(alt_ft / 100.0); }

inline Mark mark_of(std::int64_t at_ms, const SimState& s) {
  return Mark{to_mark_ms(at_ms), s.fuel_kg, s.weight_kg, s.lat, s.lon};
}

// Distance to a listed airport; the largest double for one the table lacks, so that every
// "closer than" test fails for it.
double distance_to(std::string_view icao, double lat, double lon);

// ---- steps ----------------------------------------------------------------------------------

void detect_systems(Tracker& t, Events& ev, const SimState& prev, const SimState& s, double clock);
void detect_limits(Tracker& t, Events& ev, const SimState& s, double clock);
void advance_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock,
                   bool backwards, bool repositioned);
void start_go_around(Tracker& t, Events& ev, std::int64_t at_ms, std::string_view message,
                     double min_agl_ft, double clock);

// Landing side of the phase machine.
void touchdown(Tracker& t, Events& ev, const SimState& s, double clock);
void landing_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock);
void detect_on_block(Tracker& t, Events& ev, const SimState& s, double clock);
void on_block_phase(Tracker& t, const SimState& s, double clock);
void record_touchdown(Tracker& t, Events& ev);

}  // namespace tre::flight::detail
