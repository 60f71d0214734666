#pragma once
// The authority side of the crew engine: what the station holding the controls does. It samples
// the aircraft every tick and sends physics, controls, state, bulk, clock and weather; it applies
// the intents of the crew; it takes over and hands back the controls when the roster changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crewcore/cockpit.hpp"
#include "crewcore/interp.hpp"
#include "crewcore/mapping.hpp"
#include "crewcore/packet.hpp"
#include "crewcore/stepper.hpp"

namespace crewcore {

struct CrewEngine;

// What the holder last told the others about one variable.
struct SentState {
  std::optional<double> last;                 // the value taken as known to the others
  std::optional<std::uint64_t> last_sent_ms;  // last StateValue of this variable
  std::uint32_t seq = 0;                      // this variable's own StateValue counter
  bool unavailable = false;                   // the aircraft lacks it; never read again
  bool held_back = false;                     // a control left out of full sets until it moves
};

struct AuthorityState {
  std::optional<std::uint64_t> last_physics_ms;
  std::optional<std::uint64_t> last_controls_change_ms;
  std::optional<std::uint64_t> last_controls_full_ms;
  std::optional<std::uint64_t> last_bulk_ms;
  std::vector<SentState> sent;                   // per profile variable
  std::vector<std::string> unavailable_physics;  // physics names the aircraft lacks, as found
  std::array<bool, 15> physics_missing{};        // the same, by PHYSICS_VARS position
  std::vector<CrewPacket> outbox;                // made outside the tick, sent by the next one
  std::vector<StepTracker> trackers;             // per profile variable
  std::optional<IndexMapping> mapping;
  std::uint64_t next_event_id = 1;
  std::array<double, 15> physics_values{};  // last good reading of each physics variable
  std::uint32_t seq = 0;                    // shared by Physics, Controls and StateValues; wraps
  std::uint32_t epoch = 0;                  // member id * 65536 + take-over count, both modulo 2^16
  bool snapshot_requested = false;
};

inline constexpr std::uint64_t kPhysicsPeriodMs = 50;
inline constexpr std::uint64_t kControlsChangePeriodMs = 50;
inline constexpr std::uint64_t kControlsFullPeriodMs = 500;
inline constexpr std::uint64_t kStatePeriodMs = 50;
inline constexpr std::uint64_t kBulkPeriodMs = 1000;
inline constexpr std::uint64_t kClockPeriodMs = 1000;
inline constexpr std::uint64_t kWeatherPeriodMs = 5000;

// The epoch of a station: its member id in the high half, its take-over count in the low half.
std::uint32_t make_epoch(std::uint32_t me, std::uint32_t gain_count);

// Whether `epoch` is one of `member`'s (its upper half is the member id modulo 2^16).
bool epoch_names(std::uint32_t epoch, std::uint32_t member);

// Notices a change of the controls holder since the last call and takes over or hands back.
// True when it did.
bool engine_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now);

// The holder's periodic sampling and sending.
std::vector<CrewPacket> authority_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now);

// Applies one intent whose variable index is a shared one.
SimResult<void> apply_intent(CrewEngine& e, CockpitSource& source, const Intent& intent);

// A Snapshot of all shared state and bulk values, read now.
CrewPacket build_snapshot(CrewEngine& e, CockpitSource& source);

// Reads a profile variable on the holder's side: nothing when it is marked unavailable, when
// the read says it is (which marks it), or when the read failed.
std::optional<double> read_profile_var(CrewEngine& e, CockpitSource& source, std::size_t local);

// The local indexes, in profile order, of the variables of a class that can be written (a set,
// a step or a map); the others are never sampled or sent.
std::vector<std::size_t> vars_of_class(const Profile& profile, VarClass cls);

}  // namespace crewcore
