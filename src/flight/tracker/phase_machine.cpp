// The phase machine from the stand to the approach. Every transition waits until its condition has
// held for a fixed time on the tracker clock, so a single odd sample never changes the phase.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "airports/airports.hpp"
#include "flight/tracker/rules.hpp"

namespace tre::flight::detail {

namespace {

bool is_level(const Tracker& t) { return std::abs(t.vs_smooth) < 300.0; }

std::string fl_text(double alt_ft) { return fmt::format("{:03}", flight_level(alt_ft)); }

EventData level_data(double alt_ft) {
  return {{"level", static_cast<double>(flight_level(alt_ft))}};
}

void out_rule(Tracker& t, Events& ev, const SimState& s, double clock, bool backwards) {
  const bool doors_closed_or_unknown = !s.doors_open.value_or(false);
  const bool moving = s.pushback || backwards || s.gs_kt > 1.0;
  const bool condition = s.on_ground && !s.parking_brake && doors_closed_or_unknown && moving;
  if (!hold(t, HoldSlot::Out, condition, clock, s.at_ms, 2.0)) return;

  const std::int64_t start = hold_start_ms(t, HoldSlot::Out);
  t.zfw_kg = std::max(s.weight_kg - s.fuel_kg, 0.0);
  t.oooi.out = mark_of(start, s);
  const bool push = s.pushback || backwards;
  if (push) {
    t.phase = FlightPhase::Pushback;
  } else {
    t.phase = FlightPhase::TaxiOut;
    t.flags.taxi_started = true;
  }
  EventData data{{"fuelKg", round_to(s.fuel_kg, 0)}};
  if (!s.doors_open) data["doorsKnown"] = false;
  log_flight_event(t, ev, EventCode::Out, start,
                   fmt::format("OUT, fuel {} kg", whole_text(s.fuel_kg)),
                   std::move(data));
  if (push) {
    log_flight_event(t, ev, EventCode::PushbackStart, start, "Pushback started");
  } else {
    log_flight_event(t, ev, EventCode::TaxiStart, start, "Taxi started");
  }
}

void boarded_rule(Tracker& t, Events& ev, const SimState& s, double clock) {
  if (t.flags.boarding_done) return;
  const bool closed = s.doors_open.has_value() && !*s.doors_open;
  if (hold(t, HoldSlot::Boarded, closed, clock, s.at_ms, 3.0)) {
    t.flags.boarding_done = true;
    log_flight_event(t, ev, EventCode::BoardingDone, hold_start_ms(t, HoldSlot::Boarded),
                     "Boarding complete");
  }
}

// An airborne sample: the lift-off is its first, and held in the air for more than 3 s it is one.
// True when it has held now.
bool liftoff_held(Tracker& t, const SimState& s, double clock) {
  if (!t.liftoff) t.liftoff = mark_of(s.at_ms, s);
  return hold(t, HoldSlot::Airborne, true, clock, s.at_ms, 3.0, /*strictly=*/true);
}

// OFF at the lift-off's first sample, and the climb.
void take_off(Tracker& t, double clock) {
  t.oooi.off = t.liftoff;
  t.off_clock = clock;
  t.phase = FlightPhase::Climb;
}

// In the air before any takeoff roll was seen, in any phase before OFF: the roll fell between two
// samples (the client was stopped or the link silent during it, or a burst of samples at a high
// simulation rate skipped it), and with it whatever else came before it unseen: the end of the
// pushback, the taxi, leaving the stand. Held in the air like a lift-off, it is one: OFF at the
// first airborne sample seen, without the roll's figures, and OUT there too when the aircraft
// left the stand unseen. Only when that sample came straight from the ground under its own power:
// an aircraft put into the air (slew, teleport) has not taken off, and no later sample of that
// time in the air makes it so.
void unobserved_takeoff(Tracker& t, Events& ev, bool last_on_ground, const SimState& s,
                        double clock, bool repositioned) {
  // The ground holds of the phases before OFF: none of them goes on in the air.
  clear_hold(t, HoldSlot::Out);
  clear_hold(t, HoldSlot::PushDone);
  clear_hold(t, HoldSlot::Taxi);
  clear_hold(t, HoldSlot::Roll);
  if (repositioned || (!last_on_ground && !t.liftoff)) {
    t.liftoff.reset();
    clear_hold(t, HoldSlot::Airborne);
    return;
  }
  if (!liftoff_held(t, s, clock)) return;
  const Mark up = *t.liftoff;
  if (!t.oooi.out) {
    // The weight less the fuel is the zero-fuel weight at the stand as much as in the air.
    t.zfw_kg = std::max(up.weight_kg - up.fuel_kg, 0.0);
    t.oooi.out = up;
    t.phase = FlightPhase::TaxiOut;
    EventData data{{"fuelKg", round_to(up.fuel_kg, 0)}};
    if (!s.doors_open) data["doorsKnown"] = false;
    log_flight_event(t, ev, EventCode::Out, from_mark_ms(up.at_ms),
                     "OUT, leaving the stand not observed", std::move(data));
  }
  take_off(t, clock);
  log_flight_event(t, ev, EventCode::Off, from_mark_ms(up.at_ms), "OFF, takeoff roll not observed",
                   {{"fuelKg", round_to(up.fuel_kg, 0)}});
}

// Every phase before OFF and its takeoff roll: a sample in the air is a takeoff nobody saw, or
// none at all (unobserved_takeoff), and nothing of the phase's own ground rules applies to it.
// True when the sample was in the air.
bool in_the_air_before_off(Tracker& t, Events& ev, bool last_on_ground, const SimState& s,
                           double clock, bool repositioned) {
  if (!s.on_ground) {
    unobserved_takeoff(t, ev, last_on_ground, s, clock, repositioned);
    return true;
  }
  // Back on the ground: a hop too short to be a takeoff is forgotten.
  t.liftoff.reset();
  clear_hold(t, HoldSlot::Airborne);
  return false;
}

void taxi_out(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock,
              bool backwards, bool repositioned) {
  if (in_the_air_before_off(t, ev, last_on_ground, s, clock, repositioned)) return;
  if (!t.flags.taxi_started) {
    if (hold(t, HoldSlot::Taxi, !backwards && s.gs_kt > 3.0, clock, s.at_ms, 3.0)) {
      t.flags.taxi_started = true;
      log_flight_event(t, ev, EventCode::TaxiStart, hold_start_ms(t, HoldSlot::Taxi),
                       "Taxi started");
    }
  }
  const bool rolling = s.gs_kt > 40.0 && s.on_ground && !repositioned;
  if (!hold(t, HoldSlot::Roll, rolling, clock, s.at_ms, 1.0)) return;
  clear_hold(t, HoldSlot::Roll);
  t.phase = FlightPhase::Takeoff;
  t.roll_max_gs = s.gs_kt;
  t.liftoff.reset();
  clear_hold(t, HoldSlot::Airborne);
  log_flight_event(t, ev, EventCode::TakeoffRoll, s.at_ms, "Takeoff roll",
                   {{"fuelKg", round_to(s.fuel_kg, 0)}, {"headingDeg", round_to(s.heading_true, 0)}});
  if (!s.strobe) {
    log_flight_event(t, ev, EventCode::LightsStrobe, s.at_ms, "Strobes off for takeoff");
  }
}

void takeoff(Tracker& t, Events& ev, const SimState& s, double clock, bool repositioned) {
  if (repositioned || (s.on_ground && s.gs_kt > 250.0)) {
    t.phase = FlightPhase::TaxiOut;
    clear_hold(t, HoldSlot::Roll);
    clear_hold(t, HoldSlot::Airborne);
    t.liftoff.reset();
    return;
  }
  t.roll_max_gs = std::fmax(t.roll_max_gs, s.gs_kt);
  if (s.on_ground) {
    t.liftoff.reset();
    clear_hold(t, HoldSlot::Airborne);
    if (s.gs_kt < 30.0 && t.roll_max_gs >= 40.0) {
      t.phase = FlightPhase::RejectedTakeoff;
      log_flight_event(t, ev, EventCode::RejectedTakeoff, s.at_ms,
                       fmt::format("Rejected takeoff at {} kt", whole_text(t.roll_max_gs)),
                       {{"maxGsKt", round_to(t.roll_max_gs, 0)}});
    }
    return;
  }
  if (!liftoff_held(t, s, clock)) return;
  take_off(t, clock);
  log_flight_event(t, ev, EventCode::Off, from_mark_ms(t.liftoff->at_ms),
                   fmt::format("OFF, fuel {} kg", whole_text(t.liftoff->fuel_kg)),
                   {{"fuelKg", round_to(t.liftoff->fuel_kg, 0)}});
}

void approach_rule(Tracker& t, Events& ev, const SimState& s, double clock) {
  const double vs = t.vs_smooth;
  // The distance is needed only when the aircraft is low and descending, or for the event.
  std::optional<double> arr_distance;
  auto distance = [&]() {
    if (!arr_distance) arr_distance = airports::distance_to_airport(t.plan.arr_icao, s.lat, s.lon);
    return *arr_distance;
  };
  const bool near_arrival = s.ind_alt_ft < 10000.0 && vs < -200.0 && distance() < 40.0;
  const bool low_with_gear = clock - t.off_clock > 120.0 && vs < 100.0 && s.agl_ft < 5000.0 &&
                             s.gear_down;
  if (!hold(t, HoldSlot::Approach, near_arrival || low_with_gear, clock, s.at_ms, 5.0)) return;

  clear_hold(t, HoldSlot::Approach);
  clear_hold(t, HoldSlot::GoAround);
  t.approach_min_agl = s.agl_ft;
  if (t.phase == FlightPhase::Climb && !t.cruise_alt_ft) {
    t.cruise_alt_ft = t.max_alt_ft;
    log_flight_event(t, ev, EventCode::TopOfClimb, s.at_ms,
                     "Top of climb, FL" + fl_text(t.max_alt_ft), level_data(t.max_alt_ft));
  }
  if (t.phase == FlightPhase::Climb || t.phase == FlightPhase::Cruise) {
    const double level = t.cruise_alt_ft.value_or(t.max_alt_ft);
    log_flight_event(t, ev, EventCode::TopOfDescent, s.at_ms, "Top of descent, FL" + fl_text(level),
                     level_data(level));
  }
  t.phase = FlightPhase::Approach;
  EventData data{{"altitudeFt", round_to(s.ind_alt_ft, 0)}};
  if (distance() < 1000.0) data["arrDistanceNm"] = round_to(distance(), 0);
  log_flight_event(t, ev, EventCode::Approach, s.at_ms,
                   fmt::format("Approach, {} ft", whole_text(s.ind_alt_ft)), std::move(data));
}

void climb(Tracker& t, Events& ev, const SimState& s, double clock) {
  const double vs = t.vs_smooth;
  const bool level_off = is_level(t) && s.press_alt_ft >= t.max_alt_ft - 1500.0 && s.agl_ft > 1000.0;
  // A level-off well below the expected cruise altitude must last ten minutes.
  const double length =
      (t.target_alt_ft && s.press_alt_ft < *t.target_alt_ft - 1200.0) ? 600.0 : 60.0;
  if (hold(t, HoldSlot::Cruise, level_off, clock, s.at_ms, length)) {
    t.cruise_alt_ft = s.press_alt_ft;
    t.phase = FlightPhase::Cruise;
    clear_hold(t, HoldSlot::Tod);
    log_flight_event(t, ev, EventCode::TopOfClimb, hold_start_ms(t, HoldSlot::Cruise),
                     "Top of climb, FL" + fl_text(s.press_alt_ft), level_data(s.press_alt_ft));
    return;
  }
  const bool descending = vs < -500.0 && s.press_alt_ft < t.max_alt_ft - 1500.0;
  if (hold(t, HoldSlot::ClimbTod, descending, clock, s.at_ms, 30.0)) {
    const std::int64_t start = hold_start_ms(t, HoldSlot::ClimbTod);
    t.cruise_alt_ft = t.max_alt_ft;
    log_flight_event(t, ev, EventCode::TopOfClimb, start, "Top of climb, FL" + fl_text(t.max_alt_ft),
                     level_data(t.max_alt_ft));
    t.phase = FlightPhase::Descent;
    log_flight_event(t, ev, EventCode::TopOfDescent, start,
                     "Top of descent, FL" + fl_text(t.max_alt_ft), level_data(t.max_alt_ft));
    return;
  }
  approach_rule(t, ev, s, clock);
}

void cruise(Tracker& t, Events& ev, const SimState& s, double clock) {
  const double vs = t.vs_smooth;
  const double p = t.cruise_alt_ft.value_or(s.press_alt_ft);
  if (hold(t, HoldSlot::Step, s.press_alt_ft > p + 900.0 && is_level(t), clock, s.at_ms, 60.0)) {
    clear_hold(t, HoldSlot::Step);
    t.cruise_alt_ft = s.press_alt_ft;
    const std::int64_t from = flight_level(p), to = flight_level(s.press_alt_ft);
    log_flight_event(t, ev, EventCode::StepClimb, s.at_ms,
                     fmt::format("Step climb FL{:03} to FL{:03}", from, to),
                     {{"from", static_cast<double>(from)}, {"to", static_cast<double>(to)}});
  }
  if (hold(t, HoldSlot::Tod, vs < -500.0 && s.press_alt_ft < p - 1000.0, clock, s.at_ms, 20.0)) {
    t.phase = FlightPhase::Descent;
    log_flight_event(t, ev, EventCode::TopOfDescent, hold_start_ms(t, HoldSlot::Tod),
                     "Top of descent, FL" + fl_text(p), level_data(p));
    return;
  }
  approach_rule(t, ev, s, clock);
}

void approach(Tracker& t, Events& ev, const SimState& s, double clock) {
  t.approach_min_agl = std::fmin(t.approach_min_agl, s.agl_ft);
  const bool climbing_away = t.vs_smooth > 500.0 && s.agl_ft > t.approach_min_agl + 300.0;
  if (hold(t, HoldSlot::GoAround, climbing_away, clock, s.at_ms, 5.0)) {
    start_go_around(t, ev, hold_start_ms(t, HoldSlot::GoAround),
                    fmt::format("Go-around from {} ft AGL", whole_text(t.approach_min_agl)),
                    t.approach_min_agl, clock);
  }
}

void go_around(Tracker& t, Events& ev, const SimState& s, double clock) {
  const bool climbing_out = t.vs_smooth > 300.0 && s.agl_ft > 5000.0;
  if (hold(t, HoldSlot::GaClimb, climbing_out, clock, s.at_ms, 30.0)) {
    // The climb and top-of-climb logic starts afresh.
    t.phase = FlightPhase::Climb;
    clear_hold(t, HoldSlot::Cruise);
    clear_hold(t, HoldSlot::ClimbTod);
    t.max_alt_ft = s.press_alt_ft;
    return;
  }
  if (clock - t.td_clock < 30.0) return;
  approach_rule(t, ev, s, clock);
}

}  // namespace

void start_go_around(Tracker& t, Events& ev, std::int64_t at_ms, std::string_view message,
                     double min_agl_ft, double clock) {
  t.phase = FlightPhase::GoAround;
  t.td_clock = clock;
  clear_hold(t, HoldSlot::Approach);
  clear_hold(t, HoldSlot::GaClimb);
  log_flight_event(t, ev, EventCode::GoAround, at_ms, message,
                   {{"minAglFt", round_to(min_agl_ft, 0)}});
}

void advance_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock,
                   bool backwards, bool repositioned) {
  switch (t.phase) {
    case FlightPhase::Preflight: {
      if (in_the_air_before_off(t, ev, last_on_ground, s, clock, repositioned)) return;
      const bool doors_open_at_rest = s.doors_open.value_or(false) && s.gs_kt < 1.0;
      if (hold(t, HoldSlot::Boarding, doors_open_at_rest, clock, s.at_ms, 3.0)) {
        t.phase = FlightPhase::Boarding;
        log_flight_event(t, ev, EventCode::BoardingStart, hold_start_ms(t, HoldSlot::Boarding),
                         "Boarding started");
        boarded_rule(t, ev, s, clock);
      }
      out_rule(t, ev, s, clock, backwards);
      return;
    }
    case FlightPhase::Boarding:
      if (in_the_air_before_off(t, ev, last_on_ground, s, clock, repositioned)) return;
      boarded_rule(t, ev, s, clock);
      out_rule(t, ev, s, clock, backwards);
      return;
    case FlightPhase::Pushback:
      // Only on the ground: completed in the air, it would hand TAXI_OUT a first airborne sample
      // that no longer comes straight from the ground.
      if (in_the_air_before_off(t, ev, last_on_ground, s, clock, repositioned)) return;
      if (hold(t, HoldSlot::PushDone, !backwards && !s.pushback, clock, s.at_ms, 5.0)) {
        t.phase = FlightPhase::TaxiOut;
        log_flight_event(t, ev, EventCode::PushbackDone, hold_start_ms(t, HoldSlot::PushDone),
                         "Pushback complete");
      }
      return;
    case FlightPhase::TaxiOut:
      taxi_out(t, ev, last_on_ground, s, clock, backwards, repositioned);
      return;
    case FlightPhase::Takeoff:
      takeoff(t, ev, s, clock, repositioned);
      return;
    case FlightPhase::RejectedTakeoff:
      if (in_the_air_before_off(t, ev, last_on_ground, s, clock, repositioned)) return;
      if (s.gs_kt < 10.0) {
        t.phase = FlightPhase::TaxiOut;
        clear_hold(t, HoldSlot::Roll);
      }
      return;
    case FlightPhase::Climb:
    case FlightPhase::Cruise:
    case FlightPhase::Descent:
    case FlightPhase::Approach:
    case FlightPhase::GoAround:
      if (s.on_ground) {
        touchdown(t, ev, s, clock);
        return;
      }
      switch (t.phase) {
        case FlightPhase::Climb: climb(t, ev, s, clock); break;
        case FlightPhase::Cruise: cruise(t, ev, s, clock); break;
        case FlightPhase::Descent: approach_rule(t, ev, s, clock); break;
        case FlightPhase::Approach: approach(t, ev, s, clock); break;
        default: go_around(t, ev, s, clock); break;
      }
      return;
    case FlightPhase::Landing:
      landing_phase(t, ev, last_on_ground, s, clock);
      return;
    case FlightPhase::TaxiIn:
      detect_on_block(t, ev, s, clock);
      return;
    case FlightPhase::OnBlock:
    case FlightPhase::Diverted:
      on_block_phase(t, s, clock);
      return;
    case FlightPhase::Deboarding:
      return;
  }
}

}  // namespace tre::flight::detail
