#pragma once
// The peer side of the crew engine: what a station that does not hold the controls does. It
// accepts the holder's packets, keeps one target per shared variable and converges the local
// cockpit on it with a backoff, sends the crew's own changes to the holder as intents and
// leaves them alone while the holder answers, and asks for a Snapshot while it lacks one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "crewcore/cockpit.hpp"
#include "crewcore/interp.hpp"
#include "crewcore/mapping.hpp"
#include "crewcore/packet.hpp"
#include "crewcore/roster.hpp"
#include "crewcore/stepper.hpp"

namespace crewcore {

struct CrewEngine;

// A local change sent to the holder and not yet confirmed.
struct PendingChange {
  double value = 0;
  std::uint64_t time = 0;
};

struct SyncState {
  std::optional<double> target;           // the value to converge to
  std::optional<std::uint64_t> retry_at;  // no new write attempt before this time
  StepTracker tracker;                    // knob state; the error comes from `target`
  std::optional<PendingChange> pending;
  std::optional<std::uint64_t> last_write_ms;  // our last write or knob press
  std::vector<std::uint64_t> episodes;         // start times of recent write episodes
  std::optional<std::uint32_t> seq;            // last accepted StateValue seq
  bool desynced = false;                       // convergence gave up
  bool unavailable = false;                    // the aircraft lacks the variable
  bool angle = false;         // compared modulo 360 degrees (fixed at construction)
  bool converged = false;     // the reading was within tolerance at the last look
  std::uint8_t attempts = 0;  // write attempts in the current episode, saturating
};

inline constexpr std::size_t kSeenEventsCap = 256;
inline constexpr std::array<std::uint64_t, 4> RETRY_BACKOFF_MS{100, 200, 400, 800};
inline constexpr std::uint64_t kPendingConfirmMs = 1500;
inline constexpr std::uint64_t kQuietAfterWriteMs = 1000;
inline constexpr std::uint64_t kEpisodeWindowMs = 10000;
inline constexpr std::uint64_t kSnapshotRequestMs = 2000;

struct PeerState {
  std::vector<SyncState> states;          // per profile variable
  std::deque<std::uint64_t> seen_events;  // ids of the last 256 Events accepted
  std::vector<CrewPacket> queued;         // Intent packets waiting to be sent
  // Without a mapping nothing is shared: a guest learns the shared indexes from the host's
  // Hello (the host itself always has the mapping of its profile against itself).
  std::optional<IndexMapping> mapping;
  std::optional<std::uint32_t> physics_seq;
  std::optional<std::uint32_t> controls_seq;
  std::optional<std::uint32_t> latched_epoch;  // the holder whose packets are accepted
  std::optional<PhysicsSample> latest;         // newest accepted physics frame
  bool synced = false;                         // a Snapshot of the latched epoch was applied
};

// Whether `seq` follows `last` within the forward half of the 32-bit circle.
bool seq_window_accepts(std::optional<std::uint32_t> last, std::uint32_t seq);

// Handles a Physics, Controls, StateValue, StateValues, Event or Snapshot on a follower.
Result<std::vector<CrewPacket>, CrewError> peer_handle_data(CrewEngine& e, CockpitSource& source,
                                                            std::uint64_t now, CrewPacket&& packet);

// The follower's periodic convergence, physics render, snapshot requests and weather check.
std::vector<CrewPacket> peer_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now);

// Takes a received value as the variable's target (and writes at once where that is due).
void peer_set_target(CrewEngine& e, CockpitSource& source, std::size_t i, double value,
                     std::uint64_t now);

// One write of a value through the variable's resolution.
void peer_write_value(CrewEngine& e, CockpitSource& source, std::size_t i, double value);

// Sends a crew member's change of a local variable to the holder. True when a Set was queued.
bool note_local_change(CrewEngine& e, std::size_t i, double value, std::uint64_t now);

// Queues an intent whose variable index is local, translated to the shared index; an intent on
// a variable that is not shared is dropped. True when queued.
bool queue_intent(PeerState& peer, Intent intent);

// Back to the start for a new holder: every variable state (but `angle`), the stream windows,
// the latch, the latest frame, the seen events and the queued intents.
void reset_var_states(PeerState& peer);

}  // namespace crewcore
