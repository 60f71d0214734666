#pragma once
// JSON forms of the simulator records. A sample is stored inside the active flight's document, so
// the writer's key order and the reader's defaults are part of the stored format:
//   - keys in the declared order of SimState; a non-finite double is written as null (and read back
//     as NaN, so a stored flight with one odd sample stays readable);
//   - pressAltFt and indAltFt read as 0 and transponderOn as false when missing (older documents),
//     doorsOpen and sharedSeat as empty; every other key is required.

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sim/sim_state.hpp"

namespace tre::sim {

json::Json sim_state_json(const SimState& sample);
// null for no sample.
json::Json sim_state_json(const std::optional<SimState>& sample);
// null reads as no sample.
Result<std::optional<SimState>> read_sim_state(const json::Json& value);

// null or {"guest": bool, "role": number}.
json::Json shared_seat_json(const std::optional<SharedSeat>& seat);
Result<std::optional<SharedSeat>> read_shared_seat(const json::Json& value);

// "MSFS" or "XPLANE".
json::Json sim_kind_to_json(SimKind kind);
Result<SimKind> read_sim_kind(const json::Json& value);

// {"sim", "state", "message"}.
json::Json link_status_json(const LinkStatus& status);

}  // namespace tre::sim
