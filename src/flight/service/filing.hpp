#pragma once
// Filing and cancelling the active flight. Filing builds the report from the tracker's figures,
// keeps it on the flight (so it survives a restart) and posts it; a report the airline could not be
// reached for stays queued and the uploader files it later with the same `file_report`.
//
// Heavy header (the task runtime).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "flight/service/flight_service.hpp"

namespace tre::flight {

inline constexpr std::string_view kNoFlightToFile = "There is no active flight to file.";
inline constexpr std::string_view kNothingToFile = "Nothing to file.";
inline constexpr std::string_view kNotOnBlock =
    "The flight is not on block yet. File it after you set the parking brake and shut down the engines.";
inline constexpr std::string_view kBadDelayCode = "Choose a delay code from the list.";
inline constexpr std::string_view kReportQueued =
    "Your report is saved and will be filed automatically when Trelon Vorurura is reachable.";
// The airline answered that the flight is closed, gave no sentence of its own, and this client
// had not sent the report before.
inline constexpr std::string_view kFlightClosed = "Trelon Vorurura has closed this flight.";

enum class FilingState : std::uint8_t { Pending, Accepted };

// The airline's answer to a filed report.
struct FlightCompleted {
  std::string pirep_id;
  FilingState state = FilingState::Pending;
  std::int64_t score = 0;
  std::string url;
  bool operator==(const FlightCompleted&) const = default;
};
// The object form (four keys required, others skipped) or the four values in order.
Result<FlightCompleted> read_flight_completed(const json::Json& value);
json::Json flight_completed_to_json(const FlightCompleted& completed);

// How filing ended the flight. The airline took the report (`result`); or it answered that the
// flight is closed (409): after an earlier sending of this report whose answer was lost it has the
// report (no result, no `closed`), otherwise it closed the flight without it (`closed`: its own
// sentence, else kFlightClosed).
struct FiledFlight {
  std::optional<FlightCompleted> result;
  std::string callsign;
  std::optional<std::string> closed;
};
// {"result": ... or null, "callsign": ..., "closed": ... only when set}: the file_flight command's
// answer.
json::Json filed_flight_to_json(const FiledFlight& filed);

// The pilot's delay code trimmed and upper-cased: none for an empty one, an error for anything but
// two digits with an optional letter.
Result<std::optional<std::string>> normalise_delay_code(const std::optional<std::string>& code);
// The notes trimmed, at most 2000 characters; none when empty.
std::optional<std::string> normalise_notes(const std::optional<std::string>& notes);

// The report of a flight on block; `events` are the flight's events still queued.
CompleteFlight build_complete_flight(const ActiveFlight& flight, std::vector<FlightEvent> events,
                                     std::optional<std::string> delay_code,
                                     std::optional<std::string> notes);

// The filing attempt's refusal while positions or events it must follow could not all be sent.
inline constexpr std::string_view kReportsWaiting =
    "Positions and events are still waiting to be sent; the report follows them.";

// Posts the queued report, after sending everything the outbox holds for the flight (the airline
// closes the flight with the report, so nothing could follow it); on success the flight is
// cleared. The report is marked as sent (and saved) before it goes out. An answer that the flight
// is closed (409), to the flush or to the report, clears the flight (see FiledFlight). A final
// failure of the flush or of the report drops the report and records its sentence on the flight
// (`filingError`, and `lastError` for the flush's); anything else (no connection, 408, 429, 5xx,
// signed out) leaves it queued. `file_report` takes the upload lock; `file_report_locked` is for a
// caller that holds it.
rt::Task<api::ApiResult<FiledFlight>> file_report(FlightService& service, rt::Runtime& runtime);
rt::Task<api::ApiResult<FiledFlight>> file_report_locked(FlightService& service, rt::Runtime& runtime);

// The file_flight command: flush, build, queue, file. Fails with one sentence for the pilot.
rt::Task<Result<FiledFlight>> file_flight(FlightService& service, rt::Runtime& runtime,
                                          std::optional<std::string> notes,
                                          std::optional<std::string> delay_code);

// Whether a 2xx answer to the cancel request is the airline's: an empty body or a JSON document.
bool cancel_confirmed(std::string_view body);

// The cancel_flight command: tells the airline, then removes the flight (also when the airline no
// longer knows it: 404 or 409). Without a flight nothing is sent.
rt::Task<Status> cancel_flight(FlightService& service, rt::Runtime& runtime);

}  // namespace tre::flight
