/*
 * Converts the active flight's records between structs and JSON: a simulator sample becomes a
 * position report, and positions, uplinks, inbox items and filed reports are written as JSON
 * objects and read back. Each reader opens a json::Record with the keys it expects, fills the
 * struct field by field through json::Fields, and lets finish turn the filled struct into the
 * result. Uplink kinds map to names by index into one fixed table, so the enum order and the table
 * order must stay together. The inbox item reuses the uplink's field readers and writes its
 * uplink's fields flat beside its own.
 */
#include "flight/service/records.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/numeric.hpp"
#include "core/time.hpp"
#include "flight/service/enum_names.hpp"
#include "flight/tracker/events_json.hpp"

namespace tre::flight {

using json::Json;

namespace {

// Indexed by UplinkKind's underlying value (Telex 0 through FreeText 4) for writing, and searched
// by name for reading, so a new kind needs an entry at the matching position.
constexpr std::array<std::string_view, 5> kUplinkKinds = {"TELEX", "LOADSHEET", "WEATHER", "GATE",
                                                          "FREE_TEXT"};

// NaN passes through: it is written as null, which is what the airline gets for a broken sample.
double limit(double value, double bound) {
  if (std::isnan(value)) return value;
  return std::clamp(value, -bound, bound);
}

// Rounds first, then floors at zero: -3.4 rounds to -3 and becomes 0, while 12.5 becomes 13.
std::int64_t at_least_zero(double value) { return std::max<std::int64_t>(round_i64(value), 0); }

template <class T>
void put_optional(Json& o, const char* key, const std::optional<T>& value) {
  // An empty optional leaves the key out entirely, so the JSON never carries null for it.
  if (value) o[key] = *value;
}

}  // namespace

std::int64_t heading_0_359(double heading) {
  // The C++ remainder keeps the sign of the dividend, hence the correction below: -1.4 rounds to
  // -1, -1 % 360 is -1, plus 360 gives 359; 719.6 rounds to 720 and gives 0.
  const std::int64_t h = round_i64(heading) % 360;
  return h < 0 ? h + 360 : h;
}

Position position_from_sample(const sim::SimState& s, FlightPhase phase) {
  Position p;
  p.at = format_rfc3339_ms(s.at_ms);
  // Out-of-range coordinates are pinned to the edge, e.g. a latitude of 91.2 becomes 90 and a
  // longitude of -181 becomes -180.
  p.lat = limit(s.lat, 90);
  p.lon = limit(s.lon, 180);
  p.altitude_ft = round_i64(s.ind_alt_ft);
  p.agl = round_i64(s.agl_ft);
  p.heading_deg = heading_0_359(s.heading_true);
  p.ground_speed_kt = at_least_zero(s.gs_kt);
  p.ias_kt = at_least_zero(s.ias_kt);
  p.vertical_fpm = round_i64(s.vs_fpm);
  p.fuel_kg = at_least_zero(s.fuel_kg);
  p.phase = phase;
  return p;
}

Json position_to_json(const Position& p) {
  Json o = Json::object();
  o["at"] = p.at;
  o["lat"] = p.lat;
  o["lon"] = p.lon;
  o["altitudeFt"] = p.altitude_ft;
  o["agl"] = p.agl;
  o["headingDeg"] = p.heading_deg;
  o["groundSpeedKt"] = p.ground_speed_kt;
  o["iasKt"] = p.ias_kt;
  o["verticalFpm"] = p.vertical_fpm;
  o["fuelKg"] = p.fuel_kg;
  o["phase"] = phase_to_json(p.phase);
  return o;
}

std::string serialize_position(const Position& p) { return json::write_compact(position_to_json(p)); }

Result<Position> read_position(const Json& value) {
  auto rec = json::Record::open(value, "struct Position",
                                {"at", "lat", "lon", "altitudeFt", "agl", "headingDeg",
                                 "groundSpeedKt", "iasKt", "verticalFpm", "fuelKg", "phase"});
  // A value that does not open as a record returns that error before any field is read.
  if (!rec) return rec.error();
  json::Fields f(*rec);
  Position p;
  f.required("at", p.at, json::read_string);
  // The NaN-tolerant reader lets the null that a NaN coordinate was written as read back as NaN
  // instead of failing the whole position.
  f.required("lat", p.lat, json::read_f64_or_nan);
  f.required("lon", p.lon, json::read_f64_or_nan);
  f.required("altitudeFt", p.altitude_ft, json::read_i64);
  f.required("agl", p.agl, json::read_i64);
  f.required("headingDeg", p.heading_deg, json::read_i64);
  f.required("groundSpeedKt", p.ground_speed_kt, json::read_i64);
  f.required("iasKt", p.ias_kt, json::read_i64);
  f.required("verticalFpm", p.vertical_fpm, json::read_i64);
  f.required("fuelKg", p.fuel_kg, json::read_i64);
  f.required("phase", p.phase, read_phase);
  return f.finish(std::move(p));
}

// No range check here: the kind must be one of the five enumerators, or the index runs past the
// table.
std::string_view uplink_kind_name(UplinkKind kind) { return kUplinkKinds[static_cast<std::size_t>(kind)]; }

Json uplink_kind_to_json(UplinkKind kind) { return std::string(uplink_kind_name(kind)); }

Result<UplinkKind> read_uplink_kind(const Json& value) {
  return detail::read_enum_name<UplinkKind>(value, kUplinkKinds, "enum UplinkKind");
}

// The uplink's five fields, shared by the uplink and the inbox item (which adds one).
void read_uplink_fields(json::Fields& f, Uplink& u) {
  f.required("id", u.id, json::read_string);
  f.required("kind", u.kind, read_uplink_kind);
  f.required("from", u.from, json::read_string);
  f.required("body", u.body, json::read_string);
  f.required("at", u.at, json::read_string);
}

Result<Uplink> read_uplink(const Json& value) {
  auto rec = json::Record::open(value, "struct Uplink", {"id", "kind", "from", "body", "at"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  Uplink u;
  read_uplink_fields(f, u);
  return f.finish(std::move(u));
}

Json inbox_item_to_json(const InboxItem& item) {
  Json o = Json::object();
  // The uplink is written flat rather than nested, matching the keys that deserialize_inbox_item
  // reads through read_uplink_fields.
  o["id"] = item.uplink.id;
  o["kind"] = uplink_kind_to_json(item.uplink.kind);
  o["from"] = item.uplink.from;
  o["body"] = item.uplink.body;
  o["at"] = item.uplink.at;
  o["receivedAt"] = item.received_at;
  return o;
}

Result<InboxItem> deserialize_inbox_item(const Json& value) {
  auto rec = json::Record::open(value, "struct InboxItem",
                                {"id", "kind", "from", "body", "at", "receivedAt"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  InboxItem item;
  read_uplink_fields(f, item.uplink);
  f.required("receivedAt", item.received_at, json::read_string);
  return f.finish(std::move(item));
}

Json inbox_to_json(const std::vector<InboxItem>& inbox) {
  Json list = Json::array();
  for (const auto& item : inbox) list.push_back(inbox_item_to_json(item));
  return list;
}

Result<std::vector<InboxItem>> read_inbox(const Json& value) {
  // Each element goes through deserialize_inbox_item.
  return json::read_list<InboxItem>(value, deserialize_inbox_item);
}

Json complete_flight_to_json(const CompleteFlight& r) {
  Json o = Json::object();
  o["outAt"] = r.out_at;
  o["offAt"] = r.off_at;
  o["onAt"] = r.on_at;
  o["inAt"] = r.in_at;
  o["fuelOutKg"] = r.fuel_out_kg;
  o["fuelOffKg"] = r.fuel_off_kg;
  o["fuelOnKg"] = r.fuel_on_kg;
  o["fuelInKg"] = r.fuel_in_kg;
  // The weights, cruise level, gates, runways, touchdown figures, delay code and notes are written
  // only when present.
  put_optional(o, "zfwKg", r.zfw_kg);
  put_optional(o, "towKg", r.tow_kg);
  put_optional(o, "ldwKg", r.ldw_kg);
  o["distanceNm"] = r.distance_nm;
  put_optional(o, "cruiseLevel", r.cruise_level);
  o["actualArrIcao"] = r.actual_arr_icao;
  put_optional(o, "depGate", r.dep_gate);
  put_optional(o, "arrGate", r.arr_gate);
  put_optional(o, "depRunway", r.dep_runway);
  put_optional(o, "arrRunway", r.arr_runway);
  o["landingRateFpm"] = r.landing_rate_fpm;
  // May be NaN, which goes out as null; the reader below accepts that null.
  o["landingG"] = r.landing_g;
  put_optional(o, "touchdownPitch", r.touchdown_pitch);
  put_optional(o, "touchdownDistFt", r.touchdown_dist_ft);
  put_optional(o, "delayCode", r.delay_code);
  put_optional(o, "notes", r.notes);
  o["events"] = events_to_json(r.events);
  return o;
}

std::string serialize_complete_flight(const CompleteFlight& r) {
  return json::write_compact(complete_flight_to_json(r));
}

Result<CompleteFlight> read_complete_flight(const Json& value) {
  auto rec = json::Record::open(
      value, "struct CompleteFlight",
      {"outAt", "offAt", "onAt", "inAt", "fuelOutKg", "fuelOffKg", "fuelOnKg", "fuelInKg", "zfwKg",
       "towKg", "ldwKg", "distanceNm", "cruiseLevel", "actualArrIcao", "depGate", "arrGate",
       "depRunway", "arrRunway", "landingRateFpm", "landingG", "touchdownPitch", "touchdownDistFt",
       "delayCode", "notes", "events"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  CompleteFlight r;
  f.required("outAt", r.out_at, json::read_string);
  f.required("offAt", r.off_at, json::read_string);
  f.required("onAt", r.on_at, json::read_string);
  f.required("inAt", r.in_at, json::read_string);
  f.required("fuelOutKg", r.fuel_out_kg, json::read_i64);
  f.required("fuelOffKg", r.fuel_off_kg, json::read_i64);
  f.required("fuelOnKg", r.fuel_on_kg, json::read_i64);
  f.required("fuelInKg", r.fuel_in_kg, json::read_i64);
  // Optional fields may be missing or null; when absent, the member stays an empty optional.
  f.optional("zfwKg", r.zfw_kg, json::read_i64);
  f.optional("towKg", r.tow_kg, json::read_i64);
  f.optional("ldwKg", r.ldw_kg, json::read_i64);
  f.required("distanceNm", r.distance_nm, json::read_i64);
  f.optional("cruiseLevel", r.cruise_level, json::read_i64);
  f.required("actualArrIcao", r.actual_arr_icao, json::read_string);
  f.optional("depGate", r.dep_gate, json::read_string);
  f.optional("arrGate", r.arr_gate, json::read_string);
  f.optional("depRunway", r.dep_runway, json::read_string);
  f.optional("arrRunway", r.arr_runway, json::read_string);
  f.required("landingRateFpm", r.landing_rate_fpm, json::read_i64);
  // A g that was not a number was written as null; the stored report must stay readable.
  f.required("landingG", r.landing_g, json::read_f64_or_nan);
  // Unlike landingG, this uses the plain number reader, so a stored touchdown pitch must be an
  // actual number or null.
  f.optional("touchdownPitch", r.touchdown_pitch, json::read_f64);
  f.optional("touchdownDistFt", r.touchdown_dist_ft, json::read_i64);
  f.optional("delayCode", r.delay_code, json::read_string);
  f.optional("notes", r.notes, json::read_string);
  // The counterpart of events_to_json above; the report fails to read if the event list does.
  f.required("events", r.events, read_event_list);
  return f.finish(std::move(r));
}

}  // namespace tre::flight
