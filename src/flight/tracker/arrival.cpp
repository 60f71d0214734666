// The landing side of the phase machine: touchdown and its figures, bounces, touch and go,
// diversion, the landing roll, IN and deboarding.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "airports/airports.hpp"
#include "flight/tracker/rules.hpp"

namespace tre::flight::detail {

namespace {

// What every touchdown records, measured or not: the mark, the landing, the clocks and holds of
// the landing roll, the phase, ON and the diversion.
void land(Tracker& t, Events& ev, double clock, Mark on, Landing landing,
          const std::string& on_message, EventData on_data) {
  const std::int64_t at_ms = from_mark_ms(on.at_ms);
  const std::optional<std::string> airport = landing.airport;
  t.oooi.on = on;
  t.landing = std::move(landing);
  t.td_clock = clock;
  t.g_window_until = clock + 2.0;
  t.flags.pending_touchdown = t.landing->observed;
  t.flags.lifted_after_td = false;
  clear_hold(t, HoldSlot::Airborne);
  clear_hold(t, HoldSlot::Vacated);
  clear_hold(t, HoldSlot::In);

  t.phase = FlightPhase::Landing;
  log_flight_event(t, ev, EventCode::On, at_ms, on_message, std::move(on_data));

  const std::string actual = airport.value_or(t.plan.arr_icao);
  t.diverted = actual != t.plan.arr_icao;
  t.actual_arr_icao = actual;
  if (t.diverted) {
    const bool alternate = t.plan.alt_icao && *t.plan.alt_icao == actual;
    log_flight_event(t, ev, EventCode::Diversion, at_ms,
                     (alternate ? "Diverted to alternate " : "Diverted to ") + actual,
                     {{"actual", actual}, {"planned", t.plan.arr_icao}});
  }
}

std::optional<std::string> airport_near(const SimState& s) {
  if (auto nearest = airports::nearest_airport(s.lat, s.lon); nearest && nearest->second < 10.0) {
    return std::string(nearest->first.icao);
  }
  return std::nullopt;
}

}  // namespace

void touchdown(Tracker& t, Events& ev, const SimState& s, double clock) {
  // Interpolate between the last airborne sample and this one: the share of the interval that the
  // last descent rate needs to cover the height lost. The rate is per simulated second and the
  // samples' clock counts real ones, so the interval is taken in simulated seconds: under time
  // compression the aircraft sinks that many times farther per second of the samples' clock. A
  // pause in between is no simulated time at all, and is left out.
  double rate = s.vs_fpm;
  double pitch = s.pitch_deg;
  std::int64_t at_ms = s.at_ms;
  if (const auto& a = t.last_airborne) {
    const double between_s = std::max(s.t - a->t, 0.0);
    const double ran_s =
        std::isfinite(t.paused_s) ? std::clamp(between_s - t.paused_s, 0.0, between_s) : between_s;
    const double dt = ran_s * sim_rate_of(s);
    const double sink_fps = -a->vs_fpm / 60.0;
    double f = 0.0;
    if (dt > 0 && sink_fps > 0.1) {
      f = std::min(1.0, std::fmax(a->agl_ft - s.agl_ft, 0.0) / sink_fps / dt);
    }
    if (std::isnan(f)) f = 0.0;
    rate = a->vs_fpm + (s.vs_fpm - a->vs_fpm) * f;
    pitch = a->pitch_deg + (s.pitch_deg - a->pitch_deg) * f;
    // Signed difference, saturated, so a clock set back between the two samples cannot wrap; the
    // result lies between the two times.
    // The touchdown lies that share of the time the simulator ran after the last airborne
    // sample, so a pause after it moves it no later.
    const double ran_share = between_s > 0 ? ran_s / between_s : 1.0;
    const std::int64_t diff = sub_saturating(s.at_ms, a->at_ms);
    const std::int64_t offset = std::clamp(round_i64(static_cast<double>(diff) * f * ran_share),
                                           std::min<std::int64_t>(diff, 0),
                                           std::max<std::int64_t>(diff, 0));
    at_ms = a->at_ms + offset;
  }
  land(t, ev, clock, mark_of(at_ms, s),
       Landing{rate, s.g_force, pitch, to_mark_ms(at_ms), 0, airport_near(s)},
       fmt::format("ON, {} fpm", whole_text(rate)),
       {{"fuelKg", round_to(s.fuel_kg, 0)}, {"rateFpm", round_to(rate, 0)}});
}

void unobserved_touchdown(Tracker& t, Events& ev, const SimState& s, double clock) {
  // The wheels touched somewhere between the last sample seen in the air and this one; the ON
  // mark takes the last sample seen in the air, so the air time never counts minutes nobody saw
  // (the client may have been stopped for hours at the gate). Its airport is where the aircraft
  // is now.
  const SimState& seen = t.last_airborne ? *t.last_airborne : s;
  Landing landing;
  landing.at_ms = to_mark_ms(seen.at_ms);
  landing.airport = airport_near(s);
  landing.observed = false;
  land(t, ev, clock, mark_of(seen.at_ms, seen), std::move(landing), "ON, landing not observed",
       {{"fuelKg", round_to(seen.fuel_kg, 0)}});
}

void record_touchdown(Tracker& t, Events& ev) {
  t.flags.pending_touchdown = false;
  if (!t.landing || !t.landing->observed) return;
  const Landing& l = *t.landing;
  const std::int64_t at = from_mark_ms(l.at_ms);
  const double rate = round_to(l.rate_fpm, 0);
  const double g = round_to(l.g, 2);
  const double pitch = round_to(l.pitch_deg, 1);
  log_flight_event(t, ev, EventCode::Touchdown, at,
                   fmt::format("Touchdown {} fpm, {} G, pitch {}\u00b0", whole_text(l.rate_fpm),
                               fixed_text(l.g, 2), fixed_text(l.pitch_deg, 1)),
                   {{"g", g}, {"pitchDeg", pitch}, {"rateFpm", rate}});
  if (std::abs(l.rate_fpm) > 600.0 || l.g > 2.0) {
    log_flight_event(t, ev, EventCode::HardLanding, at,
                     fmt::format("Hard landing, {} fpm, {} G", whole_text(l.rate_fpm),
                                 fixed_text(l.g, 2)),
                     {{"g", g}, {"rateFpm", rate}});
  }
  if (l.pitch_deg > 11.0) {
    log_flight_event(t, ev, EventCode::Tailstrike, at,
                     fmt::format("Tailstrike risk, pitch {}\u00b0 at touchdown",
                                 fixed_text(l.pitch_deg, 1)),
                     {{"pitchDeg", pitch}});
  }
}

void landing_phase(Tracker& t, Events& ev, bool last_on_ground, const SimState& s, double clock) {
  if (t.flags.pending_touchdown) {
    // The landing g is the highest over 2 s of tracker clock; the sample at the window's end
    // still counts.
    if (clock <= t.g_window_until + 0.000000001 && t.landing) {
      t.landing->g = std::fmax(t.landing->g, s.g_force);
    }
    if (clock >= t.g_window_until) record_touchdown(t, ev);
  }

  if (!s.on_ground) {
    const bool airborne_long = hold(t, HoldSlot::Airborne, true, clock, s.at_ms, 10.0, true);
    if (last_on_ground && !t.flags.lifted_after_td) {
      t.flags.lifted_after_td = true;
      if (clock - t.td_clock <= 10.0) {
        if (t.landing) t.landing->bounces += 1;
        log_flight_event(t, ev, EventCode::Bounce, s.at_ms, "Bounced on landing");
      }
    }
    if (airborne_long || s.agl_ft > 150.0) {
      if (t.flags.pending_touchdown) record_touchdown(t, ev);
      t.oooi.on.reset();
      t.landing.reset();
      t.actual_arr_icao.reset();
      t.diverted = false;
      t.approach_min_agl = s.agl_ft;
      start_go_around(t, ev, s.at_ms, "Touch and go", 0.0, clock);
    }
    return;
  }

  if (!last_on_ground) {
    t.flags.lifted_after_td = false;
    clear_hold(t, HoldSlot::Airborne);
  }
  if (hold(t, HoldSlot::Vacated, s.gs_kt < 30.0, clock, s.at_ms, 3.0)) {
    t.phase = FlightPhase::TaxiIn;
    log_flight_event(t, ev, EventCode::RunwayVacated, s.at_ms, "Landing roll complete");
  }
  detect_on_block(t, ev, s, clock);
}

void detect_on_block(Tracker& t, Events& ev, const SimState& s, double clock) {
  // Parked: brake set, or brake released with the transponder off (some aircraft park on chocks).
  const bool parked = s.on_ground && s.gs_kt < 1.0 && s.engines_running == 0 &&
                      (s.parking_brake || !s.transponder_on);
  const double length = s.parking_brake ? (s.engine_count == 0 ? 10.0 : 1.0) : 20.0;
  if (!hold(t, HoldSlot::In, parked, clock, s.at_ms, length)) return;
  if (t.flags.pending_touchdown) record_touchdown(t, ev);
  const std::int64_t start = hold_start_ms(t, HoldSlot::In);
  t.oooi.in = mark_of(start, s);
  t.phase = t.diverted ? FlightPhase::Diverted : FlightPhase::OnBlock;
  log_flight_event(t, ev, EventCode::In, start,
                   fmt::format("IN, fuel {} kg", whole_text(s.fuel_kg)),
                   {{"fuelKg", round_to(s.fuel_kg, 0)}});
}

void on_block_phase(Tracker& t, const SimState& s, double clock) {
  const bool doors_open_at_rest = s.doors_open.value_or(false) && s.gs_kt < 1.0;
  if (hold(t, HoldSlot::Deboard, doors_open_at_rest, clock, s.at_ms, 3.0)) {
    t.phase = FlightPhase::Deboarding;
  }
}

}  // namespace tre::flight::detail
