#include "flight/tracker/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/time.hpp"
#include "airports/airports.hpp"
#include "flight/tracker/rules.hpp"

namespace tre::flight {

using sim::SimState;
using namespace detail;

namespace {

// Initial great-circle bearing from the first position to the second, degrees 0 to 360.
double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 0.017453292519943295;
  const double p1 = lat1 * kRad, p2 = lat2 * kRad, dl = (lon2 - lon1) * kRad;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return std::fmod(std::atan2(y, x) * 57.29577951308232 + 360.0, 360.0);
}

// The distance flown between two sample positions, or NaN when either is not a number: such a step
// is unknown, not a jump (great_circle_nm puts a broken position half the globe away, which keeps it
// from ever looking near an airport but would read here as a 10,800 NM jump). A NaN distance fails
// the jump and reposition tests, the backwards test and the distance count alike.
double step_nm(const SimState& from, const SimState& to) {
  if (!(std::isfinite(from.lat) && std::isfinite(from.lon) && std::isfinite(to.lat) &&
        std::isfinite(to.lon))) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return airports::great_circle_nm(from.lat, from.lon, to.lat, to.lon);
}

// "4" for a whole rate, else the shortest decimal form ("1.06", "0.25").
std::string rate_text(double rate) {
  const double r = round_to(rate, 2);
  if (std::isfinite(r) && r == std::trunc(r) && std::abs(r) < 9e15) {
    return fmt::format("{}", static_cast<std::int64_t>(r));
  }
  return fmt::format("{}", r);
}

// Whether two samples of one run of the client follow each other closely enough for what happened
// between them to count as seen. Ten seconds lets a link that stalls for a few seconds still
// measure its touchdown; two samples of one instant (a republished value) are no gap. The wall
// clock must agree too, for a sample clock that went wrong.
bool close_in_time(const SimState& prev, const SimState& s) {
  constexpr double kLongestSeenGapS = 10.0;
  const double dt = s.t - prev.t;
  const std::int64_t wall_ms = sub_saturating(s.at_ms, prev.at_ms);
  return dt >= 0 && dt <= kLongestSeenGapS &&
         wall_ms <= static_cast<std::int64_t>(kLongestSeenGapS * 1000);
}

// Whether what happened since the previous sample was seen, judged before the step changes the
// flags. Never across a restart of the client. A pause is no gap: the simulator stood still for
// as long as it said it was paused, however few samples its link sent meanwhile (the MSFS link
// sends one when the pause begins and nothing more until it ends). That holds only when a paused
// sample followed the last running one closely and carried the time forward past the pause's
// anchor; a silence before the pause is still a gap.
bool seen_since(const Tracker& t, const SimState& prev, const SimState& s) {
  if (t.after_restart) return false;
  if (t.flags.paused && t.pause_anchor && prev.t > t.pause_anchor->t) return true;
  if (!close_in_time(prev, s)) return false;
  // A few seconds of our own program's stall at a high simulation rate hide minutes of flight: a
  // link that sends several samples a second while the aircraft flies went quiet for many of its
  // intervals, and more than ten seconds of simulated time passed. A link that samples once a
  // second at 16x is no silence, nor is one that sends less often once the aircraft stands still.
  constexpr double kLongestSeenFlightS = 10.0;
  const double dt = s.t - prev.t;
  const bool quiet = t.interval.s > 0 && dt > 3 * t.interval.s && !(prev.on_ground && s.on_ground);
  return !(quiet && dt * std::max(sim_rate_of(prev), sim_rate_of(s)) > kLongestSeenFlightS);
}

void prime(Tracker& t, const SimState& s) {
  t.last = s;
  t.stable_flaps = s.flaps;
  t.vs_smooth = s.vs_fpm;
  t.flags.paused = s.paused;
  if (s.paused) t.pause_anchor = s;
  t.flags.crashed = s.crashed;
  t.flags.slew = s.slew;
  if (!s.on_ground) {
    t.max_alt_ft = s.press_alt_ft;
    t.last_airborne = s;
  }
}

}  // namespace

namespace detail {

std::string whole_text(double value) { return fmt::format("{}", round_i64(value)); }

std::string fixed_text(double value, int decimals) {
  // NaN shows as 0 like a whole figure; adding 0.0 turns a rounded -0.0 into 0.0 ("0.00").
  const double rounded = std::isnan(value) ? 0.0 : round_to(value, decimals) + 0.0;
  return fmt::format("{:.{}f}", rounded, decimals);
}

}  // namespace detail

