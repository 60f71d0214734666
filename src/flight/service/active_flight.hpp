#pragma once
// The active flight: everything the client knows about the one flight it follows, kept whole in
// memory by the flight service and mirrored whole as one JSON document in the store under
// "active_flight", so that a flight survives a crash or a restart.
//
// The document's key order is part of the stored format. Reading takes keys in any order, skips
// unknown ones, and refuses the whole document for a missing required key, a key given twice, a
// wrong type (null included for a required key), an inexact integer or an unknown name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "flight/service/records.hpp"
#include "flight/tracker/tracker.hpp"
#include "sim/sim_state.hpp"

namespace tre::flight {

// The online network the pilot flies on; written and read as its name.
enum class NetworkKind : std::uint8_t { Offline, Vatsim, Pilotedge, Fsdn };
std::string_view network_name(NetworkKind network);  // "PILOTEDGE"
std::optional<NetworkKind> network_from_name(std::string_view name);
json::Json network_to_json(NetworkKind network);
Result<NetworkKind> read_network(const json::Json& value);

// The identifiers and plan of the flight; the flight view hands it to the page whole.
struct FlightContext {
  std::string pirep_id;  // goes into every later path about the flight (percent-encoded)
  std::string callsign;
  std::string flight_number;
  std::string dep_icao;
  std::string arr_icao;
  std::optional<std::string> alt_icao;
  api::AircraftRef aircraft;
  sim::SimKind simulator = sim::SimKind::Msfs;
  std::string sim_aircraft;  // at most 120 characters, may be empty
  NetworkKind network = NetworkKind::Offline;
  std::optional<std::string> sched_out;
  std::optional<std::string> sched_in;
  std::optional<std::int64_t> planned_fuel_kg;
  std::optional<std::int64_t> cruise_level;  // hundreds of feet
  std::optional<std::string> route;
  std::optional<std::string> dep_gate;  // at most 12 characters
  std::int64_t started_at_ms = 0;
  bool operator==(const FlightContext&) const = default;
};

struct ActiveFlight {
  FlightContext ctx;
  Tracker tracker;
  std::vector<InboxItem> inbox;             // oldest first
  std::vector<std::string> pending_acks;    // received message ids not yet acknowledged
  std::optional<CompleteFlight> filing;     // the filed report still waiting for the airline
  std::int64_t last_position_ms = 0;        // sample time of the last queued position; 0: none
  std::int64_t last_persist_ms = 0;         // sample time of the flight step's last save
  std::optional<std::int64_t> last_report_ok_ms;
  std::optional<std::string> last_error;
  std::optional<sim::SimState> last_sample;
  // Why the airline refused the last filed report; kept (unlike `last_error`, which the next
  // acknowledged upload clears) until the pilot files again.
  std::optional<std::string> filing_error;
  // The queued report went out to the airline at least once (or was going out when the client
  // stopped) without an answer that settled it: the airline may have it already.
  bool filing_sent = false;
  bool operator==(const ActiveFlight&) const = default;
};

// The seventeen keys of "ctx", in order; absent values as null.
json::Json serialize_flight_context(const FlightContext& ctx);
Result<FlightContext> deserialize_flight_context(const json::Json& value);

json::Json active_flight_to_json(const ActiveFlight& flight);
// The document as stored: compact, the ten keys in order.
std::string serialize_active_flight(const ActiveFlight& flight);
Result<ActiveFlight> read_active_flight(const json::Json& value);
// The whole stored text (strict JSON, nothing after the document).
Result<ActiveFlight> deserialize_active_flight(std::string_view text);

}  // namespace tre::flight
