#pragma once
// One simulator sample and the messages a simulator link sends to the hub.
//
// Units are converted at the edge: whatever the simulator delivers, a SimState carries feet, knots,
// feet per minute, kilograms, degrees and booleans. The same record is stored with the active
// flight (as the tracker's previous sample and the flight's last sample), so its JSON form in
// sim_json.hpp is part of the stored format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tre::sim {

// The pilot's seat in the simulator's own shared cockpit (only X-Plane reports one).
struct SharedSeat {
  bool guest = false;     // this station sits in another pilot's shared cockpit
  std::uint8_t role = 0;  // 0 pilot, 1 copilot, 2 jumpseat; other values are passed through
  bool operator==(const SharedSeat&) const = default;
};

// One sample. Field order is the JSON key order.
struct SimState {
  double t = 0;              // monotonic seconds when the link built the sample
  std::int64_t at_ms = 0;    // Unix milliseconds when the link built the sample
  double lat = 0;            // degrees, north positive
  double lon = 0;            // degrees, east positive
  double alt_ft = 0;         // above mean sea level
  double press_alt_ft = 0;   // pressure altitude
  double ind_alt_ft = 0;     // indicated altitude
  double agl_ft = 0;         // height above ground
  double heading_true = 0;   // degrees, 0 up to but excluding 360
  double gs_kt = 0;
  double ias_kt = 0;
  double vs_fpm = 0;         // climb positive
  bool on_ground = false;
  bool parking_brake = false;
  double fuel_kg = 0;
  double weight_kg = 0;      // total aircraft weight
  std::uint8_t engine_count = 0;
  std::uint8_t engines_running = 0;
  bool beacon = false;
  bool landing_lights = false;
  bool strobe = false;
  bool gear_down = false;
  double flaps = 0;          // handle position, 0 up to 1 full
  double pitch_deg = 0;      // nose up positive
  double g_force = 1;
  std::optional<bool> doors_open;  // empty when the link cannot tell
  bool paused = false;
  bool slew = false;
  bool pushback = false;
  bool overspeed = false;
  bool stall = false;
  bool crashed = false;      // a crash that no restart has cleared
  double sim_rate = 1;       // 1 = real time; X-Plane may report 0
  bool transponder_on = false;
  std::optional<SharedSeat> shared_seat;

  // Field-by-field equality; NaN fields compare unequal, as doubles do.
  bool operator==(const SimState&) const = default;
};

// The simulator. Three fixed text forms: JSON ("MSFS"), key ("Msfs", the hub's map keys and the sort
// key of the simulator view's statuses) and display ("Microsoft Flight Simulator").
enum class SimKind : std::uint8_t { Msfs, Xplane };

std::string_view sim_kind_json(SimKind kind);
std::string_view sim_kind_key(SimKind kind);
std::string_view sim_kind_display(SimKind kind);
std::optional<SimKind> sim_kind_from_json(std::string_view text);

// One link's state; each comes with a sentence for the pilot.
enum class LinkState : std::uint8_t {
  Waiting,      // the simulator is not reachable; the link retries on its own
  Connected,    // connected and delivering data
  Blocked,      // running but refusing the link; the pilot must change a simulator setting
  Unavailable,  // the link cannot work (missing library, simulator too old)
};

std::string_view link_state_json(LinkState state);
std::optional<LinkState> link_state_from_json(std::string_view text);

struct LinkStatus {
  SimKind sim = SimKind::Msfs;
  LinkState state = LinkState::Waiting;
  std::string message;  // one complete sentence
  bool operator==(const LinkStatus&) const = default;
};

// What a link reports about the loaded aircraft; each text may be empty.
struct AircraftIdentity {
  std::string icao;   // type designator as the simulator reports it
  std::string tail;   // registration
  std::string title;  // the simulator's name of the loaded model
  bool operator==(const AircraftIdentity&) const = default;
};

// What a link sends the hub. Every variant names the sending simulator.
struct StatusMessage {
  SimKind sim = SimKind::Msfs;
  LinkState state = LinkState::Waiting;
  std::string text;
  bool operator==(const StatusMessage&) const = default;
};
struct AircraftMessage {
  SimKind sim = SimKind::Msfs;
  AircraftIdentity identity;
  bool operator==(const AircraftMessage&) const = default;
};
struct SampleMessage {
  SimKind sim = SimKind::Msfs;
  SimState state;
  bool operator==(const SampleMessage&) const = default;
};
using SimMessage = std::variant<StatusMessage, AircraftMessage, SampleMessage>;

SimKind message_sim(const SimMessage& message);

// The Microsoft Flight Simulator link's status message.
SimMessage status_message(LinkState state, std::string_view text);

// The little-endian IEEE double at byte offset 8 x index of a received data block. Callers pass
// indexes inside the block; one outside it gives NaN rather than reading past the end.
double read_f64_at(std::span<const std::byte> block, std::size_t index);

}  // namespace tre::sim