void log_flight_event(Tracker& tracker, std::vector<FlightEvent>& events, EventCode code,
                      std::int64_t at_ms, std::string_view message, EventData data) {
  FlightEvent e;
  e.at = format_rfc3339_ms(at_ms);
  e.code = code;
  e.phase = tracker.phase;
  e.message = cut_to_chars(message, kMaxMessageChars);
  if (!data.empty()) e.data = std::move(data);
  tracker.log.push_back(e);
  events.push_back(std::move(e));
}

std::optional<std::string> ground_airport(const Tracker& tracker, const SimState& sample) {
  if (!sample.on_ground) return std::nullopt;
  const std::string* candidate = nullptr;
  if (!tracker.oooi.off) {
    candidate = &tracker.plan.dep_icao;
  } else if (tracker.oooi.on) {
    candidate = tracker.actual_arr_icao ? &*tracker.actual_arr_icao : &tracker.plan.arr_icao;
  }
  if (candidate == nullptr) return std::nullopt;
  auto airport = airports::find_airport(*candidate);
  if (!airport) return std::nullopt;
  if (!(airports::great_circle_nm(sample.lat, sample.lon, airport->lat, airport->lon) <= 3.0)) {
    return std::nullopt;
  }
  return *candidate;
}

void log_reposition(Tracker& tracker, std::vector<FlightEvent>& events, const SimState& sample,
                    double distance_nm, std::string_view reason, EventData extra) {
  extra["distanceNm"] = round_to(distance_nm, 0);
  if (auto icao = ground_airport(tracker, sample)) {
    log_flight_event(tracker, events, EventCode::SimReset, sample.at_ms,
                     fmt::format("Simulator reset on the ground at {}, {} nm", *icao,
                                 whole_text(distance_nm)),
                     std::move(extra));
  } else {
    log_flight_event(tracker, events, EventCode::Teleport, sample.at_ms,
                     fmt::format("{} {} nm", reason, whole_text(distance_nm)), std::move(extra));
  }
}

