/*
 * Converts the active flight, and the flight context inside it, to and from the stored JSON
 * document. Writing builds one object key by key, with the same keys in the same sequence that the
 * readers list, and hands nested parts to the tracker, inbox, filing, aircraft and sample
 * serializers. Reading opens the value as a record with the list of keys it knows, then a Fields
 * collector reads each key with its own reader. finish returns the filled value or the failure the
 * collector gathered. The network enum is written as its name, and an enumerator's value is its
 * index in the name table.
 */
#include "flight/service/active_flight.hpp"

#include <array>

#include "flight/service/enum_names.hpp"
#include "flight/tracker/tracker_json.hpp"
#include "sim/sim_json.hpp"

namespace tre::flight {

using json::Json;

namespace {

// Indexed by the NetworkKind value, so this order must stay Offline, Vatsim, Pilotedge, Fsdn. A
// new enumerator needs its name here, or network_name would index past the array.
constexpr std::array<std::string_view, 4> kNetworks = {"OFFLINE", "VATSIM", "PILOTEDGE", "FSDN"};

// Reads pendingAcks as a list whose every element must be a string.
Result<std::vector<std::string>> read_texts(const Json& value) {
  return json::read_list<std::string>(value, json::read_string);
}

}  // namespace

// A plain index lookup: Pilotedge (value 2) gives "PILOTEDGE".
std::string_view network_name(NetworkKind network) {
  return kNetworks[static_cast<std::size_t>(network)];
}

// An exact, case-sensitive comparison, so "vatsim" gives nullopt.
std::optional<NetworkKind> network_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNetworks.size(); ++i) {
    if (kNetworks[i] == name) return static_cast<NetworkKind>(i);
  }
  return std::nullopt;
}

Json network_to_json(NetworkKind network) { return std::string(network_name(network)); }

// Refuses a non-string value or an unknown name, and the message lists all four accepted names.
Result<NetworkKind> read_network(const Json& value) {
  return detail::read_enum_name<NetworkKind>(value, kNetworks, "enum NetworkKind");
}

// Every key is always written, and or_null turns an empty optional into null. The sequence must
// match the key list in deserialize_flight_context.
Json serialize_flight_context(const FlightContext& c) {
  Json o = Json::object();
  o["pirepId"] = c.pirep_id;
  o["callsign"] = c.callsign;
  o["flightNumber"] = c.flight_number;
  o["depIcao"] = c.dep_icao;
  o["arrIcao"] = c.arr_icao;
  o["altIcao"] = json::or_null(c.alt_icao);
  o["aircraft"] = api::to_json(c.aircraft);
  o["simulator"] = sim::sim_kind_to_json(c.simulator);
  o["simAircraft"] = c.sim_aircraft;
  o["network"] = network_to_json(c.network);
  o["schedOut"] = json::or_null(c.sched_out);
  o["schedIn"] = json::or_null(c.sched_in);
  o["plannedFuelKg"] = json::or_null(c.planned_fuel_kg);
  o["cruiseLevel"] = json::or_null(c.cruise_level);
  o["route"] = json::or_null(c.route);
  o["depGate"] = json::or_null(c.dep_gate);
  o["startedAtMs"] = c.started_at_ms;
  return o;
}

