#pragma once
// The stored JSON form of the tracker (inside the active flight's document under "tracker").
//
// Keys are written in a fixed order, camelCase for the tracker and its records, snake_case inside
// "holds" and "flags". Absent values are written as null; a double that is not finite is written as
// null and read back as NaN, so a stored flight stays readable after an odd sample. Reading takes
// keys in any order and skips unknown ones; a key given twice, a missing required key or a value of
// the wrong type makes the whole tracker unreadable.

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "flight/tracker/events_json.hpp"
#include "flight/tracker/tracker.hpp"

namespace tre::flight {

json::Json tracker_to_json(const Tracker& tracker);
Result<Tracker> read_tracker(const json::Json& value);

json::Json plan_info_to_json(const PlanInfo& plan);
Result<PlanInfo> read_plan_info(const json::Json& value);

// null when absent.
json::Json mark_to_json(const std::optional<Mark>& mark);
Result<Mark> read_mark(const json::Json& value);
json::Json oooi_to_json(const Oooi& oooi);
Result<Oooi> read_oooi(const json::Json& value);
json::Json landing_to_json(const std::optional<Landing>& landing);
Result<Landing> read_landing(const json::Json& value);

// {"since": null} or {"since": [clock, atMs]}.
json::Json hold_to_json(const Hold& hold);
Result<Hold> read_hold(const json::Json& value);
json::Json holds_to_json(const Holds& holds);
Result<Holds> read_holds(const json::Json& value);
json::Json flags_to_json(const Flags& flags);
Result<Flags> read_flags(const json::Json& value);

}  // namespace tre::flight
