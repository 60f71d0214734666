#pragma once
// The presence report task: one POST /crew/presence through the flight service's web-API client
// (bearer token, one refresh after a 401); a readable answer becomes the presence context, any
// failure (no connection, signed out, an error status, an unreadable answer) is dropped without a
// retry. start_presence_report (presence.hpp) runs it as a task of its own.
//
// Heavy header (the task runtime): include it where tasks run.

#include <memory>

#include "core/runtime.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/presence.hpp"

namespace tre::flight {

// `stop`, when given, ends a request under way; it must outlive the task.
rt::Task<void> report_presence(std::shared_ptr<FlightService> service, rt::Runtime& runtime, PresenceReport report,
                               const rt::StopSignal* stop = nullptr);

}  // namespace tre::flight
