#include "flight/tracker/events.hpp"

#include <array>

namespace tre::flight {

namespace {

constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "PREFLIGHT", "BOARDING", "PUSHBACK", "TAXI_OUT", "TAKEOFF",  "REJECTED_TAKEOFF",
    "CLIMB",     "CRUISE",   "DESCENT",  "APPROACH", "GO_AROUND", "LANDING",
    "TAXI_IN",   "ON_BLOCK", "DEBOARDING", "DIVERTED"};

constexpr std::array<std::string_view, kPhaseCount> kPhaseLabels = {
    "Preflight", "Boarding", "Pushback", "Taxi out", "Takeoff",   "Rejected takeoff",
    "Climb",     "Cruise",   "Descent",  "Approach", "Go-around", "Landing",
    "Taxi in",   "On block", "Deboarding", "Diverted"};

constexpr std::array<std::string_view, kEventCodeCount> kCodeNames = {
    "OUT",
    "OFF",
    "ON",
    "IN",
    "BOARDING_START",
    "BOARDING_DONE",
    "DOORS_CLOSED",
    "DOORS_OPEN",
    "BEACON_ON",
    "BEACON_OFF",
    "ENGINE_START",
    "ENGINE_SHUTDOWN",
    "PUSHBACK_START",
    "PUSHBACK_DONE",
    "TAXI_START",
    "RUNWAY_ENTERED",
    "TAKEOFF_ROLL",
    "REJECTED_TAKEOFF",
    "GEAR_UP",
    "GEAR_DOWN",
    "FLAPS",
    "TOP_OF_CLIMB",
    "STEP_CLIMB",
    "TOP_OF_DESCENT",
    "APPROACH",
    "GO_AROUND",
    "TOUCHDOWN",
    "BOUNCE",
    "RUNWAY_VACATED",
    "PARKING_BRAKE_SET",
    "DIVERSION",
    "SIM_CONNECTED",
    "SIM_DISCONNECTED",
    "PAUSED",
    "RESUMED",
    "SIM_RATE",
    "SLEW",
    "TELEPORT",
    "SIM_RESET",
    "GROUND_REPOSITION",
    "REFUEL_AIRBORNE",
    "OVERSPEED",
    "STALL",
    "SPEED_BELOW_10K",
    "LIGHTS_LANDING_BELOW_10K",
    "LIGHTS_STROBE",
    "TAILSTRIKE",
    "HARD_LANDING",
    "CRASH",
};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view phase_name(FlightPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view phase_label(FlightPhase phase) {
  return kPhaseLabels[static_cast<std::size_t>(phase)];
}

std::optional<FlightPhase> phase_from_name(std::string_view name) {
  if (auto i = index_of(kPhaseNames, name)) return static_cast<FlightPhase>(*i);
  return std::nullopt;
}

std::string_view event_code_name(EventCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::optional<EventCode> event_code_from_name(std::string_view name) {
  if (auto i = index_of(kCodeNames, name)) return static_cast<EventCode>(*i);
  return std::nullopt;
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace tre::flight