namespace {

void watch_crash(Tracker& t, Events& ev, const SimState& s) {
  if (s.crashed && !t.flags.crashed) {
    log_flight_event(t, ev, EventCode::Crash, s.at_ms, "Aircraft crashed");
  }
  t.flags.crashed = s.crashed;
}

// A paused sample: nothing but the pause itself is evaluated.
void hold_pause(Tracker& t, Events& ev, const SimState& prev, const SimState& s) {
  // Whether this sample follows the previous one closely, in the same run of the client.
  const bool follows = !t.after_restart && close_in_time(prev, s);
  // From the first paused sample on the simulator stood still: the time since the one before is
  // paused time, which no interval of flight counts.
  if (follows && t.flags.paused) t.paused_s += std::max(s.t - prev.t, 0.0);
  if (!t.flags.paused) {
    t.flags.paused = true;
    // Where the aircraft stood when the pause began: the previous sample when it was just taken;
    // after a silence or a restart the aircraft may have flown on since, and this sample is where
    // it stands.
    t.pause_anchor = follows ? prev : s;
    log_flight_event(t, ev, EventCode::Paused, s.at_ms, "Simulator paused");
  }
  // The time moves on, so that the first sample after the pause measures a short interval and the
  // pause is no gap in what was seen; the rest of "last" stays the sample from before the pause.
  // After a silence, or across a restart, the time stays where it was, so that the gap still
  // shows when the pause ends.
  if (follows) {
    t.last->t = s.t;
    t.last->at_ms = s.at_ms;
  }
}

// The first sample that runs again after a pause; true when the aircraft was moved meanwhile.
bool end_pause(Tracker& t, Events& ev, const SimState& s) {
  if (!t.flags.paused) return false;
  t.flags.paused = false;
  log_flight_event(t, ev, EventCode::Resumed, s.at_ms, "Simulator resumed");
  std::optional<SimState> anchor = std::move(t.pause_anchor);
  t.pause_anchor.reset();
  if (!anchor) return false;
  const double moved = step_nm(*anchor, s);
  if (!(moved > 1.0)) return false;
  log_reposition(t, ev, s, moved, "Aircraft moved while paused,");
  return true;
}

// Tracker clock: at most 5 s per sample, times the simulation rate. A step back, a time that is
// not a number, or an interval across a restart of the client counts as no time, and so does the
// interval that ends a pause: the simulator stood paused until it ran again, and the MSFS link
// says nothing between the pause's first sample and the end of the pause. Gives the advance.
double advance_clock(Tracker& t, const SimState& prev, const SimState& s, bool resumed) {
  const double dt = t.after_restart || resumed ? 0.0 : s.t - prev.t;
  const double dclock = std::isfinite(dt) ? std::clamp(dt, 0.0, 5.0) * sim_rate_of(s) : 0.0;
  t.clock += dclock;
  return dclock;
}

// A position jump: farther than the aircraft could have flown since the previous sample. Only
// within one run of the client: a new run's sample clock may read just past the stored sample's
// (each run counts from its own start), and the minutes between the two runs would then look like
// nanoseconds.
//
// A sample's time is when the link built it, not when the simulator flew it: samples that reach a
// busy client in a burst are built milliseconds apart though the simulator flew a second or more
// between them, which at a high simulation rate is a mile on the takeoff roll. An interval under a
// second is therefore judged as a second; at normal rates that changes nothing, since half a mile
// in a second is already far past any limit below 1800 kt.
bool detect_jump(Tracker& t, Events& ev, const SimState& prev, const SimState& s, double d) {
  if (t.after_restart || !(s.t > prev.t) || !(d > 0.5)) return false;
  const double implied = d / std::max(s.t - prev.t, 1.0) * 3600.0;
  const double limit =
      std::max(sim_rate_of(s), 1.0) * std::fmax(std::fmax(prev.gs_kt, s.gs_kt), 30.0) * 1.5;
  if (!(implied > limit)) return false;
  log_reposition(t, ev, s, d, "Position jumped", {{"impliedKt", round_to(implied, 0)}});
  return true;
}

// Slew mode; true while it is on (every slewing sample is a reposition).
bool watch_slew(Tracker& t, Events& ev, const SimState& s) {
  if (s.slew) {
    if (!t.flags.slew) {
      t.slew_at = ground_airport(t, s);
      if (!t.slew_at) {
        log_flight_event(t, ev, EventCode::Slew, s.at_ms, "Slew mode used");
      } else {
        log_flight_event(t, ev, EventCode::GroundReposition, s.at_ms,
                         fmt::format("Repositioned on the ground at {}", *t.slew_at));
      }
    }
    t.flags.slew = true;
    return true;
  }
  if (t.flags.slew) {
    std::optional<std::string> began_at = std::move(t.slew_at);
    t.slew_at.reset();
    if (began_at && ground_airport(t, s) != began_at) {
      log_flight_event(t, ev, EventCode::Slew, s.at_ms,
                       fmt::format("Slew mode used to leave {}", *began_at));
    }
    t.flags.slew = false;
  }
  return false;
}

// One SIM_RATE per excursion away from normal speed.
void watch_sim_rate(Tracker& t, Events& ev, const SimState& s) {
  const bool off_rate = std::abs(s.sim_rate - 1.0) > 0.05;
  if (off_rate && !t.flags.rate) {
    log_flight_event(t, ev, EventCode::SimRate, s.at_ms,
                     fmt::format("Simulation rate set to {}x", rate_text(s.sim_rate)),
                     {{"rate", s.sim_rate}});
  }
  t.flags.rate = off_rate;
}

// Distance counts between two airborne samples only, never across a reposition.
void count_distance(Tracker& t, const SimState& prev, const SimState& s, double d,
                    bool repositioned) {
  if (repositioned) {
    t.last_airborne.reset();
  } else if (!s.on_ground && !prev.on_ground && std::isfinite(d)) {
    t.distance_nm = std::isfinite(t.distance_nm) ? t.distance_nm + d : d;
  }
}

// A first-order filter with an 8 s time constant on the tracker clock. One odd vertical speed must
// not stay in the filter for good.
void smooth_vertical_speed(Tracker& t, const SimState& s, double dclock) {
  if (!std::isfinite(s.vs_fpm)) return;
  if (std::isfinite(t.vs_smooth)) {
    t.vs_smooth += (s.vs_fpm - t.vs_smooth) * (1.0 - std::exp(-dclock / 8.0));
  } else {
    t.vs_smooth = s.vs_fpm;
  }
}

// Moving on the ground against the heading (a pushback), from the track since the previous
// sample; a crawl or a step shorter than 0.2 m tells nothing.
bool moving_backwards(const SimState& prev, const SimState& s, double d) {
  if (!(s.gs_kt > 0.3 && d * 1852.0 > 0.2)) return false;
  const double track = bearing_deg(prev.lat, prev.lon, s.lat, s.lon);
  double diff = std::fmod(track - s.heading_true, 360.0);
  if (diff < 0) diff += 360.0;
  if (diff > 180.0) diff = 360.0 - diff;
  return diff > 120.0;
}

void ground_step(Tracker& t, Events& ev, const SimState& prev, const SimState& s, double clock,
                 double d, bool repositioned, bool seen) {
  // Back on the ground across a gap in the samples (the client was stopped, or the link was down,
  // on final): the landing was not seen, so it is recorded without figures, and before the
  // detectors, so that what changed meanwhile (beacon, engines, doors) is logged after ON and in
  // the landing phase rather than in the approach.
  if (touchdown_phase(t.phase) && !seen) unobserved_touchdown(t, ev, s, clock);
  detect_systems(t, ev, prev, s, clock);
  detect_limits(t, ev, s, clock);
  const bool backwards = !repositioned && moving_backwards(prev, s, d);
  advance_phase(t, ev, prev.on_ground, s, clock, backwards, repositioned);
}

// Whether the climb may have topped out unseen, from this airborne sample and the highest altitude
// before it: that altitude reached at the edge of a gap in the samples (the client stopped, the
// link silent) may be where the climb went on, levelled off and turned into the descent unseen. A
// climb watched above it clears the doubt. Only until the cruise or the descent began.
void watch_climb_top(Tracker& t, const SimState& prev, const SimState& s, bool seen) {
  const double highest = t.max_alt_ft;
  if (seen) {
    if (s.press_alt_ft > highest) t.flags.top_unseen = false;
    return;
  }
  if (t.phase > FlightPhase::Climb) return;
  const bool before_gap = !prev.on_ground && prev.press_alt_ft >= highest;
  if (before_gap || s.press_alt_ft >= highest) t.flags.top_unseen = true;
}

void air_step(Tracker& t, Events& ev, const SimState& prev, const SimState& s, double clock,
              bool repositioned, bool seen) {
  watch_climb_top(t, prev, s, seen);
  // fmax, not std::max: a pressure altitude that is not a number leaves the highest one as it is,
  // and a highest one that is not a number (primed from such a sample) takes the next.
  t.max_alt_ft = std::fmax(t.max_alt_ft, s.press_alt_ft);
  detect_systems(t, ev, prev, s, clock);
  detect_limits(t, ev, s, clock);
  advance_phase(t, ev, prev.on_ground, s, clock, false, repositioned);
  if (repositioned) {
    t.last_airborne.reset();
  } else {
    t.last_airborne = s;
  }
}

}  // namespace

