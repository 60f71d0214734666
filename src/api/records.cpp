#include "api/records.hpp"

#include <cctype>

#include "core/utf8.hpp"

namespace tre::api {

namespace {

using json::Fields;
using json::Record;

Result<std::vector<std::string>> read_texts(const Json& value) {
  return json::read_list<std::string>(value, json::read_string);
}


}  // namespace

Result<Pilot> read_pilot(const Json& value) {
  // The positional form may leave off the four fields that have defaults or may be none.
  auto r = Record::open(value, "struct Pilot",
                        {"id", "pilotId", "name", "rank", "locationIcao", "homeIcao",
                         "simbriefLinked", "hoppieStation", "airlineIcao", "charterEnabled",
                         "deadheadEnabled", "privateFlights", "banner", "bannerLink"},
                        10);
  if (!r) return r.error();
  Fields f(*r);
  Pilot p;
  f.required("id", p.id, json::read_string);
  f.required("pilotId", p.pilot_id, json::read_string);
  f.required("name", p.name, json::read_string);
  f.optional("rank", p.rank, json::read_string);
  f.optional("locationIcao", p.location_icao, json::read_string);
  f.optional("homeIcao", p.home_icao, json::read_string);
  f.required("simbriefLinked", p.simbrief_linked, json::read_bool);
  f.required("hoppieStation", p.hoppie_station, json::read_string);
  f.required("airlineIcao", p.airline_icao, json::read_string);
  f.required("charterEnabled", p.charter_enabled, json::read_bool);
  f.with_default("deadheadEnabled", p.deadhead_enabled, false, json::read_bool);
  f.with_default("privateFlights", p.private_flights, false, json::read_bool);
  f.optional("banner", p.banner, json::read_string);
  f.optional("bannerLink", p.banner_link, json::read_string);
  return f.finish(std::move(p));
}

Result<AircraftRef> read_aircraft_ref(const Json& value) {
  auto r = Record::open(value, "struct AircraftRef",
                        {"id", "registration", "icaoType", "subfleet", "locationIcao", "selcal"});
  if (!r) return r.error();
  Fields f(*r);
  AircraftRef a;
  f.required("id", a.id, json::read_i64);
  f.required("registration", a.registration, json::read_string);
  f.required("icaoType", a.icao_type, json::read_string);
  f.required("subfleet", a.subfleet, json::read_string);
  f.optional("locationIcao", a.location_icao, json::read_string);
  f.optional("selcal", a.selcal, json::read_string);
  return f.finish(std::move(a));
}

namespace {

Result<Charter> read_charter(const Json& value) {
  auto r = Record::open(value, "struct Charter", {"flightNumber", "depIcao", "arrIcao"});
  if (!r) return r.error();
  Fields f(*r);
  Charter c;
  f.optional("flightNumber", c.flight_number, json::read_string);
  f.required("depIcao", c.dep_icao, json::read_string);
  f.required("arrIcao", c.arr_icao, json::read_string);
  return f.finish(std::move(c));
}

Result<std::string> read_network(const Json& value) {
  static constexpr std::string_view kNames[] = {"OFFLINE", "VATSIM", "PILOTEDGE", "FSDN"};
  auto i = json::read_variant(value, {kNames[0], kNames[1], kNames[2], kNames[3]});
  if (!i) return i.error();
  return std::string(kNames[*i]);
}

}  // namespace

Result<StartRequest> read_start_request(const Json& value) {
  auto r = Record::open(value, "struct StartRequest",
                        {"bidId", "charter", "ofpId", "aircraft", "network", "gate", "depIcao",
                         "altIcao", "schedOut", "schedIn", "plannedFuelKg", "cruiseLevel", "route",
                         "private"});
  if (!r) return r.error();
  Fields f(*r);
  StartRequest q;
  f.optional("bidId", q.bid_id, json::read_i64);
  f.optional("charter", q.charter, read_charter);
  f.optional("ofpId", q.ofp_id, json::read_string);
  f.required("aircraft", q.aircraft, read_aircraft_ref);
  f.required("network", q.network, read_network);
  f.optional("gate", q.gate, json::read_string);
  f.required("depIcao", q.dep_icao, json::read_string);
  f.optional("altIcao", q.alt_icao, json::read_string);
  f.optional("schedOut", q.sched_out, json::read_string);
  f.optional("schedIn", q.sched_in, json::read_string);
  f.optional("plannedFuelKg", q.planned_fuel_kg, json::read_i64);
  f.optional("cruiseLevel", q.cruise_level, json::read_i64);
  f.optional("route", q.route, json::read_string);
  f.with_default("private", q.private_flight, false, json::read_bool);
  return f.finish(std::move(q));
}

Result<BidItem> read_bid_item(const Json& value) {
  auto r = Record::open(value, "struct BidItem",
                        {"bidId", "flightId", "flightNumber", "callsign", "depIcao", "arrIcao",
                         "altIcao", "stdUtc", "blockMinutes", "route", "level", "aircraft",
                         "eligibleTypes"});
  if (!r) return r.error();
  Fields f(*r);
  BidItem b;
  f.required("bidId", b.bid_id, json::read_i64);
  f.required("flightId", b.flight_id, json::read_i64);
  f.required("flightNumber", b.flight_number, json::read_string);
  f.required("callsign", b.callsign, json::read_string);
  f.required("depIcao", b.dep_icao, json::read_string);
  f.required("arrIcao", b.arr_icao, json::read_string);
  f.optional("altIcao", b.alt_icao, json::read_string);
  f.optional("stdUtc", b.std_utc, json::read_string);
  f.required("blockMinutes", b.block_minutes, json::read_i64);
  f.optional("route", b.route, json::read_string);
  f.optional("level", b.level, json::read_i64);
  f.optional("aircraft", b.aircraft, read_aircraft_ref);
  f.required("eligibleTypes", b.eligible_types, read_texts);
  return f.finish(std::move(b));
}

Result<std::vector<BidItem>> read_bids(const Json& value) {
  return json::read_list<BidItem>(value, read_bid_item);
}

Result<std::vector<AircraftRef>> read_fleet(const Json& value) {
  return json::read_list<AircraftRef>(value, read_aircraft_ref);
}

Result<OfpSummary> read_ofp_summary(const Json& value) {
  auto r = Record::open(value, "struct OfpSummary",
                        {"id", "callsign", "flightNumber", "depIcao", "arrIcao", "altIcao",
                         "aircraftIcao", "registration", "route", "cruiseLevel", "blockFuelKg",
                         "tripFuelKg", "taxiFuelKg", "zfwKg", "towKg", "paxCount", "cargoKg",
                         "schedOut", "schedIn", "generatedAt"});
  if (!r) return r.error();
  Fields f(*r);
  OfpSummary o;
  f.required("id", o.id, json::read_string);
  f.required("callsign", o.callsign, json::read_string);
  f.required("flightNumber", o.flight_number, json::read_string);
  f.required("depIcao", o.dep_icao, json::read_string);
  f.required("arrIcao", o.arr_icao, json::read_string);
  f.optional("altIcao", o.alt_icao, json::read_string);
  f.required("aircraftIcao", o.aircraft_icao, json::read_string);
  f.optional("registration", o.registration, json::read_string);
  f.required("route", o.route, json::read_string);
  f.required("cruiseLevel", o.cruise_level, json::read_i64);
  f.required("blockFuelKg", o.block_fuel_kg, json::read_i64);
  f.required("tripFuelKg", o.trip_fuel_kg, json::read_i64);
  f.with_default("taxiFuelKg", o.taxi_fuel_kg, 0, json::read_i64);
  f.required("zfwKg", o.zfw_kg, json::read_i64);
  f.required("towKg", o.tow_kg, json::read_i64);
  f.required("paxCount", o.pax_count, json::read_i64);
  f.required("cargoKg", o.cargo_kg, json::read_i64);
  f.required("schedOut", o.sched_out, json::read_string);
  f.required("schedIn", o.sched_in, json::read_string);
  f.required("generatedAt", o.generated_at, json::read_string);
  return f.finish(std::move(o));
}

Result<DeadheadResult> read_deadhead_result(const Json& value) {
  auto r = Record::open(value, "struct DeadheadResult", {"locationIcao", "aircraft"});
  if (!r) return r.error();
  Fields f(*r);
  DeadheadResult d;
  f.required("locationIcao", d.location_icao, json::read_string);
  f.optional("aircraft", d.aircraft, read_aircraft_ref);
  return f.finish(std::move(d));
}

Json to_json(const Pilot& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["pilotId"] = p.pilot_id;
  j["name"] = p.name;
  j["rank"] = json::or_null(p.rank);
  j["locationIcao"] = json::or_null(p.location_icao);
  j["homeIcao"] = json::or_null(p.home_icao);
  j["simbriefLinked"] = p.simbrief_linked;
  j["hoppieStation"] = p.hoppie_station;
  j["airlineIcao"] = p.airline_icao;
  j["charterEnabled"] = p.charter_enabled;
  j["deadheadEnabled"] = p.deadhead_enabled;
  j["privateFlights"] = p.private_flights;
  j["banner"] = json::or_null(p.banner);
  j["bannerLink"] = json::or_null(p.banner_link);
  return j;
}

Json to_json(const AircraftRef& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["registration"] = a.registration;
  j["icaoType"] = a.icao_type;
  j["subfleet"] = a.subfleet;
  j["locationIcao"] = json::or_null(a.location_icao);
  j["selcal"] = json::or_null(a.selcal);
  return j;
}

Json to_json(const BidItem& b) {
  Json j = Json::object();
  j["bidId"] = b.bid_id;
  j["flightId"] = b.flight_id;
  j["flightNumber"] = b.flight_number;
  j["callsign"] = b.callsign;
  j["depIcao"] = b.dep_icao;
  j["arrIcao"] = b.arr_icao;
  j["altIcao"] = json::or_null(b.alt_icao);
  j["stdUtc"] = json::or_null(b.std_utc);
  j["blockMinutes"] = b.block_minutes;
  j["route"] = json::or_null(b.route);
  j["level"] = json::or_null(b.level);
  j["aircraft"] = b.aircraft ? to_json(*b.aircraft) : Json(nullptr);
  Json types = Json::array();
  for (const auto& t : b.eligible_types) types.push_back(t);
  j["eligibleTypes"] = std::move(types);
  return j;
}

Json to_json(const std::vector<BidItem>& bids) {
  Json j = Json::array();
  for (const auto& b : bids) j.push_back(to_json(b));
  return j;
}

Json to_json(const std::vector<AircraftRef>& fleet) {
  Json j = Json::array();
  for (const auto& a : fleet) j.push_back(to_json(a));
  return j;
}

Json to_json(const OfpSummary& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["callsign"] = o.callsign;
  j["flightNumber"] = o.flight_number;
  j["depIcao"] = o.dep_icao;
  j["arrIcao"] = o.arr_icao;
  j["altIcao"] = json::or_null(o.alt_icao);
  j["aircraftIcao"] = o.aircraft_icao;
  j["registration"] = json::or_null(o.registration);
  j["route"] = o.route;
  j["cruiseLevel"] = o.cruise_level;
  j["blockFuelKg"] = o.block_fuel_kg;
  j["tripFuelKg"] = o.trip_fuel_kg;
  j["taxiFuelKg"] = o.taxi_fuel_kg;
  j["zfwKg"] = o.zfw_kg;
  j["towKg"] = o.tow_kg;
  j["paxCount"] = o.pax_count;
  j["cargoKg"] = o.cargo_kg;
  j["schedOut"] = o.sched_out;
  j["schedIn"] = o.sched_in;
  j["generatedAt"] = o.generated_at;
  return j;
}

Json to_json(const DeadheadRequest& r) {
  Json j = Json::object();
  j["toIcao"] = r.to_icao;
  j["icaoType"] = json::or_null(r.icao_type);
  return j;
}

Json to_json(const DeadheadResult& d) {
  Json j = Json::object();
  j["locationIcao"] = d.location_icao;
  j["aircraft"] = d.aircraft ? to_json(*d.aircraft) : Json(nullptr);
  return j;
}

namespace {

// Any Unicode white space goes from both ends: a code copied from a web page or a document often
// brings a no-break space along. ICAO codes are ASCII, so only ASCII letters change case; other
// characters pass through unchanged and the service judges them.
std::string trim_upper(std::string_view s) {
  std::string out(utf8::trim(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

DeadheadRequest make_deadhead_request(std::string_view to_icao,
                                      const std::optional<std::string>& icao_type) {
  DeadheadRequest r;
  r.to_icao = trim_upper(to_icao);
  if (icao_type) {
    std::string t = trim_upper(*icao_type);
    if (!t.empty()) r.icao_type = std::move(t);
  }
  return r;
}

}  // namespace tre::api
