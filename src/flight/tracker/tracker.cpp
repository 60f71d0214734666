/*
 * Gives each condition timer its stored key, builds a new flight's tracker, and runs the timers:
 * hold stamps the clock and time when its condition first holds, clears them as soon as it fails,
 * and answers whether the condition has lasted the given length.
 */
#include "flight/tracker/tracker.hpp"

#include "flight/tracker/rules.hpp"

namespace tre::flight {

namespace {
// Indexed by the HoldSlot value, so the keys must stay in the enum's order.
constexpr std::array<std::string_view, kHoldCount> kHoldKeys = {
    "boarding", "boarded",  "out",      "push_done", "taxi",     "roll",      "airborne", "cruise",
    "step",     "tod",      "climb_tod", "approach", "go_around", "ga_climb", "vacated",  "in_",
    "deboard",  "flaps",    "overspeed", "stall",    "speed10k", "lights10k", "rto_resume"};
}

std::string_view hold_key(HoldSlot slot) {
  return kHoldKeys[static_cast<std::size_t>(slot)];
}

Tracker new_tracker(PlanInfo plan, std::optional<std::int64_t> cruise_level) {
  Tracker t;
  t.plan = std::move(plan);
  if (cruise_level && *cruise_level >= 1) {
    t.target_alt_ft = static_cast<double>(*cruise_level) * 100.0;
  }
  return t;
}

namespace detail {

// Example: since clock 10 with length 3, at clock 13 held is 3, which is enough unless strictly is
// set.
bool hold(Tracker& t, HoldSlot slot, bool condition, double clock, std::int64_t at_ms,
          double length, bool strictly) {
  Hold& h = t.holds[slot];
  if (!condition) {
    h.since.reset();
    return false;
  }
  if (!h.since) h.since = HoldSince{clock, to_mark_ms(at_ms)};
  const double held = clock - h.since->clock;
  return strictly ? held > length : held >= length;
}

void clear_hold(Tracker& t, HoldSlot slot) {
  t.holds[slot].since.reset();
}

std::int64_t hold_start_ms(const Tracker& t, HoldSlot slot) {
  const Hold& h = t.holds[slot];
  return h.since ? from_mark_ms(h.since->at_ms) : 0;
}

}  // namespace detail
}  // namespace tre::flight
