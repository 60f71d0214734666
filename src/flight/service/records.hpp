#pragma once
// The records of the active flight that travel between the flight step, the uploader, filing, the
// stored document and the flight view: the position report, the airline's messages as kept in the
// flight's inbox, and the filed report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "flight/tracker/events.hpp"
#include "sim/sim_state.hpp"

namespace tre::flight {

// One position report, queued as an outbox row of kind "position". Figures are whole numbers
// (halves away from zero, saturating, NaN gives 0); latitude and longitude are limited to their
// ranges, and one that is not a number stays NaN (written as null).
struct Position {
  std::string at;  // RFC 3339 UTC with milliseconds
  double lat = 0;
  double lon = 0;
  std::int64_t altitude_ft = 0;
  std::int64_t agl = 0;
  std::int64_t heading_deg = 0;      // 0..359
  std::int64_t ground_speed_kt = 0;  // at least 0
  std::int64_t ias_kt = 0;           // at least 0
  std::int64_t vertical_fpm = 0;
  std::int64_t fuel_kg = 0;          // at least 0
  FlightPhase phase = FlightPhase::Preflight;
  bool operator==(const Position&) const = default;
};

// A heading in whole degrees 0..359: rounded, then the non-negative remainder of division by 360.
std::int64_t heading_0_359(double heading);

// The report of one sample with the tracker's phase after it.
Position position_from_sample(const sim::SimState& sample, FlightPhase phase);
// Compact JSON, keys in field order.
std::string serialize_position(const Position& position);
json::Json position_to_json(const Position& position);
// All eleven keys required, integers whole; other keys skipped.
Result<Position> read_position(const json::Json& value);

enum class UplinkKind : std::uint8_t { Telex, Loadsheet, Weather, Gate, FreeText };
std::string_view uplink_kind_name(UplinkKind kind);  // "FREE_TEXT"
json::Json uplink_kind_to_json(UplinkKind kind);
Result<UplinkKind> read_uplink_kind(const json::Json& value);

// A message from the airline to the crew.
struct Uplink {
  std::string id;
  UplinkKind kind = UplinkKind::Telex;
  std::string from;
  std::string body;
  std::string at;  // as the airline gave it
  bool operator==(const Uplink&) const = default;
};
Result<Uplink> read_uplink(const json::Json& value);

// An uplink as kept in the flight's inbox, with the time this client received it.
struct InboxItem {
  Uplink uplink;
  std::string received_at;  // RFC 3339 UTC with milliseconds
  bool operator==(const InboxItem&) const = default;
};
// Flat: "id", "kind", "from", "body", "at", "receivedAt".
json::Json inbox_item_to_json(const InboxItem& item);
// All six keys required.
Result<InboxItem> deserialize_inbox_item(const json::Json& value);
json::Json inbox_to_json(const std::vector<InboxItem>& inbox);
Result<std::vector<InboxItem>> read_inbox(const json::Json& value);

// The filed report: stored with the flight while it waits for the airline, and the body of the
// completion request. Absent optional fields are left out of the JSON, never written as null.
struct CompleteFlight {
  std::string out_at;
  std::string off_at;
  std::string on_at;
  std::string in_at;
  std::int64_t fuel_out_kg = 0;
  std::int64_t fuel_off_kg = 0;
  std::int64_t fuel_on_kg = 0;
  std::int64_t fuel_in_kg = 0;
  std::optional<std::int64_t> zfw_kg;
  std::optional<std::int64_t> tow_kg;
  std::optional<std::int64_t> ldw_kg;
  std::int64_t distance_nm = 0;
  std::optional<std::int64_t> cruise_level;
  std::string actual_arr_icao;
  std::optional<std::string> dep_gate;
  std::optional<std::string> arr_gate;
  std::optional<std::string> dep_runway;
  std::optional<std::string> arr_runway;
  std::int64_t landing_rate_fpm = 0;
  double landing_g = 1.0;
  std::optional<double> touchdown_pitch;
  std::optional<std::int64_t> touchdown_dist_ft;
  std::optional<std::string> delay_code;
  std::optional<std::string> notes;
  std::vector<FlightEvent> events;
  bool operator==(const CompleteFlight&) const = default;
};

json::Json complete_flight_to_json(const CompleteFlight& report);
std::string serialize_complete_flight(const CompleteFlight& report);
// The object form (keys in any order, others skipped) or the 25 values in wire order; thirteen
// fields are required, the twelve optional ones accept null.
Result<CompleteFlight> read_complete_flight(const json::Json& value);

}  // namespace tre::flight
