#include "tracker_script.hpp"

#include <cmath>
#include <ctime>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "flight/tracker/score.hpp"
#include "flight/tracker/track.hpp"

namespace tre::testing {

using flight::FlightEvent;
using flight::Tracker;

namespace {

// A tracker figure as the script sees it.
struct Value {
  enum Kind { None, Number, Text } kind = None;
  double number = 0;
  std::string text;
};

Value none() { return {}; }
Value num(double v) { return Value{Value::Number, v, {}}; }
Value text(std::string v) { return Value{Value::Text, 0, std::move(v)}; }
Value flag(bool v) { return text(v ? "true" : "false"); }
template <class T>
Value opt_num(const std::optional<T>& v) { return v ? num(static_cast<double>(*v)) : none(); }
Value opt_text(const std::optional<std::string>& v) { return v ? text(*v) : none(); }

std::string show(const Value& v) {
  switch (v.kind) {
    case Value::None: return "none";
    case Value::Number: return fmt::format("{}", v.number);
    case Value::Text: return v.text;
  }
  return "?";
}

// Expected text against an actual value: "none", a number with an optional "~tolerance", or text.
bool matches(const std::string& expected, const Value& actual) {
  if (expected == "none") return actual.kind == Value::None;
  if (actual.kind == Value::Number) {
    std::string number = expected;
    double tolerance = 1e-6;
    if (auto tilde = expected.find('~'); tilde != std::string::npos) {
      number = expected.substr(0, tilde);
      tolerance = std::strtod(expected.c_str() + tilde + 1, nullptr);
    }
    char* end = nullptr;
    const double want = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0') return false;
    return std::abs(actual.number - want) <= tolerance;
  }
  return actual.kind == Value::Text && actual.text == expected;
}

double script_seconds(const FlightScript& script, std::uint64_t at_ms) {
  return static_cast<double>(static_cast<std::int64_t>(at_ms) - script.epoch_ms) / 1000.0;
}

Value mark_value(const FlightScript& script, const std::optional<flight::Mark>& mark,
                 std::string_view part) {
  if (!mark) return none();
  if (part.empty()) return num(script_seconds(script, mark->at_ms));
  if (part == "fuel") return num(mark->fuel_kg);
  if (part == "weight") return num(mark->weight_kg);
  return text("?unknown mark part");
}

std::optional<Value> state_value(const FlightScript& script, const Tracker& t,
                                 const std::string& key) {
  const auto& l = t.landing;
  if (key == "phase") return text(std::string(flight::phase_name(t.phase)));
  if (key == "clock") return num(t.clock);
  if (key == "distanceNm") return num(t.distance_nm);
  if (key == "maxAltFt") return num(t.max_alt_ft);
  if (key == "vsSmooth") return num(t.vs_smooth);
  if (key == "approachMinAgl") return num(t.approach_min_agl);
  if (key == "stableFlaps") return num(t.stable_flaps);
  if (key == "rollMaxGs") return num(t.roll_max_gs);
  if (key == "cruiseAltFt") return opt_num(t.cruise_alt_ft);
  if (key == "targetAltFt") return opt_num(t.target_alt_ft);
  if (key == "zfwKg") return opt_num(t.zfw_kg);
  if (key == "airborneFuelMin") return opt_num(t.airborne_fuel_min);
  if (key == "actualArrIcao") return opt_text(t.actual_arr_icao);
  if (key == "slewAt") return opt_text(t.slew_at);
  if (key == "diverted") return flag(t.diverted);
  if (key == "landing") return l ? text("present") : none();
  if (key == "lastAirborne") return t.last_airborne ? text("present") : none();
  if (key == "rateFpm") return l ? num(l->rate_fpm) : none();
  if (key == "g") return l ? num(l->g) : none();
  if (key == "pitchDeg") return l ? num(l->pitch_deg) : none();
  if (key == "bounces") return l ? num(l->bounces) : none();
  if (key == "airport") return l ? opt_text(l->airport) : none();
  if (key == "landingObserved") return l ? flag(l->observed) : none();
  if (key == "touchdownAt") return l ? num(script_seconds(script, l->at_ms)) : none();
  if (key == "score") return opt_num(flight::flight_score(t, script.planned_fuel_kg));
  if (key == "log") return num(static_cast<double>(t.log.size()));
  const auto dot = key.find('.');
  const std::string head = key.substr(0, dot);
  const std::string part = dot == std::string::npos ? "" : key.substr(dot + 1);
  if (head == "out") return mark_value(script, t.oooi.out, part);
  if (head == "off") return mark_value(script, t.oooi.off, part);
  if (head == "on") return mark_value(script, t.oooi.on, part);
  if (head == "in") return mark_value(script, t.oooi.in, part);
  if (head == "liftoff") return mark_value(script, t.liftoff, part);
  if (head == "flag") {
    const flight::Flags& f = t.flags;
    const std::pair<const char*, bool> flags[] = {
        {"paused", f.paused},           {"slew", f.slew},
        {"rate", f.rate},               {"crashed", f.crashed},
        {"overspeed", f.overspeed},     {"stall", f.stall},
        {"speed10k", f.speed10k},       {"lights10k", f.lights10k},
        {"boarding_done", f.boarding_done}, {"taxi_started", f.taxi_started},
        {"pending_touchdown", f.pending_touchdown}, {"lifted_after_td", f.lifted_after_td},
        {"top_unseen", f.top_unseen}};
    for (const auto& [name, value] : flags) {
      if (part == name) return flag(value);
    }
  }
  return std::nullopt;
}

Value data_value(const flight::DataValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return flag(*b);
  if (const double* d = std::get_if<double>(&v)) return num(*d);
  if (const std::string* s = std::get_if<std::string>(&v)) return text(*s);
  return text("null");
}

// The RFC 3339 text of Unix ms, written independently of the tracker's own formatter.
std::string utc_text(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ((ms % 1000) + 1000) % 1000);
}

std::string codes_text(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? " " : "") + codes[i];
  return out + "]";
}

