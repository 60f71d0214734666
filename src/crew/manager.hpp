#pragma once
// The crew manager: where this station keeps its one shared-cockpit session. It carries the crew
// commands (create as host, join by code, leave, list invitations, hand a crew action to the
// running session, read the status), starts a session (crew runtime, status watcher, signalling
// and, on a guest, the link to the host), tears it down, links a hosted session to the active
// flight's PIREP, and publishes every change of the session's status through one step.
//
// Locks: the session lock is held only to look into or change the session, never across a wait,
// a web call or a task start (crew_action's send never waits); inside it only the runtime status
// watch's own lock is taken. The last-published and emitter locks are taken one after the other,
// only after the session lock is released.
//
// Heavy header (channels and the task runtime).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crew/api.hpp"
#include "crew/crew_action.hpp"
#include "crew/session.hpp"
#include "crew/status.hpp"

namespace tre::crew {

namespace sentence {
inline constexpr std::string_view kNoSession = "No crew session.";
inline constexpr std::string_view kBusy = "The crew session is busy; try again.";
inline constexpr std::string_view kCrewSessionEnded = "The crew session ended.";
inline constexpr std::string_view kEndedBeforeStart = "The crew session ended before it started.";
// A join whose connection to the host failed after the pilot had started joining again meanwhile.
inline constexpr std::string_view kReplaced = "The crew session was replaced by a newer one.";
inline constexpr std::string_view kHostEnded = "The host ended the crew session.";
inline constexpr std::string_view kUnknownAircraft = "Unknown aircraft";
}  // namespace sentence

using CrewStatusEmitter = std::function<void(const std::optional<CrewSessionStatus>&)>;

struct CrewManagerOptions {
  CrewApi api;                 // the manager's own copy of the web-API client, and the runtime
  StartCrewSim start_sim;      // the simulator side's start of a cockpit source
  RuntimeEnv env;              // where crew runtimes and the manager's waits run
  // Null: sessions run without signalling and a guest does not link to the host.
  std::shared_ptr<CrewConnector> connector;
  // The loaded aircraft's title, or none while no simulator has given one.
  std::function<std::optional<std::string>()> aircraft_title;
  // The active flight's PIREP id, or none without an active flight.
  std::function<std::optional<std::string>()> active_pirep;
  RetryPlan bye_retries;       // the goodbye signal to each peer when leaving
};

class CrewManager : public std::enable_shared_from_this<CrewManager> {
 public:
  static std::shared_ptr<CrewManager> create(CrewManagerOptions options);

  // ---- the crew commands ----
  // Leaves any current session, then creates one as host: the status of the new session, or the
  // sentence of the failure. `pirep_id` none: the active flight's, if any.
  rt::Task<Result<CrewSessionStatus, std::string>> crew_create(std::optional<std::string> pirep_id,
                                                               std::vector<std::int64_t> invite_pilot_numbers);
  // Leaves any current session, then joins the one with that code as a guest.
  rt::Task<Result<CrewSessionStatus, std::string>> crew_join(std::string code);
  rt::Task<Result<void, std::string>> crew_leave();
  rt::Task<ApiResult<CrewMine>> crew_invites();
  // Hands the action to the running session without waiting; kNoSession or kBusy otherwise. The
  // engine's refusal, if any, shows up later as the status's error.
  Result<void, std::string> crew_action(CrewAction action);
  // The last published status, or none.
  std::optional<CrewSessionStatus> crew_status_snapshot() const;

  void set_crew_session_emitter(CrewStatusEmitter emitter);
  // From the flight-view listener on every publication of the active flight: links a hosted open
  // session to a new PIREP id once (a refused id is not posted again while it stays the last one).
  void attach_session_pirep(const std::optional<std::string>& pirep_id);

