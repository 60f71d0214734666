/*
 * Converts the tracker and each of its parts to JSON and back, each writer paired with a reader of
 * the same keys. Readers open the value as a record with the keys it may hold, read each field
 * through the Fields helper, and finish returns either the built value or the error the fields
 * gathered. Absent optional values are written as null. The three unstored tracker fields
 * (after_restart, paused_s, interval) are never written, so a read tracker has them at their
 * defaults.
 */
#include "flight/tracker/tracker_json.hpp"

#include <array>
#include <utility>

#include "sim/sim_json.hpp"

namespace tre::flight {

using json::Json;

namespace {

// The shared field reader with the tracker's common cases.
class Fields : public json::Fields {
 public:
  using json::Fields::Fields;

  // A number written from a non-finite double comes back as NaN.
  void number(std::string_view key, double& out) { required(key, out, json::read_f64_or_nan); }
  // Optional doubles (cruise and target altitude, zero-fuel weight, lowest airborne fuel) use
  // read_f64, not the NaN-accepting reader that number uses.
  void opt_number(std::string_view key, std::optional<double>& out) {
    optional(key, out, json::read_f64);
  }
  // A missing sample is none; null is read (as none) by the sample's own reader.
  void sample(std::string_view key, std::optional<sim::SimState>& out) {
    with_default(key, out, std::nullopt, sim::read_sim_state);
  }
  // Used for the four OOOI marks and the liftoff mark.
  void opt_mark(std::string_view key, std::optional<Mark>& out) { optional(key, out, read_mark); }
};

using FlagMember = bool Flags::*;
// Every flag but top_unseen, which flags_to_json writes only when true and read_flags takes as
// optional; the array size of 12 must equal the number of entries, and each pair binds a stored
// key to the member it fills.
constexpr std::array<std::pair<std::string_view, FlagMember>, 12> kFlags = {{
    {"paused", &Flags::paused},
    {"slew", &Flags::slew},
    {"rate", &Flags::rate},
    {"crashed", &Flags::crashed},
    {"overspeed", &Flags::overspeed},
    {"stall", &Flags::stall},
    {"speed10k", &Flags::speed10k},
    {"lights10k", &Flags::lights10k},
    {"boarding_done", &Flags::boarding_done},
    {"taxi_started", &Flags::taxi_started},
    {"pending_touchdown", &Flags::pending_touchdown},
    {"lifted_after_td", &Flags::lifted_after_td},
}};

}  // namespace

// A missing alternate is written as null.
Json plan_info_to_json(const PlanInfo& plan) {
  Json o = Json::object();
  o["depIcao"] = plan.dep_icao;
  o["arrIcao"] = plan.arr_icao;
  o["altIcao"] = json::or_null(plan.alt_icao);
  return o;
}

Result<PlanInfo> read_plan_info(const Json& value) {
  // The type name and key list given to the record describe the expected object; depIcao and
  // arrIcao are required strings, altIcao optional.
  auto rec = json::Record::open(value, "struct PlanInfo", {"depIcao", "arrIcao", "altIcao"});
  if (!rec) return rec.error();
  Fields f(*rec);
  PlanInfo p;
  f.required("depIcao", p.dep_icao, json::read_string);
  f.required("arrIcao", p.arr_icao, json::read_string);
  f.optional("altIcao", p.alt_icao, json::read_string);
  return f.finish(std::move(p));
}

// An absent mark becomes JSON null, which is how oooi_to_json writes a block or air time not yet
// reached.
Json mark_to_json(const std::optional<Mark>& mark) {
  if (!mark) return nullptr;
  Json o = Json::object();
  o["atMs"] = mark->at_ms;
  o["fuelKg"] = mark->fuel_kg;
  o["weightKg"] = mark->weight_kg;
  o["lat"] = mark->lat;
  o["lon"] = mark->lon;
  return o;
}

Result<Mark> read_mark(const Json& value) {
  auto rec = json::Record::open(value, "struct Mark", {"atMs", "fuelKg", "weightKg", "lat", "lon"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Mark m;
  f.required("atMs", m.at_ms, json::read_u64);
  // Fuel, weight and position go through number, so a non-finite value written out reads back as
  // NaN instead of failing the mark.
  f.number("fuelKg", m.fuel_kg);
  f.number("weightKg", m.weight_kg);
  f.number("lat", m.lat);
  f.number("lon", m.lon);
  return f.finish(m);
}

Json oooi_to_json(const Oooi& oooi) {
  Json o = Json::object();
  o["out"] = mark_to_json(oooi.out);
  o["off"] = mark_to_json(oooi.off);
  o["on"] = mark_to_json(oooi.on);
  o["in"] = mark_to_json(oooi.in);
  return o;
}

Result<Oooi> read_oooi(const Json& value) {
  auto rec = json::Record::open(value, "struct Oooi", {"out", "off", "on", "in"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Oooi o;
  f.opt_mark("out", o.out);
  f.opt_mark("off", o.off);
  f.opt_mark("on", o.on);
  f.opt_mark("in", o.in);
  return f.finish(std::move(o));
}

// The last touchdown's figures, or null when there is none (the tracker keeps one exactly while
// oooi.on is set).
Json landing_to_json(const std::optional<Landing>& landing) {
  if (!landing) return nullptr;
  Json o = Json::object();
  o["rateFpm"] = landing->rate_fpm;
  o["g"] = landing->g;
  o["pitchDeg"] = landing->pitch_deg;
  o["atMs"] = landing->at_ms;
  o["bounces"] = landing->bounces;
  o["airport"] = json::or_null(landing->airport);
  // Written only when false, so a measured landing is stored exactly as before.
  if (!landing->observed) o["observed"] = false;
  return o;
}

Result<Landing> read_landing(const Json& value) {
  auto rec = json::Record::open(value, "struct Landing",
                                {"rateFpm", "g", "pitchDeg", "atMs", "bounces", "airport", "observed"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Landing l;
  f.number("rateFpm", l.rate_fpm);
  f.number("g", l.g);
  f.number("pitchDeg", l.pitch_deg);
  f.required("atMs", l.at_ms, json::read_u64);
  f.required("bounces", l.bounces, json::read_u32);
  f.optional("airport", l.airport, json::read_string);
  // A document without observed, as every measured landing is written, reads as an observed
  // landing.
  std::optional<bool> observed;
  f.optional("observed", observed, json::read_bool);
  l.observed = observed.value_or(true);
  return f.finish(std::move(l));
}

// A running timer is written as a two-element array [clock, atMs] and a stopped one as null, both
// under the single key since.
Json hold_to_json(const Hold& hold) {
  Json o = Json::object();
  if (hold.since) {
    o["since"] = Json::array({Json(hold.since->clock), Json(hold.since->at_ms)});
  } else {
    o["since"] = nullptr;
  }
  return o;
}

// Reads since by hand rather than through Fields: a missing or null value is a stopped timer, an
// array must have exactly two elements, the clock is read as a possibly NaN double and the time as
// an unsigned 64-bit integer, and the first failing element ends the read with its error.
Result<Hold> read_hold(const Json& value) {
  auto rec = json::Record::open(value, "struct Hold", {"since"});
  if (!rec) return rec.error();
  Hold h;
  const Json* since = rec->find("since");
  if (since == nullptr || since->is_null()) return h;
  if (!since->is_array()) {
    return fail("invalid type: " + json::describe(*since) + ", expected a tuple of size 2");
  }
  if (since->size() != 2) {
    return fail("invalid length " + std::to_string(since->size()) +
                ", expected a tuple of size 2");
  }
  auto clock = json::read_f64_or_nan((*since)[0]);
  if (!clock) return clock.error();
  auto at = json::read_u64((*since)[1]);
  if (!at) return at.error();
  h.since = HoldSince{*clock, *at};
  return h;
}

// Keys come from hold_key in slot order, so each of the 23 slots is written, stopped ones
// included.
Json holds_to_json(const Holds& holds) {
  Json o = Json::object();
  for (std::size_t i = 0; i < kHoldCount; ++i) {
    o[std::string(hold_key(static_cast<HoldSlot>(i)))] = hold_to_json(holds.slots[i]);
  }
  return o;
}

Result<Holds> read_holds(const Json& value) {
  // The accepted keys repeat kHoldKeys in tracker.cpp; a slot added there needs its key here too.
  auto rec = json::Record::open(
      value, "struct Holds",
      {"boarding", "boarded",  "out",       "push_done", "taxi",     "roll",      "airborne",
       "cruise",   "step",     "tod",       "climb_tod", "approach", "go_around", "ga_climb",
       "vacated",  "in_",      "deboard",   "flaps",     "overspeed", "stall",    "speed10k",
       "lights10k", "rto_resume"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Holds holds;
  // Every slot is required, RtoResume as well, though nothing sets it.
  for (std::size_t i = 0; i < kHoldCount; ++i) {
    f.required(hold_key(static_cast<HoldSlot>(i)), holds.slots[i], read_hold);
  }
  return f.finish(holds);
}

Json flags_to_json(const Flags& flags) {
  Json o = Json::object();
  // The twelve listed flags are always written; top_unseen only when true, so a flight that never
  // set it stores no such key.
  for (const auto& [key, member] : kFlags) o[std::string(key)] = flags.*member;
  if (flags.top_unseen) o["top_unseen"] = true;
  return o;
}

Result<Flags> read_flags(const Json& value) {
  auto rec = json::Record::open(
      value, "struct Flags",
      {"paused", "slew", "rate", "crashed", "overspeed", "stall", "speed10k", "lights10k",
       "boarding_done", "taxi_started", "pending_touchdown", "lifted_after_td", "top_unseen"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Flags flags;
  // The twelve are required; a missing top_unseen reads as false.
  for (const auto& [key, member] : kFlags) f.required(key, flags.*member, json::read_bool);
  std::optional<bool> top_unseen;
  f.optional("top_unseen", top_unseen, json::read_bool);
  flags.top_unseen = top_unseen.value_or(false);
  return f.finish(flags);
}

// Samples (last, lastAirborne, pauseAnchor) are written by the simulator's own sim_state_json,
// events by events_to_json.
Json tracker_to_json(const Tracker& t) {
  Json o = Json::object();
  o["plan"] = plan_info_to_json(t.plan);
  o["phase"] = phase_to_json(t.phase);
  o["oooi"] = oooi_to_json(t.oooi);
  o["landing"] = landing_to_json(t.landing);
  o["distanceNm"] = t.distance_nm;
  // kLowestDouble, the value before any airborne sample, is finite and is written as an ordinary
  // number.
  o["maxAltFt"] = t.max_alt_ft;
  o["cruiseAltFt"] = json::or_null(t.cruise_alt_ft);
  o["targetAltFt"] = json::or_null(t.target_alt_ft);
  o["zfwKg"] = json::or_null(t.zfw_kg);
  o["actualArrIcao"] = json::or_null(t.actual_arr_icao);
  o["diverted"] = t.diverted;
  o["log"] = events_to_json(t.log);
  o["last"] = sim::sim_state_json(t.last);
  o["clock"] = t.clock;
  o["vsSmooth"] = t.vs_smooth;
  o["lastAirborne"] = sim::sim_state_json(t.last_airborne);
  o["liftoff"] = mark_to_json(t.liftoff);
  o["offClock"] = t.off_clock;
  o["tdClock"] = t.td_clock;
  o["gWindowUntil"] = t.g_window_until;
  o["rollMaxGs"] = t.roll_max_gs;
  // Likewise the initial kHighestDouble.
  o["approachMinAgl"] = t.approach_min_agl;
  o["airborneFuelMin"] = json::or_null(t.airborne_fuel_min);
  o["stableFlaps"] = t.stable_flaps;
  o["pauseAnchor"] = sim::sim_state_json(t.pause_anchor);
  o["slewAt"] = json::or_null(t.slew_at);
  o["holds"] = holds_to_json(t.holds);
  o["flags"] = flags_to_json(t.flags);
  return o;
}

// Reads the tracker back field by field in the order written; landing, cruise and target altitude,
// zero-fuel weight, actual arrival, liftoff, lowest airborne fuel and slewAt are optional, the
// rest required.
Result<Tracker> read_tracker(const Json& value) {
  auto rec = json::Record::open(
      value, "struct Tracker",
      {"plan",         "phase",        "oooi",           "landing",     "distanceNm",
       "maxAltFt",     "cruiseAltFt",  "targetAltFt",    "zfwKg",       "actualArrIcao",
       "diverted",     "log",          "last",           "clock",       "vsSmooth",
       "lastAirborne", "liftoff",      "offClock",       "tdClock",     "gWindowUntil",
       "rollMaxGs",    "approachMinAgl", "airborneFuelMin", "stableFlaps", "pauseAnchor",
       "slewAt",       "holds",        "flags"});
  if (!rec) return rec.error();
  Fields f(*rec);
  Tracker t;
  f.required("plan", t.plan, read_plan_info);
  f.required("phase", t.phase, read_phase);
  f.required("oooi", t.oooi, read_oooi);
  f.optional("landing", t.landing, read_landing);
  f.number("distanceNm", t.distance_nm);
  f.number("maxAltFt", t.max_alt_ft);
  f.opt_number("cruiseAltFt", t.cruise_alt_ft);
  f.opt_number("targetAltFt", t.target_alt_ft);
  f.opt_number("zfwKg", t.zfw_kg);
  f.optional("actualArrIcao", t.actual_arr_icao, json::read_string);
  f.required("diverted", t.diverted, json::read_bool);
  f.required("log", t.log, read_event_list);
  // A missing sample key reads as no sample, which for last makes the next track_sample prime the
  // tracker again.
  f.sample("last", t.last);
  f.number("clock", t.clock);
  f.number("vsSmooth", t.vs_smooth);
  f.sample("lastAirborne", t.last_airborne);
  f.opt_mark("liftoff", t.liftoff);
  f.number("offClock", t.off_clock);
  f.number("tdClock", t.td_clock);
  f.number("gWindowUntil", t.g_window_until);
  f.number("rollMaxGs", t.roll_max_gs);
  f.number("approachMinAgl", t.approach_min_agl);
  f.opt_number("airborneFuelMin", t.airborne_fuel_min);
  f.number("stableFlaps", t.stable_flaps);
  // Present only while a pause is in progress: hold_pause sets it when the pause begins and
  // end_pause measures a reposition from it and clears it.
  f.sample("pauseAnchor", t.pause_anchor);
  f.optional("slewAt", t.slew_at, json::read_string);
  f.required("holds", t.holds, read_holds);
  f.required("flags", t.flags, read_flags);
  return f.finish(std::move(t));
}

}  // namespace tre::flight
