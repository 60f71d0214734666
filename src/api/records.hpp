#pragma once
// The pilot-data records of the airline's web API, read strictly from its answers and written for
// the page.
//
// Reading: keys in any order, matched exactly; unlisted keys skipped; a repeated key, a missing
// required key or a wrong JSON type refuse the whole answer; null and a missing key both give none
// for an optional field, and a default applies only to a missing key; whole numbers are JSON
// integers within signed 64 bits (350.0 and 3.5e2 are refused). Each record is also accepted as a
// JSON array of its values in declaration order.
//
// Writing: every key, always, in declaration order; none as null; unlisted keys never reach the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::api {

using json::Json;

struct Pilot {
  std::string id;
  std::string pilot_id;
  std::string name;
  std::optional<std::string> rank;
  std::optional<std::string> location_icao;
  std::optional<std::string> home_icao;
  bool simbrief_linked = false;
  std::string hoppie_station;
  std::string airline_icao;
  bool charter_enabled = false;
  bool deadhead_enabled = false;  // false when the key is missing
  bool private_flights = false;   // false when the key is missing
  std::optional<std::string> banner;
  std::optional<std::string> banner_link;

  bool operator==(const Pilot&) const = default;
};

struct AircraftRef {
  std::int64_t id = 0;
  std::string registration;
  std::string icao_type;
  std::string subfleet;
  std::optional<std::string> location_icao;
  std::optional<std::string> selcal;

  bool operator==(const AircraftRef&) const = default;
};

struct BidItem {
  std::int64_t bid_id = 0;
  std::int64_t flight_id = 0;
  std::string flight_number;
  std::string callsign;
  std::string dep_icao;
  std::string arr_icao;
  std::optional<std::string> alt_icao;
  std::optional<std::string> std_utc;
  std::int64_t block_minutes = 0;
  std::optional<std::string> route;
  std::optional<std::int64_t> level;
  std::optional<AircraftRef> aircraft;
  std::vector<std::string> eligible_types;

  bool operator==(const BidItem&) const = default;
};

struct OfpSummary {
  std::string id;
  std::string callsign;
  std::string flight_number;
  std::string dep_icao;
  std::string arr_icao;
  std::optional<std::string> alt_icao;
  std::string aircraft_icao;
  std::optional<std::string> registration;
  std::string route;
  std::int64_t cruise_level = 0;
  std::int64_t block_fuel_kg = 0;
  std::int64_t trip_fuel_kg = 0;
  std::int64_t taxi_fuel_kg = 0;  // 0 when the key is missing
  std::int64_t zfw_kg = 0;
  std::int64_t tow_kg = 0;
  std::int64_t pax_count = 0;
  std::int64_t cargo_kg = 0;
  std::string sched_out;
  std::string sched_in;
  std::string generated_at;

  bool operator==(const OfpSummary&) const = default;
};

// The body of the deadhead call.
struct DeadheadRequest {
  std::string to_icao;
  std::optional<std::string> icao_type;

  bool operator==(const DeadheadRequest&) const = default;
};

struct DeadheadResult {
  std::string location_icao;
  std::optional<AircraftRef> aircraft;

  bool operator==(const DeadheadResult&) const = default;
};

// The page's flight start request (the argument of start_flight): which flight (a bid or a
// charter), the fleet aircraft, the network and the plan. Keys in any order, unlisted keys
// skipped; optional texts and integers take null for none; `private` may be left out (false) but
// not null. The flight service sends part of it to the airline and keeps the rest.
struct Charter {
  std::optional<std::string> flight_number;
  std::string dep_icao;
  std::string arr_icao;

  bool operator==(const Charter&) const = default;
};

struct StartRequest {
  std::optional<std::int64_t> bid_id;
  std::optional<Charter> charter;
  std::optional<std::string> ofp_id;
  AircraftRef aircraft;
  std::string network;  // "OFFLINE", "VATSIM", "PILOTEDGE" or "FSDN"
  std::optional<std::string> gate;
  std::string dep_icao;
  std::optional<std::string> alt_icao;
  std::optional<std::string> sched_out;
  std::optional<std::string> sched_in;
  std::optional<std::int64_t> planned_fuel_kg;
  std::optional<std::int64_t> cruise_level;
  std::optional<std::string> route;
  bool private_flight = false;

  bool operator==(const StartRequest&) const = default;
};

Result<StartRequest> read_start_request(const Json& value);

Result<Pilot> read_pilot(const Json& value);
Result<AircraftRef> read_aircraft_ref(const Json& value);
Result<BidItem> read_bid_item(const Json& value);
Result<std::vector<BidItem>> read_bids(const Json& value);
Result<std::vector<AircraftRef>> read_fleet(const Json& value);
Result<OfpSummary> read_ofp_summary(const Json& value);
Result<DeadheadResult> read_deadhead_result(const Json& value);

Json to_json(const Pilot& pilot);
Json to_json(const AircraftRef& aircraft);
Json to_json(const BidItem& bid);
Json to_json(const std::vector<BidItem>& bids);
Json to_json(const std::vector<AircraftRef>& fleet);
Json to_json(const OfpSummary& ofp);
Json to_json(const DeadheadRequest& request);
Json to_json(const DeadheadResult& result);

// The deadhead body from the page's arguments: both codes trimmed of any Unicode white space and
// upper-cased (ASCII letters); a type that is empty after trimming is none. The airport code gets
// nothing else: the service judges it.
DeadheadRequest make_deadhead_request(std::string_view to_icao,
                                      const std::optional<std::string>& icao_type);

}  // namespace tre::api
