#pragma once
// The fake airline's crew sessions: sessions with join codes, members with peer ids (the host is
// peer 0), seats, the controls holder, invitations by pilot number, ICE servers, signals kept per
// recipient, leaving and the PIREP and relayed-link reports. Callers are told apart by their access
// token; a signal is taken only from a member of that session, to a member of it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/airline/airline_server.hpp"

namespace tre::fake {

class CrewSessions {
 public:
  CrewSessions();
  ~CrewSessions();

  // Who calls with `access_token`; a token never named gets "Pilot N" without a number.
  void name_pilot(const std::string& access_token, std::string name, std::optional<std::int64_t> number);
  // The ICE answer (default: one STUN server on loopback, ttl 600 s).
  void set_ice_servers(Json answer);

  // A session as its host sees it (me = peer 0); none for an unknown id.
  std::optional<Json> session(const std::string& id) const;
  // The ids of every session, oldest first.
  std::vector<std::string> session_ids() const;
  // The service ends the session (as when the host's account closes it): state "ENDED".
  void end_session(const std::string& id);
  // How many relayed-link reports the session received.
  int relayed_reports(const std::string& id) const;

  // Handles a request under the API root whose path (below the root) starts with "/crew/sessions",
  // from the caller with `access_token`.
  Reply handle(const Recorded& rec, const std::string& sub, const std::string& access_token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::fake
