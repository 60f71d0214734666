#pragma once
// The crew engine: the shared-cockpit core of one crew session on one station. The crew runtime
// creates it when the session starts, calls it from its own task only, and routes the packets
// it returns. The engine does no I/O and has no threads or timers: the simulator is reached
// through the CockpitSource passed into each call, and `now` is the caller's engine time in
// milliseconds since its runtime started (two stations' engine times are unrelated).
//
// Exactly one member holds the controls at a time. On that station the engine samples the
// aircraft and sends its state; on every other station it makes the local aircraft follow,
// renders the received physics and compares clock and weather.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crewcore/authority.hpp"
#include "crewcore/clockwx.hpp"
#include "crewcore/cockpit.hpp"
#include "crewcore/interp.hpp"
#include "crewcore/mapping.hpp"
#include "crewcore/packet.hpp"
#include "crewcore/peer.hpp"
#include "crewcore/profile.hpp"
#include "crewcore/roster.hpp"

namespace crewcore {

struct CrewEngine {
  Profile profile;
  Roster roster;
  std::uint32_t me = 0;
  AuthorityState authority_side;
  PeerState peer_side;
  std::uint32_t gain_count = 0;  // how many times this station has taken the controls
  bool was_authority = false;    // held the controls at the last engine_tick

  PhysicsRender physics;  // the received frames and the render state

  std::vector<Intent> local_intents;  // the holder's own intents, applied by its next tick

  std::optional<std::uint64_t> unsynced_since;
  std::optional<std::uint64_t> last_snapshot_request;

  std::optional<std::uint64_t> last_clock_sent;
  std::optional<std::uint64_t> last_weather_ms;  // last Weather sent (holder) or checked
  std::optional<std::uint64_t> last_clock_correction;
  WeatherRing own_weather_ring;
  WeatherRing authority_weather_ring;
  std::optional<WeatherSample> authority_weather;
  std::optional<WxCheck> wx;
  std::optional<std::int64_t> zulu_drift;  // seconds, the holder's clock minus ours

  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::optional<std::uint64_t> last_rx_ms;

  // The writable variables of each class (vars_of_class), worked out once.
  std::array<std::vector<std::size_t>, 5> class_vars;
};

// Builds the engine of station `me` sitting in `seat`. A Host seat holds the controls from the
// start and maps the profile onto itself; any other seat starts following, unsynced and
// sharing nothing until the host's Hello arrives.
CrewEngine new_engine(Profile profile, std::uint32_t me, Seat seat);

using PacketsOrError = Result<std::vector<CrewPacket>, CrewError>;

// Handles one packet from member `from` (for a Relay, the engine uses the relay's sender).
PacketsOrError handle_packet(CrewEngine& e, std::uint32_t from, CockpitSource& source,
                             std::uint64_t now, CrewPacket packet);

// The 50 ms tick: sampling and sending on the holder, convergence on the others. Nothing is
// sent by the tick that notices a change of the controls holder.
std::vector<CrewPacket> run_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now);

// This station's Hello: profile name and version, its seat, and its variables' get names.
CrewPacket build_hello(const CrewEngine& e);

// A handover action of this station's pilot: applied here first, then sent (with the
// consequences when this station hosts).
PacketsOrError local_handover(CrewEngine& e, const HandoverMsg& msg);

// The pilot's own Set or Fire on a variable, by local index.
PacketsOrError submit_intent(CrewEngine& e, const Intent& intent);

// Removes a departed member (on the host only) and gives the resulting Authority message.
PacketsOrError remove_member(CrewEngine& e, std::uint32_t member);

// ---- Status ------------------------------------------------------------------------------

struct RosterStatus {
  std::uint32_t me = 0;
  std::uint32_t authority = 0;
  std::vector<std::pair<std::uint32_t, Seat>> seats;  // ascending member id
  std::optional<std::uint32_t> pending_offer;
  std::optional<std::uint32_t> pending_request;
  bool operator==(const RosterStatus&) const = default;
};

struct VarHealth {
  enum class Kind : std::uint8_t { Ok, Converging, Desynced, Unavailable };
  Kind kind = Kind::Ok;
  std::uint8_t tries = 0;  // Converging only
  bool operator==(const VarHealth&) const = default;
};

struct AttentionEntry {
  std::uint32_t idx = 0;  // local index
  std::string name;       // the variable's get text
  VarHealth health;
  bool operator==(const AttentionEntry&) const = default;
};

struct LinkCounters {
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::optional<std::uint64_t> last_rx_ms;
  bool operator==(const LinkCounters&) const = default;
};

struct EngineStatus {
  RosterStatus session;
  bool i_am_authority = false;
  bool synced = false;
  bool snapped = false;
  std::vector<AttentionEntry> attention;  // variables that need the pilot's attention
  std::vector<std::string> unavailable;   // names the aircraft lacks (holder's side)
  std::optional<WxCheck> wx;
  std::optional<std::int64_t> zulu_drift_secs;
  LinkCounters link;
  bool operator==(const EngineStatus&) const = default;
};

// The engine's part of the crew status; changes nothing.
EngineStatus engine_status(const CrewEngine& e);

// The status as JSON with snake_case keys in field order.
std::string engine_status_json(const EngineStatus& status);

}  // namespace crewcore
