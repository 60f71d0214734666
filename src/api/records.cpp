#include "api/records.hpp"

#include <cctype>

#include "core/utf8.hpp"

namespace tre::api {

namespace {

using json::Record;

// Shorthands that keep the field tables below readable.
#define TRE_TRY(var, expr)            \
  auto var##_r = (expr);              \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

Result<std::string> req_text(const Record& r, std::string_view key) {
  return r.required<std::string>(key, json::read_string);
}
Result<std::optional<std::string>> opt_text(const Record& r, std::string_view key) {
  return r.optional<std::string>(key, json::read_string);
}
Result<std::int64_t> req_int(const Record& r, std::string_view key) {
  return r.required<std::int64_t>(key, json::read_i64);
}
Result<bool> req_flag(const Record& r, std::string_view key) {
  return r.required<bool>(key, json::read_bool);
}

Result<std::vector<std::string>> read_texts(const Json& value) {
  return json::read_list<std::string>(value, json::read_string);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Pilot> read_pilot(const Json& value) {
  // The positional form may leave off the four fields that have defaults or may be none.
  TRE_TRY(r, Record::open(value, "struct Pilot",
                          {"id", "pilotId", "name", "rank", "locationIcao", "homeIcao",
                           "simbriefLinked", "hoppieStation", "airlineIcao", "charterEnabled",
                           "deadheadEnabled", "privateFlights", "banner", "bannerLink"},
                          10));
  Pilot p;
  TRE_TRY(id, req_text(r, "id"));
  TRE_TRY(pilot_id, req_text(r, "pilotId"));
  TRE_TRY(name, req_text(r, "name"));
  TRE_TRY(rank, opt_text(r, "rank"));
  TRE_TRY(location, opt_text(r, "locationIcao"));
  TRE_TRY(home, opt_text(r, "homeIcao"));
  TRE_TRY(simbrief, req_flag(r, "simbriefLinked"));
  TRE_TRY(hoppie, req_text(r, "hoppieStation"));
  TRE_TRY(airline, req_text(r, "airlineIcao"));
  TRE_TRY(charter, req_flag(r, "charterEnabled"));
  TRE_TRY(deadhead, r.with_default<bool>("deadheadEnabled", false, json::read_bool));
  TRE_TRY(private_flights, r.with_default<bool>("privateFlights", false, json::read_bool));
  TRE_TRY(banner, opt_text(r, "banner"));
  TRE_TRY(banner_link, opt_text(r, "bannerLink"));
  p.id = std::move(id);
  p.pilot_id = std::move(pilot_id);
  p.name = std::move(name);
  p.rank = std::move(rank);
  p.location_icao = std::move(location);
  p.home_icao = std::move(home);
  p.simbrief_linked = simbrief;
  p.hoppie_station = std::move(hoppie);
  p.airline_icao = std::move(airline);
  p.charter_enabled = charter;
  p.deadhead_enabled = deadhead;
  p.private_flights = private_flights;
  p.banner = std::move(banner);
  p.banner_link = std::move(banner_link);
  return p;
}

Result<AircraftRef> read_aircraft_ref(const Json& value) {
  TRE_TRY(r, Record::open(value, "struct AircraftRef",
                          {"id", "registration", "icaoType", "subfleet", "locationIcao", "selcal"}));
  AircraftRef a;
  TRE_TRY(id, req_int(r, "id"));
  TRE_TRY(registration, req_text(r, "registration"));
  TRE_TRY(icao_type, req_text(r, "icaoType"));
  TRE_TRY(subfleet, req_text(r, "subfleet"));
  TRE_TRY(location, opt_text(r, "locationIcao"));
  TRE_TRY(selcal, opt_text(r, "selcal"));
  a.id = id;
  a.registration = std::move(registration);
  a.icao_type = std::move(icao_type);
  a.subfleet = std::move(subfleet);
  a.location_icao = std::move(location);
  a.selcal = std::move(selcal);
  return a;
}

Result<BidItem> read_bid_item(const Json& value) {
  TRE_TRY(r, Record::open(value, "struct BidItem",
                          {"bidId", "flightId", "flightNumber", "callsign", "depIcao", "arrIcao",
                           "altIcao", "stdUtc", "blockMinutes", "route", "level", "aircraft",
                           "eligibleTypes"}));
  BidItem b;
  TRE_TRY(bid_id, req_int(r, "bidId"));
  TRE_TRY(flight_id, req_int(r, "flightId"));
  TRE_TRY(flight_number, req_text(r, "flightNumber"));
  TRE_TRY(callsign, req_text(r, "callsign"));
  TRE_TRY(dep, req_text(r, "depIcao"));
  TRE_TRY(arr, req_text(r, "arrIcao"));
  TRE_TRY(alt, opt_text(r, "altIcao"));
  TRE_TRY(std_utc, opt_text(r, "stdUtc"));
  TRE_TRY(block, req_int(r, "blockMinutes"));
  TRE_TRY(route, opt_text(r, "route"));
  TRE_TRY(level, r.optional<std::int64_t>("level", json::read_i64));
  TRE_TRY(aircraft, r.optional<AircraftRef>("aircraft", read_aircraft_ref));
  TRE_TRY(eligible, r.required<std::vector<std::string>>("eligibleTypes", read_texts));
  b.bid_id = bid_id;
  b.flight_id = flight_id;
  b.flight_number = std::move(flight_number);
  b.callsign = std::move(callsign);
  b.dep_icao = std::move(dep);
  b.arr_icao = std::move(arr);
  b.alt_icao = std::move(alt);
  b.std_utc = std::move(std_utc);
  b.block_minutes = block;
  b.route = std::move(route);
  b.level = level;
  b.aircraft = std::move(aircraft);
  b.eligible_types = std::move(eligible);
  return b;
}

Result<std::vector<BidItem>> read_bids(const Json& value) {
  return json::read_list<BidItem>(value, read_bid_item);
}

Result<std::vector<AircraftRef>> read_fleet(const Json& value) {
  return json::read_list<AircraftRef>(value, read_aircraft_ref);
}

Result<OfpSummary> read_ofp_summary(const Json& value) {
  TRE_TRY(r, Record::open(value, "struct OfpSummary",
                          {"id", "callsign", "flightNumber", "depIcao", "arrIcao", "altIcao",
                           "aircraftIcao", "registration", "route", "cruiseLevel", "blockFuelKg",
                           "tripFuelKg", "taxiFuelKg", "zfwKg", "towKg", "paxCount", "cargoKg",
                           "schedOut", "schedIn", "generatedAt"}));
  OfpSummary o;
  TRE_TRY(id, req_text(r, "id"));
  TRE_TRY(callsign, req_text(r, "callsign"));
  TRE_TRY(flight_number, req_text(r, "flightNumber"));
  TRE_TRY(dep, req_text(r, "depIcao"));
  TRE_TRY(arr, req_text(r, "arrIcao"));
  TRE_TRY(alt, opt_text(r, "altIcao"));
  TRE_TRY(aircraft_icao, req_text(r, "aircraftIcao"));
  TRE_TRY(registration, opt_text(r, "registration"));
  TRE_TRY(route, req_text(r, "route"));
  TRE_TRY(cruise, req_int(r, "cruiseLevel"));
  TRE_TRY(block_fuel, req_int(r, "blockFuelKg"));
  TRE_TRY(trip_fuel, req_int(r, "tripFuelKg"));
  TRE_TRY(taxi_fuel, r.with_default<std::int64_t>("taxiFuelKg", 0, json::read_i64));
  TRE_TRY(zfw, req_int(r, "zfwKg"));
  TRE_TRY(tow, req_int(r, "towKg"));
  TRE_TRY(pax, req_int(r, "paxCount"));
  TRE_TRY(cargo, req_int(r, "cargoKg"));
  TRE_TRY(sched_out, req_text(r, "schedOut"));
  TRE_TRY(sched_in, req_text(r, "schedIn"));
  TRE_TRY(generated, req_text(r, "generatedAt"));
  o.id = std::move(id);
  o.callsign = std::move(callsign);
  o.flight_number = std::move(flight_number);
  o.dep_icao = std::move(dep);
  o.arr_icao = std::move(arr);
  o.alt_icao = std::move(alt);
  o.aircraft_icao = std::move(aircraft_icao);
  o.registration = std::move(registration);
  o.route = std::move(route);
  o.cruise_level = cruise;
  o.block_fuel_kg = block_fuel;
  o.trip_fuel_kg = trip_fuel;
  o.taxi_fuel_kg = taxi_fuel;
  o.zfw_kg = zfw;
  o.tow_kg = tow;
  o.pax_count = pax;
  o.cargo_kg = cargo;
  o.sched_out = std::move(sched_out);
  o.sched_in = std::move(sched_in);
  o.generated_at = std::move(generated);
  return o;
}

Result<DeadheadResult> read_deadhead_result(const Json& value) {
  TRE_TRY(r, Record::open(value, "struct DeadheadResult", {"locationIcao", "aircraft"}));
  DeadheadResult d;
  TRE_TRY(location, req_text(r, "locationIcao"));
  TRE_TRY(aircraft, r.optional<AircraftRef>("aircraft", read_aircraft_ref));
  d.location_icao = std::move(location);
  d.aircraft = std::move(aircraft);
  return d;
}

#undef TRE_TRY

Json to_json(const Pilot& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["pilotId"] = p.pilot_id;
  j["name"] = p.name;
  j["rank"] = opt_json(p.rank);
  j["locationIcao"] = opt_json(p.location_icao);
  j["homeIcao"] = opt_json(p.home_icao);
  j["simbriefLinked"] = p.simbrief_linked;
  j["hoppieStation"] = p.hoppie_station;
  j["airlineIcao"] = p.airline_icao;
  j["charterEnabled"] = p.charter_enabled;
  j["deadheadEnabled"] = p.deadhead_enabled;
  j["privateFlights"] = p.private_flights;
  j["banner"] = opt_json(p.banner);
  j["bannerLink"] = opt_json(p.banner_link);
  return j;
}

Json to_json(const AircraftRef& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["registration"] = a.registration;
  j["icaoType"] = a.icao_type;
  j["subfleet"] = a.subfleet;
  j["locationIcao"] = opt_json(a.location_icao);
  j["selcal"] = opt_json(a.selcal);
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
  j["altIcao"] = opt_json(b.alt_icao);
  j["stdUtc"] = opt_json(b.std_utc);
  j["blockMinutes"] = b.block_minutes;
  j["route"] = opt_json(b.route);
  j["level"] = opt_json(b.level);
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
  j["altIcao"] = opt_json(o.alt_icao);
  j["aircraftIcao"] = o.aircraft_icao;
  j["registration"] = opt_json(o.registration);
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
  j["icaoType"] = opt_json(r.icao_type);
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
