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

// Whether this sample follows the previous one closely enough for what happened between them to
// count as seen. Across a restart of the client the samples' own clock starts again, so its
// interval means nothing: it goes back (it may even look short; the wall clock tells a long stop
// apart too). Ten seconds lets a link that stalls for a few seconds still measure its touchdown;
// two samples of one instant (a republished value) are no gap.
bool seen_since(const SimState& prev, const SimState& s) {
  constexpr double kLongestSeenGapS = 10.0;
  const double dt = s.t - prev.t;
  const std::int64_t wall_ms = sub_saturating(s.at_ms, prev.at_ms);
  return dt >= 0 && dt <= kLongestSeenGapS &&
         wall_ms <= static_cast<std::int64_t>(kLongestSeenGapS * 1000);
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

std::vector<FlightEvent> track_sample(Tracker& t, const SimState& s) {
  std::vector<FlightEvent> ev;
  if (!t.last) {
    prime(t, s);
    return ev;
  }
  const SimState prev = *t.last;
  bool repositioned = false;

  if (s.crashed && !t.flags.crashed) {
    log_flight_event(t, ev, EventCode::Crash, s.at_ms, "Aircraft crashed");
  }
  t.flags.crashed = s.crashed;

  if (s.paused) {
    if (!t.flags.paused) {
      t.flags.paused = true;
      t.pause_anchor = prev;
      log_flight_event(t, ev, EventCode::Paused, s.at_ms, "Simulator paused");
    }
    // The time keeps moving so that the first sample after the pause measures a short interval;
    // the rest of "last" stays the sample from before the pause.
    t.last->t = s.t;
    t.last->at_ms = s.at_ms;
    return ev;
  }

  if (t.flags.paused) {
    t.flags.paused = false;
    log_flight_event(t, ev, EventCode::Resumed, s.at_ms, "Simulator resumed");
    std::optional<SimState> anchor = std::move(t.pause_anchor);
    t.pause_anchor.reset();
    if (anchor) {
      const double moved = step_nm(*anchor, s);
      if (moved > 1.0) {
        log_reposition(t, ev, s, moved, "Aircraft moved while paused,");
        repositioned = true;
      }
    }
  }

  // Tracker clock: at most 5 s per sample, times the simulation rate; a step back (a restart of
  // the client) or a time that is not a number counts as no time.
  const double dt = s.t - prev.t;
  const double rate = (s.sim_rate > 0 && std::isfinite(s.sim_rate)) ? s.sim_rate : 1.0;
  const double dclock = std::isfinite(dt) ? std::clamp(dt, 0.0, 5.0) * rate : 0.0;
  t.clock += dclock;
  const double clock = t.clock;

  const double d = step_nm(prev, s);

  if (!repositioned && s.t > prev.t && d > 0.5) {
    const double implied = d / dt * 3600.0;
    const double limit =
        std::max(rate, 1.0) * std::fmax(std::fmax(prev.gs_kt, s.gs_kt), 30.0) * 1.5;
    if (implied > limit) {
      log_reposition(t, ev, s, d, "Position jumped", {{"impliedKt", round_to(implied, 0)}});
      repositioned = true;
    }
  }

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
    repositioned = true;
  } else if (t.flags.slew) {
    std::optional<std::string> began_at = std::move(t.slew_at);
    t.slew_at.reset();
    if (began_at && ground_airport(t, s) != began_at) {
      log_flight_event(t, ev, EventCode::Slew, s.at_ms,
                       fmt::format("Slew mode used to leave {}", *began_at));
    }
    t.flags.slew = false;
  }

  const bool off_rate = std::abs(s.sim_rate - 1.0) > 0.05;
  if (off_rate && !t.flags.rate) {
    log_flight_event(t, ev, EventCode::SimRate, s.at_ms,
                     fmt::format("Simulation rate set to {}x", rate_text(s.sim_rate)),
                     {{"rate", s.sim_rate}});
  }
  t.flags.rate = off_rate;

  if (repositioned) {
    t.last_airborne.reset();
  } else if (!s.on_ground && !prev.on_ground && std::isfinite(d)) {
    t.distance_nm = std::isfinite(t.distance_nm) ? t.distance_nm + d : d;
  }

  // One odd vertical speed must not stay in the filter for good.
  if (std::isfinite(s.vs_fpm)) {
    if (std::isfinite(t.vs_smooth)) {
      t.vs_smooth += (s.vs_fpm - t.vs_smooth) * (1.0 - std::exp(-dclock / 8.0));
    } else {
      t.vs_smooth = s.vs_fpm;
    }
  }

  if (s.on_ground) {
    // Back on the ground across a gap in the samples (the client was stopped, or the link was
    // down, on final): the landing was not seen, so it is recorded without figures, and before
    // the detectors, so that what changed meanwhile (beacon, engines, doors) is logged after ON
    // and in the landing phase rather than in the approach.
    if (touchdown_phase(t.phase) && !seen_since(prev, s)) unobserved_touchdown(t, ev, s, clock);
    detect_systems(t, ev, prev, s, clock);
    detect_limits(t, ev, s, clock);
    bool backwards = false;
    if (s.gs_kt > 0.3 && !repositioned && d * 1852.0 > 0.2) {
      const double track = bearing_deg(prev.lat, prev.lon, s.lat, s.lon);
      double diff = std::fmod(track - s.heading_true, 360.0);
      if (diff < 0) diff += 360.0;
      if (diff > 180.0) diff = 360.0 - diff;
      backwards = diff > 120.0;
    }
    advance_phase(t, ev, prev.on_ground, s, clock, backwards, repositioned);
  } else {
    // fmax, not std::max: a pressure altitude that is not a number leaves the highest one as it
    // is, and a highest one that is not a number (primed from such a sample) takes the next.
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

  t.last = s;
  t.last->paused = false;
  return ev;
}

}  // namespace tre::flight
