/*
 * Starts a flight in a fixed order: check that no flight is active, check that the simulator
 * stands near the departure airport, post the start to the airline, then build the active flight
 * from the request and the airline's answer and hand it to the flight service. `start_flight` runs
 * the checks and reads the hub again, and `register_flight` does the network call,
 * `new_active_flight` and `begin_flight`. `begin_flight` can still refuse if another start won the
 * race after the first check. The departure check and its JSON form are also usable on their own.
 */
#include "flight/service/flight_start.hpp"

#include <cmath>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "core/numeric.hpp"
#include "core/utf8.hpp"
#include "airports/airports.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/tracker/track.hpp"
#include "sim/hub.hpp"

namespace tre::flight {

using json::Json;

namespace {

// Limits in characters, not bytes, as counted by utf8::truncate_chars.
constexpr std::size_t kSimAircraftChars = 120;
constexpr std::size_t kGateChars = 12;

// Only ASCII a–z change, and multi-byte UTF-8 passes through untouched, so "eddf" becomes "EDDF"
// for the airport lookup.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Every listed field must be present and well typed. The hoppie station and report interval are
// read only so that a missing or mistyped one fails the answer; their values are not kept in
// FlightStarted.
Result<FlightStarted> read_flight_started(const Json& value) {
  auto rec = json::Record::open(value, "struct FlightStarted",
                                {"pirepId", "callsign", "flightNumber", "depIcao", "arrIcao",
                                 "hoppieStation", "reportIntervalSec"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  FlightStarted s;
  std::string hoppie;
  std::int64_t interval = 0;
  f.required("pirepId", s.pirep_id, json::read_string);
  f.required("callsign", s.callsign, json::read_string);
  f.required("flightNumber", s.flight_number, json::read_string);
  f.required("depIcao", s.dep_icao, json::read_string);
  f.required("arrIcao", s.arr_icao, json::read_string);
  f.required("hoppieStation", hoppie, json::read_string);
  f.required("reportIntervalSec", interval, json::read_i64);
  return f.finish(std::move(s));
}

// Joins icao and title with one space, skipping empty parts. For example, icao "B738" and title
// "Boeing 737-800" give "B738 Boeing 737-800", and both empty give "". The result is then cut to
// 120 characters.
std::string sim_aircraft_text(const sim::AircraftIdentity& identity) {
  std::string joined;
  for (const std::string* part : {&identity.icao, &identity.title}) {
    if (part->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += *part;
  }
  return std::string(utf8::truncate_chars(joined, kSimAircraftChars));
}

// Trims before truncating, so surrounding spaces do not use up the 12 characters, and a gate of
// only spaces becomes none rather than an empty string.
std::optional<std::string> clean_gate(const std::optional<std::string>& gate) {
  if (!gate) return std::nullopt;
  std::string cleaned(utf8::truncate_chars(utf8::trim(*gate), kGateChars));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Absent optional fields are left out of the body, "private" is sent only when true, and an empty
// aircraft text goes out as "Unknown".
Json start_flight_body(const StartRequest& req, sim::SimKind sim, std::string_view sim_aircraft,
                       std::string_view client_version) {
  Json o = Json::object();
  if (req.bid_id) o["bidId"] = *req.bid_id;
  if (req.charter) {
    Json c = Json::object();
    if (req.charter->flight_number) c["flightNumber"] = *req.charter->flight_number;
    c["depIcao"] = req.charter->dep_icao;
    c["arrIcao"] = req.charter->arr_icao;
    o["charter"] = std::move(c);
  }
  if (req.ofp_id) o["ofpId"] = *req.ofp_id;
  o["aircraftId"] = req.aircraft.id;
  o["simulator"] = std::string(sim::sim_kind_json(sim));
  o["simAircraft"] = sim_aircraft.empty() ? std::string("Unknown") : std::string(sim_aircraft);
  o["clientVersion"] = std::string(client_version);
  o["network"] = req.network;
  if (auto gate = clean_gate(req.gate)) o["gate"] = *gate;
  if (req.private_flight) o["private"] = true;
  return o;
}

ActiveFlight new_active_flight(const StartRequest& req, const FlightStarted& started,
                               sim::SimKind sim, std::string sim_aircraft,
                               const sim::SimState& sample, std::int64_t started_at_ms) {
  ActiveFlight f;
  FlightContext& c = f.ctx;
  c.pirep_id = started.pirep_id;
  c.callsign = started.callsign;
  c.flight_number = started.flight_number;
  c.dep_icao = started.dep_icao;
  c.arr_icao = started.arr_icao;
  c.alt_icao = req.alt_icao;
  c.aircraft = req.aircraft;
  c.simulator = sim;
  c.sim_aircraft = std::move(sim_aircraft);
  // The bridge has read the request, so the name is one of the four.
  c.network = network_from_name(req.network).value_or(NetworkKind::Offline);
  c.sched_out = req.sched_out;
  c.sched_in = req.sched_in;
  c.planned_fuel_kg = req.planned_fuel_kg;
  c.cruise_level = req.cruise_level;
  c.route = req.route;
  c.dep_gate = clean_gate(req.gate);
  c.started_at_ms = started_at_ms;

  f.tracker = new_tracker(PlanInfo{started.dep_icao, started.arr_icao, req.alt_icao}, req.cruise_level);
  // The first sample only primes the tracker; it raises nothing worth keeping.
  (void)track_sample(f.tracker, sample);
  f.last_sample = sample;
  return f;
}

// Three outcomes are possible. Without a sample, the check is not connected and not ok. A
// departure missing from the airport list passes with no distance. Otherwise the check is ok
// within kDepartureRadiusNm.
DepartureCheck check_departure_at(const std::optional<sim::SimState>& sample, std::string_view dep_icao) {
  DepartureCheck out;
  if (!sample) {
    out.message = std::string(kConnectToStart);
    return out;
  }
  out.connected = true;
  auto airport = airports::find_airport(upper_ascii(dep_icao));
  if (!airport) {
    // An airport the list lacks (a private strip) must not hold the start up.
    out.ok = true;
    out.message = fmt::format("{} is not in the airport list, so the position check is skipped.", dep_icao);
    return out;
  }
  const double d = airports::great_circle_nm(sample->lat, sample->lon, airport->lat, airport->lon);
  std::string hint;
  // The hint names another airport only when the simulator is within the radius of it. For
  // example, an aircraft parked at EDDM with departure EDDF reads "… Your simulator is at EDDM."
  if (auto nearest = airports::nearest_airport(sample->lat, sample->lon);
      nearest && nearest->first.icao != airport->icao && nearest->second <= kDepartureRadiusNm) {
    hint = fmt::format(" Your simulator is at {}.", nearest->first.icao);
  }
  out.ok = d <= kDepartureRadiusNm;
  // The stored distance is rounded to one decimal, while the message prints the unrounded distance
  // as whole nautical miles.
  out.distance_nm = round_places_half_away_from_zero(d, 1);
  out.message = out.ok ? fmt::format("At {}", airport->icao)
                       : fmt::format("Move the aircraft to {} to start. It is {:.0f} nm away.{}",
                                     airport->icao, d, hint);
  return out;
}

DepartureCheck check_departure_position(const sim::Hub& hub, std::string_view dep_icao) {
  auto snapshot = sim::read_hub_sim(hub);
  return check_departure_at(snapshot ? std::optional<sim::SimState>(std::move(snapshot->state)) : std::nullopt,
                            dep_icao);
}

Json departure_check_to_json(const DepartureCheck& check) {
  Json o = Json::object();
  o["connected"] = check.connected;
  o["ok"] = check.ok;
  // A distance that is absent (no sample, unknown airport) or not finite goes out as null, so the
  // key is always present.
  if (check.distance_nm && std::isfinite(*check.distance_nm)) {
    o["distanceNm"] = *check.distance_nm;
  } else {
    o["distanceNm"] = nullptr;
  }
  o["message"] = check.message;
  return o;
}

// The airline is asked first, and the flight is installed only after it answers. If `begin_flight`
// then refuses because a flight is already active, its error is returned as is.
Result<FlightView> register_flight(FlightService& service, const api::ApiClient& api,
                                   const StartRequest& req, sim::SimKind sim,
                                   const sim::AircraftIdentity& aircraft, const sim::SimState& sample,
                                   std::string_view client_version) {
  std::string sim_aircraft = sim_aircraft_text(aircraft);
  const Json body = start_flight_body(req, sim, sim_aircraft, client_version);
  auto started = api::api_request<FlightStarted>(api, api::Method::Post, "/flights", {}, body,
                                                 read_flight_started);
  if (!started) return fail(api::api_error_text(started.error()));

  ActiveFlight flight = new_active_flight(req, *started, sim, std::move(sim_aircraft), sample,
                                          service.clock().now_unix_ms());
  if (auto begun = service.begin_flight(std::move(flight)); !begun) return begun.error();
  auto view = build_flight_view(service);
  // The view is none when no flight is active by the time it is built, for example after a clear
  // between install and build.
  if (!view) return fail(std::string(kCouldNotStartTracking));
  return std::move(*view);
}

Result<FlightView> start_flight(FlightService& service, const sim::Hub& hub, const api::ApiClient& api,
                                const StartRequest& req, std::string_view client_version) {
  // An early refusal that saves the network call; `begin_flight` checks again under the
  // active-flight mutex.
  if (service.flight_active()) return fail(std::string(kFlightInProgress));
  if (auto check = check_departure_position(hub, req.dep_icao); !check.ok) return fail(std::move(check.message));
  // The simulator may have gone away since the check.
  auto snapshot = sim::read_hub_sim(hub);
  if (!snapshot) return fail(std::string(kConnectToStart));
  // The simulator kind, aircraft identity and first sample all come from this one fresh snapshot,
  // not from the one the check used.
  return register_flight(service, api, req, snapshot->sim, snapshot->aircraft, snapshot->state, client_version);
}

}  // namespace tre::flight
