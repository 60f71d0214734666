#pragma once
// The tracker's one entry point and the operations every raiser of events uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight/tracker/tracker.hpp"

namespace tre::flight {

// Steps the tracker with one sample and returns the events it raised, in order; each has also been
// appended to the tracker's log. Never fails. The first sample only primes the tracker. Paused
// samples keep the tracker still; everything else runs the simulator watch (crash, pause, slew,
// rate, repositions), the clock, distance and smoothed vertical speed, the system and limit
// detectors and the phase machine, in that order.
std::vector<FlightEvent> track_sample(Tracker& tracker, const sim::SimState& sample);

// Builds one event (at = at_ms as RFC 3339, phase = the tracker's phase now, message cut to 240
// characters, data only when given), appends it to the tracker's log and a copy to `events`.
void log_flight_event(Tracker& tracker, std::vector<FlightEvent>& events, EventCode code,
                      std::int64_t at_ms, std::string_view message, EventData data = {});

// Records a reposition: SIM_RESET when the aircraft sits at a planned airport (ground_airport),
// TELEPORT otherwise; data "distanceNm" (whole) plus `extra`.
void log_reposition(Tracker& tracker, std::vector<FlightEvent>& events, const sim::SimState& sample,
                    double distance_nm, std::string_view reason, EventData extra = {});

// The planned airport the aircraft is parked or taxiing at: the departure before OFF, the actual
// (else planned) arrival after ON, none in between or in the air; only within 3 NM of the table's
// position for it.
std::optional<std::string> ground_airport(const Tracker& tracker, const sim::SimState& sample);

}  // namespace tre::flight
