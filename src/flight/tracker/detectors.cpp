// System events (what the crew did with beacon, engines, doors, brake, gear and flaps) and limit
// events (fuel added in flight, overspeed, stall, speed and landing lights below 10,000 ft). The
// limit events count against the score, so each is raised once per episode and only after its
// condition has lasted its hold.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "flight/tracker/rules.hpp"

namespace tre::flight::detail {

void detect_systems(Tracker& t, Events& ev, const SimState& p, const SimState& s, double clock) {
  if (s.beacon != p.beacon) {
    if (s.beacon) {
      log_flight_event(t, ev, EventCode::BeaconOn, s.at_ms, "Beacon on");
    } else {
      log_flight_event(t, ev, EventCode::BeaconOff, s.at_ms, "Beacon off");
    }
  }

  const unsigned running = s.engines_running;
  if (running > p.engines_running) {
    const unsigned of = std::max<unsigned>(s.engine_count, running);
    log_flight_event(t, ev, EventCode::EngineStart, s.at_ms,
                     fmt::format("Engine start, {} of {} running", running, of),
                     {{"running", static_cast<double>(running)}});
  } else if (running < p.engines_running) {
    log_flight_event(t, ev, EventCode::EngineShutdown, s.at_ms,
                     fmt::format("Engine shutdown, {} running", running),
                     {{"running", static_cast<double>(running)}});
  }

  if (p.doors_open && s.doors_open && *p.doors_open != *s.doors_open) {
    if (*s.doors_open) {
      log_flight_event(t, ev, EventCode::DoorsOpen, s.at_ms, "Door open");
    } else {
      log_flight_event(t, ev, EventCode::DoorsClosed, s.at_ms, "All doors closed");
    }
  }

  if (!p.parking_brake && s.parking_brake && s.on_ground) {
    log_flight_event(t, ev, EventCode::ParkingBrakeSet, s.at_ms, "Parking brake set");
  }

  if (!s.on_ground && s.gear_down != p.gear_down) {
    log_flight_event(t, ev, s.gear_down ? EventCode::GearDown : EventCode::GearUp, s.at_ms,
                     s.gear_down ? "Gear down" : "Gear up",
                     {{"altitudeFt", round_to(s.ind_alt_ft, 0)}});
  }

  // A setting primed from a sample without a flap position is taken from the first sample that has
  // one, as the first sample's would be; otherwise no setting would ever count as new.
  if (std::isnan(t.stable_flaps)) t.stable_flaps = s.flaps;
  // Report where the handle came to rest, not every position it passed.
  const bool flaps_settled =
      std::abs(s.flaps - t.stable_flaps) > 0.02 && std::abs(s.flaps - p.flaps) < 0.01;
  if (hold(t, HoldSlot::Flaps, flaps_settled, clock, s.at_ms, 2.0)) {
    clear_hold(t, HoldSlot::Flaps);
    t.stable_flaps = s.flaps;
    const std::int64_t pct = round_i64(s.flaps * 100.0);
    log_flight_event(t, ev, EventCode::Flaps, s.at_ms, fmt::format("Flap handle {}%", pct),
                     {{"handlePct", static_cast<double>(pct)}, {"iasKt", round_to(s.ias_kt, 0)}});
  }
}

namespace {

bool in_flight_phase(FlightPhase p) {
  return p >= FlightPhase::Climb && p <= FlightPhase::GoAround;
}

// One event per episode: the hold times the condition, the flag remembers the event until the
// condition ends.
bool episode(Tracker& t, HoldSlot slot, bool& flag, bool condition, double clock,
             std::int64_t at_ms, double length) {
  const bool complete = hold(t, slot, condition, clock, at_ms, length);
  if (!condition) {
    flag = false;
    return false;
  }
  if (complete && !flag) {
    flag = true;
    return true;
  }
  return false;
}

}  // namespace

void detect_limits(Tracker& t, Events& ev, const SimState& s, double clock) {
  const bool airborne = !s.on_ground;

  if (!airborne) {
    t.airborne_fuel_min.reset();
  } else if (t.oooi.off || in_flight_phase(t.phase)) {
    t.airborne_fuel_min =
        t.airborne_fuel_min ? std::fmin(*t.airborne_fuel_min, s.fuel_kg) : s.fuel_kg;
    const double added = s.fuel_kg - *t.airborne_fuel_min;
    if (added > 50.0) {
      log_flight_event(t, ev, EventCode::RefuelAirborne, s.at_ms,
                       fmt::format("Fuel increased by {} kg in flight", whole_text(added)),
                       {{"addedKg", round_to(added, 0)}});
      t.airborne_fuel_min = s.fuel_kg;
    }
  }

  if (episode(t, HoldSlot::Overspeed, t.flags.overspeed, s.overspeed, clock, s.at_ms, 2.0)) {
    log_flight_event(t, ev, EventCode::Overspeed, s.at_ms,
                     fmt::format("Overspeed at {} kt", whole_text(s.ias_kt)),
                     {{"iasKt", round_to(s.ias_kt, 0)}});
  }

  if (episode(t, HoldSlot::Stall, t.flags.stall, airborne && s.stall, clock, s.at_ms, 1.0)) {
    log_flight_event(t, ev, EventCode::Stall, s.at_ms,
                     fmt::format("Stall warning at {} kt", whole_text(s.ias_kt)),
                     {{"iasKt", round_to(s.ias_kt, 0)}});
  }

  const bool below_10k = airborne && s.ind_alt_ft < 10000.0;
  if (episode(t, HoldSlot::Speed10k, t.flags.speed10k, below_10k && s.ias_kt > 260.0, clock,
              s.at_ms, 10.0)) {
    log_flight_event(t, ev, EventCode::SpeedBelow10k, s.at_ms,
                     fmt::format("{} kt below 10,000 ft", whole_text(s.ias_kt)),
                     {{"altitudeFt", round_to(s.ind_alt_ft, 0)}, {"iasKt", round_to(s.ias_kt, 0)}});
  }

  if (episode(t, HoldSlot::Lights10k, t.flags.lights10k, below_10k && !s.landing_lights, clock,
              s.at_ms, 30.0)) {
    log_flight_event(t, ev, EventCode::LightsLandingBelow10k, s.at_ms,
                     "Landing lights off below 10,000 ft",
                     {{"altitudeFt", round_to(s.ind_alt_ft, 0)}});
  }
}

}  // namespace tre::flight::detail