std::string events_text(const std::vector<FlightEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += fmt::format("\n    {} {} \"{}\" [{}]", e.at, flight::event_code_name(e.code), e.message,
                       flight::phase_name(e.phase));
  }
  return out;
}

void check_sample(const FlightScript& script, const ScriptCheck* check, std::int64_t time_ms,
                  const std::vector<FlightEvent>& raised, const Tracker& t,
                  std::vector<std::string>& failures) {
  const std::string where = check ? fmt::format("{} line {} at {}", check->file, check->line,
                                                format_script_time(time_ms))
                                  : fmt::format("{} at {}", script.name, format_script_time(time_ms));
  std::vector<std::string> got;
  for (const auto& e : raised) got.emplace_back(flight::event_code_name(e.code));
  std::vector<std::string> want;
  if (check && check->codes) {
    want = *check->codes;
  } else if (check) {
    for (const auto& e : check->events) want.push_back(e.code);
  }
  if (got != want) {
    failures.push_back(fmt::format("{}: expected events {}, got {}{}", where, codes_text(want),
                                   codes_text(got), events_text(raised)));
  }
  if (!check) return;

  std::vector<bool> used(raised.size(), false);
  for (const auto& e : check->events) {
    const std::string at = fmt::format("{} line {}", e.file, e.line);
    const FlightEvent* found = nullptr;
    for (std::size_t i = 0; i < raised.size(); ++i) {
      if (!used[i] && flight::event_code_name(raised[i].code) == e.code) {
        used[i] = true;
        found = &raised[i];
        break;
      }
    }
    if (found == nullptr) continue;  // already reported as a code mismatch
    if (e.at_s) {
      const std::string want_at = utc_text(script.unix_ms(*e.at_s));
      if (found->at != want_at) {
        failures.push_back(fmt::format("{}: {} stamped {}, expected {}", at, e.code, found->at,
                                       want_at));
      }
    }
    if (e.message && found->message != *e.message) {
      failures.push_back(fmt::format("{}: {} message \"{}\", expected \"{}\"", at, e.code,
                                     found->message, *e.message));
    }
    for (const auto& [key, expected] : e.data) {
      if (key == "phase") {  // no event carries data under this key: it names the event's phase
        if (flight::phase_name(found->phase) != expected) {
          failures.push_back(fmt::format("{}: {} raised in {}, expected {}", at, e.code,
                                         flight::phase_name(found->phase), expected));
        }
        continue;
      }
      if (!found->data || !found->data->contains(key)) {
        failures.push_back(fmt::format("{}: {} has no data `{}`", at, e.code, key));
        continue;
      }
      const Value actual = data_value(found->data->at(key));
      if (!matches(expected, actual)) {
        failures.push_back(fmt::format("{}: {} data `{}` is {}, expected {}", at, e.code, key,
                                       show(actual), expected));
      }
    }
  }
  for (const auto& [key, expected] : check->state) {
    auto actual = state_value(script, t, key);
    if (!actual) {
      failures.push_back(fmt::format("{}: unknown state key `{}`", where, key));
    } else if (!matches(expected, *actual)) {
      failures.push_back(fmt::format("{}: {} is {}, expected {}", where, key, show(*actual),
                                     expected));
    }
  }
}

}  // namespace

ScriptRun run_tracker_script(const FlightScript& script, const RunOptions& options) {
  ScriptRun run;
  run.tracker = flight::new_tracker(
      flight::PlanInfo{script.dep_icao, script.arr_icao, script.alt_icao}, script.cruise_level);
  std::size_t next_check = 0;
  for (std::size_t i = 0; i < script.samples.size(); ++i) {
    if (script.restart_before[i]) {
      if (options.restart) run.tracker = options.restart(run.tracker);
      // As the flight service marks the flight it restores.
      run.tracker.after_restart = true;
    }
    auto events = flight::track_sample(run.tracker, script.samples[i]);
    const std::int64_t time_ms = script.sample_ms[i];
    const ScriptCheck* check = nullptr;
    if (next_check < script.checks.size() && script.checks[next_check].time_ms == time_ms) {
      check = &script.checks[next_check++];
    }
    if (check != nullptr || !events.empty()) {
      check_sample(script, check, time_ms, events, run.tracker, run.failures);
    }
    if (!events.empty()) run.raised.push_back({time_ms, std::move(events)});
  }
  return run;
}

std::vector<std::string> raised_codes(const ScriptRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.raised) {
    for (const auto& e : r.events) out.emplace_back(flight::event_code_name(e.code));
  }
  return out;
}

}  // namespace tre::testing
