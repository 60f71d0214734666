#pragma once
// The crew runtime: one task per crew session that owns the session's crew engine and cockpit
// source and joins them to the session's peer links. It ticks the engine every 50 ms, pings every
// open link every 2 s, runs the pilot's crew actions, takes links as they are added and removed,
// and publishes its status on a watch. Everything reaches it through its command channel; its
// state belongs to its task alone.
//
// The stations form a star around the host (member 0): a guest has one link, to member 0; the
// host has one link per guest and passes the guests' packets on to each other.
//
// Heavy header (channels and the task runtime): include it only where sessions are run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/interval.hpp"
#include "core/result.hpp"
#include "crew/crew_action.hpp"
#include "crew/peer_link.hpp"
#include "crewcore/cockpit.hpp"
#include "crewcore/engine.hpp"
#include "crewcore/profile.hpp"

namespace tre::crew {

// One request to the runtime, in this order: Action (a crew action of the pilot), LinkAdded (a
// new link to `peer`, with the receiving end of its event stream), LinkRemoved (the link to `peer`
// is gone; the sender has closed it), Shutdown (end the runtime), MemberLeft (the session's
// record no longer lists `peer`: a guest drops it from its roster, since no crew packet says so).
//
// On a guest, LinkRemoved for member 0 ends the runtime as the link's Closed does, with
// kLostHost, so that a guest without a host link is never left running unconnected.
// g++ 12 at -O2 takes a moved crew action for one whose SetSeat may be uninitialised: a variant's
// move reads only its active alternative, which its maker built whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct RuntimeCommand {
  struct Action {
    CrewAction action;
    explicit Action(CrewAction a) : action(std::move(a)) {}
  };
  struct LinkAdded {
    std::uint32_t peer = 0;
    std::shared_ptr<PeerLink> link;
    LinkEvents events;
    LinkAdded(std::uint32_t p, std::shared_ptr<PeerLink> l, LinkEvents e)
        : peer(p), link(std::move(l)), events(std::move(e)) {}
  };
  struct LinkRemoved {
    std::uint32_t peer = 0;
    explicit LinkRemoved(std::uint32_t p) : peer(p) {}
  };
  struct Shutdown {};
  struct MemberLeft {
    std::uint32_t peer = 0;
    explicit MemberLeft(std::uint32_t p) : peer(p) {}
  };

  using Body = std::variant<Action, LinkAdded, LinkRemoved, Shutdown, MemberLeft>;
  Body body;

  template <class T>
    requires std::is_constructible_v<Body, T&&> && (!std::is_same_v<std::decay_t<T>, RuntimeCommand>)
  RuntimeCommand(T&& alternative) : body(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)
};
#pragma GCC diagnostic pop

// One entry of the status's link list.
struct PeerLinkInfo {
  std::uint32_t peer = 0;
  PeerLinkKind kind = PeerLinkKind::Unknown;  // the link's state() when the status was built
  std::optional<std::uint32_t> rtt_ms;        // last measured round trip; none before the first
  bool open = false;                          // the link reported Open
  bool operator==(const PeerLinkInfo&) const = default;
};

// What the runtime publishes. `ended` is true only in the last status of a runtime; `error` is the
// sentence of its most recent failure. A failure of the pilot's own crew action is cleared by
// their next action that goes through; a failure that came from a received packet or the link
// stays until another failure replaces it. `sim_warning` is what the cockpit source's
// status_text gave. `host_link_opened` (a guest's) stays true once a link to the host reported
// Open, even after that link is gone: statuses coalesce, and a link that opened and closed between
// two reads of them was lost, not never made.
struct RuntimeStatus {
  crewcore::EngineStatus engine;
  std::vector<PeerLinkInfo> links;  // ascending member id
  bool ended = false;
  bool host_link_opened = false;
  std::optional<std::string> error;
  std::optional<std::string> sim_warning;
  bool operator==(const RuntimeStatus&) const = default;
};

// A sending end of a runtime's command channel (room for 256). Copies are further sending ends;
// when the last one is gone the runtime ends as on Shutdown, after the commands already queued.
class RuntimeCommands {
 public:
  // Never waits: Full when 256 commands wait already, Closed once the runtime has ended.
  rt::SendResult try_send(RuntimeCommand command) const;
  // Waits for room: Sent, or Closed once the runtime has ended.
  rt::Task<rt::SendResult> send(RuntimeCommand command) const;
  // True once the runtime has ended (sends fail from then on).
  bool closed() const;

  struct Shared;
  explicit RuntimeCommands(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// The receiving end of the runtime's status watch. Its initial value counts as seen, so the first
// change a watcher wakes for is the runtime's first publication; once the runtime has ended the
// watch is closed and its last status stays readable.
using RuntimeStatusReceiver = rt::Watch<RuntimeStatus>::Receiver;

// What bind_crew_engine hands back; kept by the session.
struct RuntimeHandles {
  RuntimeCommands commands;
  RuntimeStatusReceiver status;
};

// Starts a cockpit source for a profile (the simulator side's start_crew_sim), or the sentence why
// it cannot.
using StartCrewSim =
    std::function<Result<std::unique_ptr<crewcore::CockpitSource>, std::string>(const crewcore::Profile&)>;

// Where the runtime runs and which clock it reads: the real steady clock in the program,
// ManualTimers in tests. `seed` fixes the choice among ready branches for a test that wants it.
struct RuntimeEnv {
  rt::asio::any_io_executor executor;
  rt::Timers* timers = &rt::real_timers();
  std::optional<std::uint64_t> seed;
};

// Starts the cockpit source for `profile`, builds the engine of member `me` in `seat` and starts
// the runtime task (detached; it ends by itself). A failure of `start_sim` comes back unchanged,
// and then nothing has been started.
Result<RuntimeHandles, std::string> bind_crew_engine(const RuntimeEnv& env, const StartCrewSim& start_sim,
                                                     std::uint32_t me, crewcore::Seat seat,
                                                     crewcore::Profile profile);

// The sentence a guest's runtime ends with when its link to the host closes; the session's status
// watcher takes it as the signal to reconnect.
inline constexpr std::string_view kLostHost = "Lost the connection to the host.";

}  // namespace tre::crew
