#pragma once
// One crew session as this station keeps it, and the seam through which the stations of a session
// find each other (signalling, the guest's link to the host, reconnection): WebRTC through the
// service's signals in the program, an in-process exchange in tests.
//
// Heavy header (channels and the task runtime).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "crew/records.hpp"
#include "crew/runtime.hpp"
#include "crewcore/profile.hpp"

namespace tre::crew {

class CrewManager;

struct CrewSession {
  CrewSessionView view;               // as the web API last described it
  crewcore::Profile profile;          // chosen when the session was created or joined
  RuntimeHandles runtime;             // the current crew runtime
  // Set once the session is left or replaced; every task of the session stops on it.
  rt::StopSignal ended;
  std::optional<std::string> pirep_failed;  // the PIREP id whose link was last refused
  std::map<std::uint32_t, std::shared_ptr<PeerLink>> links;  // a guest has at most one: member 0
  std::uint64_t generation = 0;       // of the current runtime; older status watchers stop on it
  bool reconnecting = false;
  // A task is in charge of the link to the host (the first link's follow-up or a reconnection);
  // a second one that finds it set leaves the link to the first.
  bool linking = false;
  bool relay_reported = false;
  bool pirep_attaching = false;
  CrewSeat seat = CrewSeat::Host;     // this station hosts exactly when its seat is HOST

  CrewSession(CrewSessionView v, crewcore::Profile p, RuntimeHandles h)
      : view(std::move(v)), profile(std::move(p)), runtime(std::move(h)) {}
};

// How the stations of a session reach each other. Each task gets the manager and watches the
// session's `ended` signal; none may hold the manager's session lock across a wait.
class CrewConnector {
 public:
  virtual ~CrewConnector() = default;
  // The session's signalling task, started on the host and on guests once the session is stored.
  virtual rt::Task<void> run_signalling(std::shared_ptr<CrewManager> manager, rt::StopSignal ended) = 0;
  // A guest's connection to the host: a link to member 0 handed to the session of `generation`
  // with register_peer_link, or the sentence why there is none. The link is dropped, never handed
  // to a later session, when the session has moved on meanwhile.
  virtual rt::Task<Result<void, std::string>> connect_to_host(std::shared_ptr<CrewManager> manager,
                                                              std::uint64_t generation) = 0;
  // Started once connect_to_host succeeded for the session of `generation`: waits for that first
  // link to open, and when it does not in time, leaves the session saying that the host could not
  // be reached. Does nothing when the stored session is no longer of that generation.
  virtual rt::Task<void> follow_first_link(std::shared_ptr<CrewManager> manager, std::uint64_t generation) = 0;
  // Started by the status watcher when a guest's runtime ended with kLostHost.
  virtual rt::Task<void> reconnect_to_host(std::shared_ptr<CrewManager> manager) = 0;
};

}  // namespace tre::crew
