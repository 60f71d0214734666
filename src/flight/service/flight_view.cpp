/*
 * Turns the active flight into the page's flat view and its JSON, and reads RFC 3339 times.
 * build_flight_view runs inside the service's flight lock and counts this flight's outbox rows.
 * flight_view_of then copies the tracker's marks, landing and weights, derives the block and air
 * minutes, fuel used, delay and score, and keeps only the newest log events. flight_view_to_json
 * writes each field under its own key, with absent values as null. parse_rfc3339_ms lets the
 * scheduled departure text be compared with the out mark's Unix milliseconds.
 */
#include "flight/service/flight_view.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

#include "core/numeric.hpp"
#include "core/time.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/tracker/events_json.hpp"
#include "flight/tracker/score.hpp"

namespace tre::flight {

using json::Json;

namespace {

// A missing mark gives a view with both fields none, which the JSON writes as two nulls.
MarkView mark_view(const std::optional<Mark>& mark) {
  if (!mark) return {};
  return {format_rfc3339_ms(static_cast<std::int64_t>(mark->at_ms)), round_i64(mark->fuel_kg)};
}

std::optional<std::int64_t> rounded(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return round_i64(*value);
}

// (later - earlier) in minutes, divided as floating point before rounding.
std::int64_t minutes_between(std::int64_t later_ms, std::int64_t earlier_ms) {
  // Integer division would turn 90000 ms into 1 minute; here 1.5 rounds to 2. An earlier later_ms
  // gives a negative count: -90000 ms gives -2.
  return round_i64((static_cast<double>(later_ms) - static_cast<double>(earlier_ms)) / 60000.0);
}

LiveView live_view(const sim::SimState& s) {
  LiveView v;
  v.altitude_ft = round_i64(s.ind_alt_ft);
  // Pressure altitude 35040 ft gives 350.4, shown as level 350.
  v.flight_level = round_i64(s.press_alt_ft / 100.0);
  v.gs_kt = round_i64(s.gs_kt);
  v.ias_kt = round_i64(s.ias_kt);
  v.vs_fpm = round_i64(s.vs_fpm);
  v.fuel_kg = round_i64(s.fuel_kg);
  v.heading = heading_0_359(s.heading_true);
  v.on_ground = s.on_ground;
  v.paused = s.paused;
  return v;
}

Json mark_view_to_json(const MarkView& m) {
  Json o = Json::object();
  o["at"] = json::or_null(m.at);
  o["fuelKg"] = json::or_null(m.fuel_kg);
  return o;
}

Json live_view_to_json(const std::optional<LiveView>& live) {
  if (!live) return nullptr;
  Json o = Json::object();
  o["altitudeFt"] = live->altitude_ft;
  o["flightLevel"] = live->flight_level;
  o["gsKt"] = live->gs_kt;
  o["iasKt"] = live->ias_kt;
  o["vsFpm"] = live->vs_fpm;
  o["fuelKg"] = live->fuel_kg;
  o["heading"] = live->heading;
  o["onGround"] = live->on_ground;
  o["paused"] = live->paused;
  return o;
}

// null also for a number that is not finite.
Json optional_float(const std::optional<double>& value) {
  // Landing g and pitch are doubles; NaN or infinity has no JSON number form, so they are written
  // as null.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// ---- RFC 3339 ----

bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  // Checking the length first keeps every text[i] below inside the text. On failure `out` may hold
  // a partial value, and callers then discard it.
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
  // YYYY-MM-DD?hh:mm:ss[.f+](Z|±hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Once the first four digits pass, the size test guarantees at least 19 characters, so indexing
  // positions 4 through 18 directly is in range.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day)) {
    return std::nullopt;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The fraction is cut, not rounded: the weights go 100, 10, 1 and then 0, so ".1239" gives
    // 100+20+3+0 = 123 ms.
    int scale = 100;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) {
      millis += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;  // an offset is required
  std::int64_t offset_min = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh = 0, om = 0;
    // The at+3 test makes sure the ':' position exists; digits() checks the other positions. "+02"
    // with nothing after it is refused.
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses dates such as February 30, and a leap second (second 60) is refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Days are counted from 1970-01-01 and are negative before it. "1970-01-02T00:00:00.5Z" gives 1
  // day, 86400 s, 86400500 ms.
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return seconds * 1000 + millis;
}

FlightView flight_view_of(const ActiveFlight& f, std::int64_t queued) {
  const Tracker& t = f.tracker;
  FlightView v;
  v.ctx = f.ctx;
  v.phase = t.phase;
  v.phase_label = std::string(phase_label(t.phase));
  v.out = mark_view(t.oooi.out);
  v.off = mark_view(t.oooi.off);
  v.on = mark_view(t.oooi.on);
  v.in = mark_view(t.oooi.in);
  if (f.last_sample) v.live = live_view(*f.last_sample);

  v.distance_nm = round_i64(t.distance_nm);
  if (t.cruise_alt_ft) v.cruise_level = round_i64(*t.cruise_alt_ft / 100.0);
  // Bounces are shown whenever a landing record exists; rate, g and pitch are shown only once the
  // touchdown was observed.
  if (t.landing) {
    if (t.landing->observed) {
      v.landing_rate_fpm = round_i64(t.landing->rate_fpm);
      v.landing_g = round_places_half_away_from_zero(t.landing->g, 2);
      v.touchdown_pitch = round_places_half_away_from_zero(t.landing->pitch_deg, 1);
    }
    v.bounces = t.landing->bounces;
  }
  v.actual_arr_icao = t.actual_arr_icao;
  v.diverted = t.diverted;
  v.zfw_kg = rounded(t.zfw_kg);
  // Takeoff weight comes from the off mark and landing weight from the on mark; each stays none
  // until its mark exists.
  if (t.oooi.off) v.tow_kg = round_i64(t.oooi.off->weight_kg);
  if (t.oooi.on) v.ldw_kg = round_i64(t.oooi.on->weight_kg);

  const auto& m = t.oooi;
  if (m.out && m.in) {
    v.block_minutes = minutes_between(static_cast<std::int64_t>(m.in->at_ms),
                                      static_cast<std::int64_t>(m.out->at_ms));
    // Fuel used is floored at 0, so more fuel at in than at out (for example after refuelling)
    // shows 0, not a negative figure.
    v.fuel_used_kg = round_i64(std::max(m.out->fuel_kg - m.in->fuel_kg, 0.0));
  }
  if (m.off && m.on) {
    v.air_minutes = minutes_between(static_cast<std::int64_t>(m.on->at_ms),
                                    static_cast<std::int64_t>(m.off->at_ms));
  }
  // The delay is shown only when both the out mark and a parseable scheduled time exist; it is
  // positive for a late out.
  if (m.out && f.ctx.sched_out) {
    if (auto sched = parse_rfc3339_ms(*f.ctx.sched_out)) {
      v.delay_minutes = minutes_between(static_cast<std::int64_t>(m.out->at_ms), *sched);
    }
  }
  v.score = flight_score(t, f.ctx.planned_fuel_kg);

  // With 200 log entries, first = 50 and entries 50..199 are kept. With 150 or fewer, all are
  // kept.
  const std::size_t first = t.log.size() > kViewEvents ? t.log.size() - kViewEvents : 0;
  v.events.assign(t.log.begin() + static_cast<std::ptrdiff_t>(first), t.log.end());
  v.inbox = f.inbox;
  v.queued = queued;
  if (f.last_report_ok_ms) v.last_report_ok_at = format_rfc3339_ms(*f.last_report_ok_ms);
  v.last_error = f.last_error;
  v.can_file = m.out && m.off && m.on && m.in;
  v.filing = f.filing.has_value();
  v.filing_error = f.filing_error;
  return v;
}

std::optional<FlightView> build_flight_view(FlightService& service) {
  return service.with_flight([&](const std::optional<ActiveFlight>& f) -> std::optional<FlightView> {
    if (!f) return std::nullopt;
    auto count = service.store().count_outbox(f->ctx.pirep_id);
    // Rows the airline took whose delete waits are sent; rows held in memory are not yet queued.
    const std::int64_t stored = count ? std::max<std::int64_t>(*count - service.undeleted_locked(), 0) : 0;
    // Held rows are added on top: 3 stored plus 1 held makes queued 4.
    FlightView view = flight_view_of(*f, stored + service.held_rows_locked());
    // The store error is read under the same flight lock, so it matches this view's row count.
    view.store_error = service.store_error_locked();
    return view;
  });
}

Json flight_view_to_json(const FlightView& v) {
  Json o = Json::object();
  o["ctx"] = serialize_flight_context(v.ctx);
  o["phase"] = phase_to_json(v.phase);
  o["phaseLabel"] = v.phase_label;
  o["out"] = mark_view_to_json(v.out);
  o["off"] = mark_view_to_json(v.off);
  o["on"] = mark_view_to_json(v.on);
  o["in"] = mark_view_to_json(v.in);
  o["live"] = live_view_to_json(v.live);
  o["distanceNm"] = v.distance_nm;
  o["cruiseLevel"] = json::or_null(v.cruise_level);
  o["landingRateFpm"] = json::or_null(v.landing_rate_fpm);
  o["landingG"] = optional_float(v.landing_g);
  o["touchdownPitch"] = optional_float(v.touchdown_pitch);
  o["bounces"] = v.bounces;
  o["actualArrIcao"] = json::or_null(v.actual_arr_icao);
  o["diverted"] = v.diverted;
  o["zfwKg"] = json::or_null(v.zfw_kg);
  o["towKg"] = json::or_null(v.tow_kg);
  o["ldwKg"] = json::or_null(v.ldw_kg);
  o["blockMinutes"] = json::or_null(v.block_minutes);
  o["airMinutes"] = json::or_null(v.air_minutes);
  o["fuelUsedKg"] = json::or_null(v.fuel_used_kg);
  o["delayMinutes"] = json::or_null(v.delay_minutes);
  o["score"] = json::or_null(v.score);
  o["events"] = events_to_json(v.events);
  o["inbox"] = inbox_to_json(v.inbox);
  o["queued"] = v.queued;
  o["lastReportOkAt"] = json::or_null(v.last_report_ok_at);
  o["lastError"] = json::or_null(v.last_error);
  o["canFile"] = v.can_file;
  o["filing"] = v.filing;
  o["filingError"] = json::or_null(v.filing_error);
  o["storeError"] = json::or_null(v.store_error);
  return o;
}

std::string serialize_flight_view(const FlightView& v) { return json::write_compact(flight_view_to_json(v)); }

Json flight_view_json(const std::optional<FlightView>& view) {
  // With no active flight the whole view is a JSON null.
  return view ? flight_view_to_json(*view) : Json(nullptr);
}

}  // namespace tre::flight