  // ---- for the session's own tasks (signalling, reconnection) ----
  // Takes the session out and ends it: bye to each peer and the leave call with `notify`, the
  // runtime stopped, then the ended status with `reason` published (null without a reason).
  rt::Task<Result<void, std::string>> leave_crew_session(std::optional<std::string> reason, bool notify);
  void refresh_crew_status();
  void publish_runtime_status(const RuntimeStatus& status);
  // The current status with `error` in place of the runtime's own.
  void publish_status_error(std::string error);
  // A fresh record of session `id` from the service (a signals poll): ENDED leaves with
  // kHostEnded; otherwise it replaces the view (published when it differs), and on a guest every
  // member it no longer lists is dropped from the runtime's roster. False when the session is
  // over for this station (or is no longer the stored one).
  rt::Task<bool> take_session_record(std::string id, CrewSessionView view);
  // The service no longer knows session `id` (404): leaves with its sentence.
  rt::Task<void> session_not_found(std::string id);
  // A new link to `peer` for the session of `generation` and its runtime, replacing an older link
  // to that peer. Refused when the stored session is no longer of that generation: a link a task
  // of an earlier session built must not replace the working link of a later one. The runtime
  // closes the older link once it has taken the new one, so the older link's Closed is stale.
  rt::Task<Result<void, std::string>> register_peer_link(std::uint32_t peer, std::shared_ptr<PeerLink> link,
                                                         LinkEvents events, std::uint64_t generation);
  // Takes the link to `peer` out, closes it and tells the runtime.
  rt::Task<void> drop_peer_link(std::uint32_t peer);
  // For the reconnection, which replaces the session's runtime: the next generation number, and
  // a status watcher for the new runtime of that generation.
  std::uint64_t take_generation() { return ++generation_; }
  void watch_runtime(RuntimeStatusReceiver status, std::uint64_t generation);

  // Runs `use` with the stored session under the session lock (none without one); `use` must not
  // wait.
  template <class F>
  auto with_session(F use) {
    std::lock_guard lock(session_mutex_);
    return use(session_.get());
  }

  const CrewApi& api() const { return options_.api; }
  const CrewManagerOptions& options() const { return options_; }
  // The number of runtimes started so far.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  explicit CrewManager(CrewManagerOptions options);

  // `start`: the number crew_create or crew_join took from starts_ as it began.
  rt::Task<Result<CrewSessionStatus, std::string>> start_crew_session(CrewSessionView view,
                                                                      crewcore::Profile profile, CrewSeat seat,
                                                                      std::uint64_t start);
  // Ends a session taken out of the slot (none: only the publication), as leave_crew_session does.
  rt::Task<Result<void, std::string>> end_session(std::unique_ptr<CrewSession> s, std::optional<std::string> reason,
                                                  bool notify);
  std::string sim_aircraft_title() const;
  void publish_crew_status(const std::optional<CrewSessionStatus>& status);
  CrewSessionStatus build_status_locked(const CrewSession& s, std::optional<RuntimeStatus> runtime) const;
  void spawn_relay_report(const std::vector<PeerLinkInfo>& links);
  static rt::Task<void> watch_runtime_status(std::shared_ptr<CrewManager> self, RuntimeStatusReceiver status,
                                             std::uint64_t generation);
  static rt::Task<void> link_session_pirep(std::shared_ptr<CrewManager> self, std::string id, std::string pirep);
  static rt::Task<void> report_relayed_link(std::shared_ptr<CrewManager> self, std::string id);
  // Ends a session that a newer start (of session `newer_id`) took the slot from.
  static rt::Task<void> end_replaced(std::shared_ptr<CrewManager> self, std::unique_ptr<CrewSession> old,
                                     std::string newer_id);
  rt::Task<void> send_bye(std::string id, std::uint32_t peer);
  void spawn(rt::Task<void> task, std::string name);

  CrewManagerOptions options_;
  mutable std::mutex session_mutex_;
  std::unique_ptr<CrewSession> session_;
  mutable std::mutex emitter_mutex_;
  CrewStatusEmitter emitter_;
  mutable std::mutex published_mutex_;
  std::optional<CrewSessionStatus> last_published_;
  std::atomic<std::uint64_t> generation_{0};
  // Counts crew_create and crew_join as they begin: a start that failed late tells by it whether a
  // newer one is under way.
  std::atomic<std::uint64_t> starts_{0};
};

// The engine's seat of the same name.
crewcore::Seat engine_seat(CrewSeat seat);

}  // namespace tre::crew
