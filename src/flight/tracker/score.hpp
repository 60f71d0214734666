#pragma once
// The landing score shown to the pilot during the flight and on the report summary (the airline
// computes its own score when the report is filed).

#include <cstdint>
#include <optional>
#include <vector>

#include "flight/tracker/tracker.hpp"

namespace tre::flight {

// 0 to 100: from the touchdown rate, less the g penalty, the penalised events of the whole log (at
// most three of each code count) and a fuel penalty when the fuel used exceeds the plan by more
// than 15 %. `fuel_used_kg` is the rounded figure the pilot sees (known only with OUT and IN).
std::int64_t flight_score(const Landing& landing, const std::vector<FlightEvent>& log,
                          std::optional<std::int64_t> fuel_used_kg,
                          std::optional<std::int64_t> planned_fuel_kg);

// The same from a tracker: nothing without a landing; fuel used from the OUT and IN marks.
std::optional<std::int64_t> flight_score(const Tracker& tracker,
                                         std::optional<std::int64_t> planned_fuel_kg);

}  // namespace tre::flight