Result<FlightContext> deserialize_flight_context(const Json& value) {
  auto rec = json::Record::open(
      value, "struct FlightContext",
      {"pirepId", "callsign", "flightNumber", "depIcao", "arrIcao", "altIcao", "aircraft",
       "simulator", "simAircraft", "network", "schedOut", "schedIn", "plannedFuelKg",
       "cruiseLevel", "route", "depGate", "startedAtMs"});
  // A value that cannot be opened as a record returns its error before any field is read.
  if (!rec) return rec.error();
  json::Fields f(*rec);
  FlightContext c;
  f.required("pirepId", c.pirep_id, json::read_string);
  f.required("callsign", c.callsign, json::read_string);
  f.required("flightNumber", c.flight_number, json::read_string);
  f.required("depIcao", c.dep_icao, json::read_string);
  f.required("arrIcao", c.arr_icao, json::read_string);
  // Optional keys take the nulls that serialize_flight_context writes for empty members.
  f.optional("altIcao", c.alt_icao, json::read_string);
  f.required("aircraft", c.aircraft, api::read_aircraft_ref);
  f.required("simulator", c.simulator, sim::read_sim_kind);
  f.required("simAircraft", c.sim_aircraft, json::read_string);
  f.required("network", c.network, read_network);
  f.optional("schedOut", c.sched_out, json::read_string);
  f.optional("schedIn", c.sched_in, json::read_string);
  f.optional("plannedFuelKg", c.planned_fuel_kg, json::read_i64);
  f.optional("cruiseLevel", c.cruise_level, json::read_i64);
  f.optional("route", c.route, json::read_string);
  f.optional("depGate", c.dep_gate, json::read_string);
  f.required("startedAtMs", c.started_at_ms, json::read_i64);
  // finish takes the filled context and returns it, or the failure from any field above.
  return f.finish(std::move(c));
}

Json active_flight_to_json(const ActiveFlight& a) {
  Json o = Json::object();
  o["ctx"] = serialize_flight_context(a.ctx);
  o["tracker"] = tracker_to_json(a.tracker);
  o["inbox"] = inbox_to_json(a.inbox);
  o["pendingAcks"] = a.pending_acks;
  // The explicit Json(nullptr) gives both branches of the conditional the same type. A flight with
  // no filing writes null.
  o["filing"] = a.filing ? complete_flight_to_json(*a.filing) : Json(nullptr);
  o["lastPositionMs"] = a.last_position_ms;
  o["lastPersistMs"] = a.last_persist_ms;
  o["lastReportOkMs"] = json::or_null(a.last_report_ok_ms);
  o["lastError"] = json::or_null(a.last_error);
  o["lastSample"] = sim::sim_state_json(a.last_sample);
  // Written only while there is one, so documents without a refusal stay as they always were.
  if (a.filing_error) o["filingError"] = *a.filing_error;
  // Only true is written, because the reader's default of false makes a missing key mean the same
  // as false.
  if (a.filing_sent) o["filingSent"] = true;
  return o;
}

std::string serialize_active_flight(const ActiveFlight& a) {
  return json::write_compact(active_flight_to_json(a));
}

Result<ActiveFlight> read_active_flight(const Json& value) {
  // The list includes filingError and filingSent even though the writer omits them when unset, so
  // documents with or without them are read.
  auto rec = json::Record::open(value, "struct ActiveFlight",
                                {"ctx", "tracker", "inbox", "pendingAcks", "filing",
                                 "lastPositionMs", "lastPersistMs", "lastReportOkMs", "lastError",
                                 "lastSample", "filingError", "filingSent"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  ActiveFlight a;
  f.required("ctx", a.ctx, deserialize_flight_context);
  f.required("tracker", a.tracker, read_tracker);
  f.required("inbox", a.inbox, read_inbox);
  f.required("pendingAcks", a.pending_acks, read_texts);
  f.optional("filing", a.filing, read_complete_flight);
  f.required("lastPositionMs", a.last_position_ms, json::read_i64);
  f.required("lastPersistMs", a.last_persist_ms, json::read_i64);
  f.optional("lastReportOkMs", a.last_report_ok_ms, json::read_i64);
  f.optional("lastError", a.last_error, json::read_string);
  // A missing sample is none; null is read (as none) by the sample's own reader.
  f.with_default("lastSample", a.last_sample, std::nullopt, sim::read_sim_state);
  f.optional("filingError", a.filing_error, json::read_string);
  // Documents written while filing_sent was false have no key and read as false.
  f.with_default("filingSent", a.filing_sent, false, json::read_bool);
  return f.finish(std::move(a));
}

// A parse failure is returned as is, and read_active_flight never sees a partial document.
Result<ActiveFlight> deserialize_active_flight(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read_active_flight(*doc);
}

}  // namespace tre::flight