std::vector<FlightEvent> track_sample(Tracker& t, const SimState& s) {
  std::vector<FlightEvent> ev;
  if (!t.last) {
    prime(t, s);
    return ev;
  }
  const SimState prev = *t.last;

  watch_crash(t, ev, s);
  if (s.paused) {
    hold_pause(t, ev, prev, s);
    return ev;
  }
  const bool seen = seen_since(t, prev, s);
  const bool resumed = t.flags.paused;
  // The pause lasted until this sample; across a restart nothing is compared.
  if (resumed && !t.after_restart && s.t > prev.t) t.paused_s += s.t - prev.t;
  bool repositioned = end_pause(t, ev, s);
  const double dclock = advance_clock(t, prev, s, resumed);
  const double clock = t.clock;
  const double d = step_nm(prev, s);
  if (!repositioned) repositioned = detect_jump(t, ev, prev, s, d);
  if (watch_slew(t, ev, s)) repositioned = true;
  watch_sim_rate(t, ev, s);
  count_distance(t, prev, s, d, repositioned);
  smooth_vertical_speed(t, s, dclock);
  if (s.on_ground) {
    ground_step(t, ev, prev, s, clock, d, repositioned, seen);
  } else {
    air_step(t, ev, prev, s, clock, repositioned, seen);
  }

  t.interval.s = !t.after_restart && !resumed && s.t > prev.t ? s.t - prev.t : 0;
  t.last = s;
  t.last->paused = false;
  t.after_restart = false;
  t.paused_s = 0;
  return ev;
}

}  // namespace tre::flight
