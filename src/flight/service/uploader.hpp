#pragma once
// The report uploader: one long-lived task that empties the active flight's outbox into the
// airline's web API in queue order, pages of at most 200 positions, 200 events and 50 message
// acknowledgements at a time, and files a queued report instead once one is waiting. Rows leave the
// outbox only after the airline accepted them (or refused them for good with 400 or 422), so
// delivery is at least once and in order: a crash between the airline's answer and the delete
// sends the same rows again.
//
// Heavy header (the task runtime): include it where tasks run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/api_client.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/records.hpp"

namespace tre::flight {

inline constexpr std::size_t kMaxAcksPerPass = 50;

// Whether the airline still sees the flight in progress.
enum class ReportState : std::uint8_t { InProgress, Cancelled };

// The airline's answer to one page of reports.
struct ReportAck {
  ReportState state = ReportState::InProgress;
  std::vector<Uplink> uplinks;
  bool ok = false;
};
// "state", "uplinks" and "ok" required, other keys skipped.
Result<ReportAck> read_report_ack(const json::Json& value);

// The body of one page: {"phase", "positions", "events", "ackUplinks"} in this order.
json::Json report_page_body(FlightPhase phase, json::Json positions, json::Json events,
                            const std::vector<std::string>& acks);

// The wait before the next pass: 15 s after a success; after `failures` failed passes in a row
// min(2^min(failures, 6), 120) s times (0.5 + 0.5 u), at least 1 s. `u` lies in [0, 1).
std::chrono::milliseconds uploader_wait(std::uint32_t failures, double u);

// One pass: the next page of the active flight's outbox and its pending acknowledgements to the
// airline. True when a page came back full, so more may be waiting. Holds the upload lock for its
// whole run.
rt::Task<api::ApiResult<bool>> upload_reports(FlightService& service, rt::Runtime& runtime);
// The same, for a caller that already holds the upload lock (filing's flush).
rt::Task<api::ApiResult<bool>> upload_reports_locked(FlightService& service, rt::Runtime& runtime);

// Ends the uploader's current wait early (remembered when it is busy).
void wake(FlightService& service);

struct UploaderOptions {
  rt::Timers* timers = &rt::real_timers();
  // Uniform in [0, 1); the backoff's random factor.
  std::function<double()> random;
  rt::StopSignal stop;
};

// The uploader's loop; runs until `options.stop` is requested.
rt::Task<void> run_report_uploader(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                                   UploaderOptions options);
// Starts the loop on the runtime (once, at start-up, after the restored flight is in place).
void spawn_report_uploader(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                           UploaderOptions options = {});

}  // namespace tre::flight
