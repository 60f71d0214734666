#pragma once
// Starting a flight: the page's request, the departure check, the body of POST /flights and the
// airline's answer, and the new active flight built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "flight/service/active_flight.hpp"
#include "flight/service/flight_view.hpp"
#include "sim/sim_state.hpp"

namespace tre::api {
struct ApiClient;
}
namespace tre::sim {
class Hub;
}

namespace tre::flight {

class FlightService;

inline constexpr std::string_view kConnectToStart = "Connect your simulator to start.";
inline constexpr std::string_view kCouldNotStartTracking = "Could not start tracking.";
// Farthest the aircraft may stand from the departure airport, in NM (exactly this is fine).
inline constexpr double kDepartureRadiusNm = 5.0;

// The argument `req` of start_flight, as the command bridge reads it (api/records.hpp).
using StartRequest = api::StartRequest;

// The airline's answer to POST /flights. The Hoppie station and report interval are required but
// not used: the report cadence is the client's own.
struct FlightStarted {
  std::string pirep_id;
  std::string callsign;
  std::string flight_number;
  std::string dep_icao;
  std::string arr_icao;
  bool operator==(const FlightStarted&) const = default;
};

Result<FlightStarted> read_flight_started(const json::Json& value);

// The aircraft's "icao title" as the simulator names it (empty parts dropped), first 120
// characters; may be empty.
std::string sim_aircraft_text(const sim::AircraftIdentity& identity);
// White space trimmed at both ends, first 12 characters; none when nothing is left.
std::optional<std::string> clean_gate(const std::optional<std::string>& gate);

// The body of POST /flights: optional keys left out when absent (never null), "private" only when
// true, "simAircraft" "Unknown" when the text is empty.
json::Json start_flight_body(const StartRequest& req, sim::SimKind sim, std::string_view sim_aircraft,
                             std::string_view client_version);

// The new flight from the request, the airline's answer and the simulator's latest sample: a new
// tracker primed with that sample, nothing queued, nothing saved yet.
ActiveFlight new_active_flight(const StartRequest& req, const FlightStarted& started,
                               sim::SimKind sim, std::string sim_aircraft,
                               const sim::SimState& sample, std::int64_t started_at_ms);

// Whether the aircraft stands at the departure airport.
struct DepartureCheck {
  bool connected = false;
  bool ok = false;
  std::optional<double> distance_nm;  // rounded to 0.1 NM
  std::string message;
  bool operator==(const DepartureCheck&) const = default;
};

// The check against the latest sample of the active simulator (none: not connected). `dep_icao`
// as the pilot typed it: looked up upper-cased, repeated unchanged when the list lacks it.
DepartureCheck check_departure_at(const std::optional<sim::SimState>& sample, std::string_view dep_icao);

// The check against the hub's latest snapshot (check_departure answers with it at once).
DepartureCheck check_departure_position(const sim::Hub& hub, std::string_view dep_icao);

// {"connected","ok","distanceNm","message"}; distanceNm null when absent or not finite.
json::Json departure_check_to_json(const DepartureCheck& check);

// The start once the checks have passed, with the simulator's snapshot: POST /flights with the
// shell's web-API client (blocking), then the new flight saved, made active and published. Any
// failure before the airline accepted leaves no trace; the answer is the new flight's view.
Result<FlightView> register_flight(FlightService& service, const api::ApiClient& api,
                                   const StartRequest& req, sim::SimKind sim,
                                   const sim::AircraftIdentity& aircraft, const sim::SimState& sample,
                                   std::string_view client_version);

// start_flight: refused at once while a flight is active; then the departure check on the hub's
// latest sample; then, with the hub's snapshot read again, register_flight. Blocking (the POST).
Result<FlightView> start_flight(FlightService& service, const sim::Hub& hub, const api::ApiClient& api,
                                const StartRequest& req, std::string_view client_version);

}  // namespace tre::flight
