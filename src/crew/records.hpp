#pragma once
// The records of the airline's crew-session service: what the client reads from it (strictly: keys
// in any order, unlisted keys skipped, a repeated or missing key, a wrong JSON type or an unknown
// enumeration value fails the whole answer), the bodies it writes, and the page forms of the
// session view and the listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::crew {

using json::Json;

// The same three seats, in the same order, as the engine's seat.
enum class CrewSeat { Host, Copilot, Observer };
enum class CrewSessionState { Open, Ended };
enum class CrewSignalKind { Offer, Answer, Candidate, Bye };

std::string_view seat_name(CrewSeat seat);                 // "HOST", "COPILOT", "OBSERVER"
std::string_view session_state_name(CrewSessionState s);   // "OPEN", "ENDED"
std::string_view signal_kind_name(CrewSignalKind kind);    // "offer", "answer", "candidate", "bye"

// Only the exact string of one of the values; any other JSON value fails.
Result<CrewSeat> read_seat(const Json& value);
Result<CrewSessionState> read_session_state(const Json& value);
Result<CrewSignalKind> read_signal_kind(const Json& value);

struct CrewSessionMe {
  std::uint32_t peer_id = 0;
  CrewSeat seat = CrewSeat::Host;
  bool operator==(const CrewSessionMe&) const = default;
};

struct CrewMemberView {
  std::uint32_t peer_id = 0;
  CrewSeat seat = CrewSeat::Observer;
  std::string name;
  std::optional<std::int64_t> pilot_number;
  bool online = false;
  bool operator==(const CrewMemberView&) const = default;
};

struct CrewSessionView {
  std::string id;
  std::string code;
  CrewSessionState state = CrewSessionState::Open;
  std::string aircraft_title;
  std::string profile_name;
  CrewSessionMe me;
  std::uint32_t authority_peer = 0;
  std::vector<CrewMemberView> members;
  std::string created_at;  // as the service wrote it
  std::optional<std::string> pirep_id;
  bool operator==(const CrewSessionView&) const = default;
};

struct CrewInviteView {
  std::string id;
  std::string code;
  std::string host_name;
  std::string aircraft_title;
  std::string created_at;
  bool operator==(const CrewInviteView&) const = default;
};

struct CrewMine {
  std::optional<CrewSessionView> session;
  std::vector<CrewInviteView> invites;
  bool operator==(const CrewMine&) const = default;
};

struct CrewIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const CrewIceServer&) const = default;
};

struct CrewIceServers {
  std::vector<CrewIceServer> ice_servers;
  std::int64_t ttl_secs = 0;
  bool operator==(const CrewIceServers&) const = default;
};

struct CrewSignalIn {
  std::int64_t id = 0;
  std::uint32_t from = 0;
  CrewSignalKind kind = CrewSignalKind::Bye;
  std::string payload;
  bool operator==(const CrewSignalIn&) const = default;
};

struct CrewSignals {
  std::vector<CrewSignalIn> signals;
  CrewSessionView session;
  bool operator==(const CrewSignals&) const = default;
};

// ---- reading (object or positional array, at every depth) ----
Result<CrewSessionMe> read_session_me(const Json& value);
Result<CrewMemberView> read_member_view(const Json& value);
Result<CrewSessionView> read_session_view(const Json& value);
Result<CrewInviteView> read_invite_view(const Json& value);
Result<CrewMine> read_mine(const Json& value);
Result<CrewIceServer> read_ice_server(const Json& value);
Result<CrewIceServers> read_ice_servers(const Json& value);
Result<CrewSignalIn> read_signal_in(const Json& value);
Result<CrewSignals> read_signals(const Json& value);
// Any JSON value: for the answers whose content is not used (it must still be one JSON document).
Result<Json> read_any(const Json& value);

// ---- bodies written to the service (keys in the service's order) ----
Json create_body(std::string_view aircraft_title, std::string_view profile_name,
                 const std::optional<std::string>& pirep_id,
                 const std::vector<std::int64_t>& invite_pilot_numbers);
Json join_body(std::string_view code, std::string_view aircraft_title, std::string_view profile_name);
Json signal_body(std::uint32_t to, CrewSignalKind kind, std::string_view payload);
Json transfer_body(std::uint32_t to);
Json seat_body(std::uint32_t peer_id, CrewSeat seat);
Json pirep_body(std::string_view pirep_id);
Json link_body();
Json leave_body();

// A join code as the pilot typed it, made ready to post: white space trimmed at both ends, letters
// upper-cased (beyond ASCII too).
std::string normalise_join_code(std::string_view code);

// ---- page forms (every key present, absent values as null) ----
Json session_view_json(const CrewSessionView& view);
Json mine_json(const CrewMine& mine);

}  // namespace tre::crew
