#pragma once
// The vocabulary of a tracked flight: its phase, the event codes, and the event record with its
// optional values. The same event object travels everywhere: in the stored active flight, the
// outbox rows, the report pages, the filed report and the flight view.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace tre::flight {

// Numbered 0 to 15; other code compares phases by number (CLIMB..GO_AROUND are 6..10).
enum class FlightPhase : std::uint8_t {
  Preflight,
  Boarding,
  Pushback,
  TaxiOut,
  Takeoff,
  RejectedTakeoff,
  Climb,
  Cruise,
  Descent,
  Approach,
  GoAround,
  Landing,
  TaxiIn,
  OnBlock,
  Deboarding,
  Diverted,
};
inline constexpr std::size_t kPhaseCount = 16;

// "TAXI_OUT"
std::string_view phase_name(FlightPhase phase);
// "Taxi out", "Go-around", "On block"
std::string_view phase_label(FlightPhase phase);
// Exactly the sixteen upper-case names.
std::optional<FlightPhase> phase_from_name(std::string_view name);

enum class EventCode : std::uint8_t {
  Out,
  Off,
  On,
  In,
  BoardingStart,
  BoardingDone,
  DoorsClosed,
  DoorsOpen,
  BeaconOn,
  BeaconOff,
  EngineStart,
  EngineShutdown,
  PushbackStart,
  PushbackDone,
  TaxiStart,
  RunwayEntered,  // read and written like every other code, never raised
  TakeoffRoll,
  RejectedTakeoff,
  GearUp,
  GearDown,
  Flaps,
  TopOfClimb,
  StepClimb,
  TopOfDescent,
  Approach,
  GoAround,
  Touchdown,
  Bounce,
  RunwayVacated,
  ParkingBrakeSet,
  Diversion,
  SimConnected,
  SimDisconnected,
  Paused,
  Resumed,
  SimRate,
  Slew,
  Teleport,
  SimReset,
  GroundReposition,
  RefuelAirborne,
  Overspeed,
  Stall,
  SpeedBelow10k,
  LightsLandingBelow10k,
  LightsStrobe,
  Tailstrike,
  HardLanding,
  Crash,
};
inline constexpr std::size_t kEventCodeCount = 49;

// "BOARDING_START"
std::string_view event_code_name(EventCode code);
// Exactly the forty-nine upper-case names.
std::optional<EventCode> event_code_from_name(std::string_view name);

// One value of an event's data; in JSON the value's own type tells the kind.
struct DataNull {
  bool operator==(const DataNull&) const = default;
};
using DataValue = std::variant<bool, double, std::string, DataNull>;
// Ordered by key in byte order (std::string compares its chars as unsigned).
using EventData = std::map<std::string, DataValue>;

// Events keep at most this many characters (Unicode scalar values) of their message.
inline constexpr std::size_t kMaxMessageChars = 240;

struct FlightEvent {
  std::string at;        // RFC 3339 UTC with milliseconds
  EventCode code = EventCode::Out;
  FlightPhase phase = FlightPhase::Preflight;  // the tracker's phase when the event was built
  std::string message;
  std::optional<EventData> data;  // absent (not empty) for an event built without values
  bool operator==(const FlightEvent&) const = default;
};

// The first `max_chars` characters of a UTF-8 text.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

}  // namespace tre::flight
