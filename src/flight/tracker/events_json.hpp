#pragma once
// JSON forms of phases, event codes and events: written compact with keys in a fixed order, read
// strictly (exactly the upper-case names; an event needs "at", "code", "phase" and "message").

#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "flight/tracker/events.hpp"

namespace tre::flight {

json::Json phase_to_json(FlightPhase phase);
Result<FlightPhase> read_phase(const json::Json& value);
json::Json event_code_to_json(EventCode code);
Result<EventCode> read_event_code(const json::Json& value);

// {"at","code","phase","message"[,"data"]}; a non-finite data number is written as null.
json::Json event_to_json(const FlightEvent& event);
// The events in list order.
json::Json events_to_json(const std::vector<FlightEvent>& events);
// The first four keys are required; "data" may be missing, null or an object of scalars; other
// keys are skipped.
Result<FlightEvent> read_flight_event(const json::Json& value);
Result<std::vector<FlightEvent>> read_event_list(const json::Json& value);

}  // namespace tre::flight
