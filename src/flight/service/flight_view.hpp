#pragma once
// The page's view of the active flight: a flat, display-ready copy in which every figure is
// rounded (halves away from zero, saturating, NaN gives 0), every time is RFC 3339 text, and the
// block and air times, fuel used, delay and score are computed. Built fresh for every reader
// (get_flight, bootstrap, the "flight" event, the flight start's answer).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "flight/service/active_flight.hpp"

namespace tre::flight {

class FlightService;

// Both null when the mark does not exist.
struct MarkView {
  std::optional<std::string> at;
  std::optional<std::int64_t> fuel_kg;
  bool operator==(const MarkView&) const = default;
};

// From the flight's last sample.
struct LiveView {
  std::int64_t altitude_ft = 0;   // indicated
  std::int64_t flight_level = 0;  // pressure altitude / 100
  std::int64_t gs_kt = 0;
  std::int64_t ias_kt = 0;
  std::int64_t vs_fpm = 0;
  std::int64_t fuel_kg = 0;
  std::int64_t heading = 0;  // 0..359
  bool on_ground = false;
  bool paused = false;
  bool operator==(const LiveView&) const = default;
};

// Key order of the JSON form is field order.
struct FlightView {
  FlightContext ctx;
  FlightPhase phase = FlightPhase::Preflight;
  std::string phase_label;
  MarkView out;
  MarkView off;
  MarkView on;
  MarkView in;
  std::optional<LiveView> live;
  std::int64_t distance_nm = 0;
  std::optional<std::int64_t> cruise_level;
  std::optional<std::int64_t> landing_rate_fpm;
  std::optional<double> landing_g;        // two decimals
  std::optional<double> touchdown_pitch;  // one decimal
  std::uint32_t bounces = 0;
  std::optional<std::string> actual_arr_icao;
  bool diverted = false;
  std::optional<std::int64_t> zfw_kg;
  std::optional<std::int64_t> tow_kg;
  std::optional<std::int64_t> ldw_kg;
  std::optional<std::int64_t> block_minutes;
  std::optional<std::int64_t> air_minutes;
  std::optional<std::int64_t> fuel_used_kg;
  std::optional<std::int64_t> delay_minutes;  // negative for an early departure
  std::optional<std::int64_t> score;          // 0..100, with a landing only
  std::vector<FlightEvent> events;            // the newest 150 of the log, oldest first
  std::vector<InboxItem> inbox;
  std::int64_t queued = 0;                    // outbox rows of this flight, and rows held in memory
  std::optional<std::string> last_report_ok_at;
  std::optional<std::string> last_error;
  bool can_file = false;  // all four block and air marks exist
  bool filing = false;    // a filed report waits for the airline
  std::optional<std::string> filing_error;  // the airline's refusal of the last filed report
  // Why the store cannot take the flight's writes and what to do; none while it takes them.
  std::optional<std::string> store_error;
};

// Most events the view carries; the score still counts the whole log.
inline constexpr std::size_t kViewEvents = 150;

// The view of one flight with `queued` outbox rows.
FlightView flight_view_of(const ActiveFlight& flight, std::int64_t queued);

// The active flight's view, or none without one. Holds the active-flight mutex for the build and
// the store's inside it for the outbox count (a failing count gives 0).
std::optional<FlightView> build_flight_view(FlightService& service);

json::Json flight_view_to_json(const FlightView& view);
std::string serialize_flight_view(const FlightView& view);
// The view's JSON or null.
json::Json flight_view_json(const std::optional<FlightView>& view);

// Unix ms of an RFC 3339 date-time with an offset ("Z", "z" or ±hh:mm), a "T", "t" or blank
// between date and time, and an optional fraction (cut to whole milliseconds); none otherwise.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tre::flight
