/*
 * Reads and writes the JSON records of the crew-session service. Each read_* function opens a
 * Record with the struct's name and its key list, then a Fields helper fills the struct key by
 * key, each with its own reader marked required or optional, and finish turns the filled struct
 * into the Result. Nested records and lists reuse the same readers, so read_signals reaches
 * read_member_view and read_seat through read_session_view. Enumerations go both ways through the
 * three name tables, and the body and page-form writers use the same names.
 */
#include "crew/records.hpp"

#include <glib.h>

#include <memory>

#include "core/utf8.hpp"

namespace tre::crew {

namespace {

using json::Fields;
using json::Record;

// Each table's order must match its enum in records.hpp. The *_name functions index the table by
// the enum's integer value, and read_enum's index is cast straight back, so "COPILOT" at index 1
// becomes CrewSeat::Copilot.
constexpr std::string_view kSeats[] = {"HOST", "COPILOT", "OBSERVER"};
constexpr std::string_view kStates[] = {"OPEN", "ENDED"};
constexpr std::string_view kKinds[] = {"offer", "answer", "candidate", "bye"};

// An enumeration value: exactly one of `names` as a JSON string; the index in `names`.
template <std::size_t N>
Result<std::size_t> read_enum(const Json& value, const std::string_view (&names)[N]) {
  if (!value.is_string()) {
    std::string expected;
    // Builds the list of allowed names for the message. For kStates, i=0 adds "`OPEN`" and i=1
    // adds ", `ENDED`", giving "expected one of `OPEN`, `ENDED`".
    for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return fail("invalid type: " + json::describe(value) + ", expected one of " + expected);
  }
  // read_variant also takes the {"NAME": null} form, which this service never writes; the string
  // check above keeps it out.
  if constexpr (N == 2) return json::read_variant(value, {names[0], names[1]});
  // Each branch passes the table's names to read_variant. Sizes 2, 3 and 4 are the sizes of
  // kStates, kSeats and kKinds.
  if constexpr (N == 3) return json::read_variant(value, {names[0], names[1], names[2]});
  if constexpr (N == 4) return json::read_variant(value, {names[0], names[1], names[2], names[3]});
}

// A list of strings, used for an ICE server's urls. Each element is read with read_string.
Result<std::vector<std::string>> read_texts(const Json& value) {
  return json::read_list<std::string>(value, json::read_string);
}

}  // namespace

// The names written by seat_body, signal_body and the page forms come from these lookups, so a
// name read in is written back unchanged.
std::string_view seat_name(CrewSeat seat) { return kSeats[static_cast<int>(seat)]; }
std::string_view session_state_name(CrewSessionState s) { return kStates[static_cast<int>(s)]; }
std::string_view signal_kind_name(CrewSignalKind kind) { return kKinds[static_cast<int>(kind)]; }

// An error from read_enum is passed on unchanged. Otherwise the index is cast to the enum, relying
// on the table order above.
Result<CrewSeat> read_seat(const Json& value) {
  auto i = read_enum(value, kSeats);
  if (!i) return i.error();
  return static_cast<CrewSeat>(*i);
}

Result<CrewSessionState> read_session_state(const Json& value) {
  auto i = read_enum(value, kStates);
  if (!i) return i.error();
  return static_cast<CrewSessionState>(*i);
}

Result<CrewSignalKind> read_signal_kind(const Json& value) {
  auto i = read_enum(value, kKinds);
  if (!i) return i.error();
  return static_cast<CrewSignalKind>(*i);
}

Result<CrewSessionMe> read_session_me(const Json& value) {
  // The key list names every key this record may hold. Fields then reads each of them by name
  // below.
  auto r = Record::open(value, "struct CrewSessionMe", {"peerId", "seat"});
  if (!r) return r.error();
  Fields f(*r);
  CrewSessionMe me;
  f.required("peerId", me.peer_id, json::read_u32);
  f.required("seat", me.seat, read_seat);
  return f.finish(me);
}

Result<CrewMemberView> read_member_view(const Json& value) {
  auto r = Record::open(value, "struct CrewMemberView", {"peerId", "seat", "name", "pilotNumber", "online"});
  if (!r) return r.error();
  Fields f(*r);
  CrewMemberView m;
  f.required("peerId", m.peer_id, json::read_u32);
  f.required("seat", m.seat, read_seat);
  f.required("name", m.name, json::read_string);
  // An absent pilotNumber leaves the optional empty, and session_view_json writes it back as null.
  f.optional("pilotNumber", m.pilot_number, json::read_i64);
  f.required("online", m.online, json::read_bool);
  return f.finish(std::move(m));
}

Result<CrewSessionView> read_session_view(const Json& value) {
  auto r = Record::open(value, "struct CrewSessionView",
                        {"id", "code", "state", "aircraftTitle", "profileName", "me", "authorityPeer",
                         "members", "createdAt", "pirepId"});
  if (!r) return r.error();
  Fields f(*r);
  CrewSessionView v;
  f.required("id", v.id, json::read_string);
  f.required("code", v.code, json::read_string);
  f.required("state", v.state, read_session_state);
  f.required("aircraftTitle", v.aircraft_title, json::read_string);
  f.required("profileName", v.profile_name, json::read_string);
  f.required("me", v.me, read_session_me);
  f.required("authorityPeer", v.authority_peer, json::read_u32);
  // read_list takes the element reader as a second argument, so it is wrapped in a one-argument
  // lambda to fit the reader that required expects.
  f.required("members", v.members, [](const Json& j) { return json::read_list<CrewMemberView>(j, read_member_view); });
  f.required("createdAt", v.created_at, json::read_string);
  // An absent pirepId stays nullopt, so a session without a report still reads.
  f.optional("pirepId", v.pirep_id, json::read_string);
  return f.finish(std::move(v));
}

Result<CrewInviteView> read_invite_view(const Json& value) {
  auto r = Record::open(value, "struct CrewInviteView", {"id", "code", "hostName", "aircraftTitle", "createdAt"});
  if (!r) return r.error();
  Fields f(*r);
  CrewInviteView i;
  f.required("id", i.id, json::read_string);
  f.required("code", i.code, json::read_string);
  f.required("hostName", i.host_name, json::read_string);
  f.required("aircraftTitle", i.aircraft_title, json::read_string);
  f.required("createdAt", i.created_at, json::read_string);
  return f.finish(std::move(i));
}

Result<CrewMine> read_mine(const Json& value) {
  auto r = Record::open(value, "struct CrewMine", {"session", "invites"});
  if (!r) return r.error();
  Fields f(*r);
  CrewMine m;
  // session is optional, so a listing with no current session reads. invites is required even when
  // the list is empty.
  f.optional("session", m.session, read_session_view);
  f.required("invites", m.invites, [](const Json& j) { return json::read_list<CrewInviteView>(j, read_invite_view); });
  return f.finish(std::move(m));
}

Result<CrewIceServer> read_ice_server(const Json& value) {
  auto r = Record::open(value, "struct CrewIceServer", {"urls", "username", "credential"});
  if (!r) return r.error();
  Fields f(*r);
  CrewIceServer s;
  f.required("urls", s.urls, read_texts);
  // username and credential may both be absent, leaving only the urls.
  f.optional("username", s.username, json::read_string);
  f.optional("credential", s.credential, json::read_string);
  return f.finish(std::move(s));
}

Result<CrewIceServers> read_ice_servers(const Json& value) {
  auto r = Record::open(value, "struct CrewIceServers", {"iceServers", "ttlSecs"});
  if (!r) return r.error();
  Fields f(*r);
  CrewIceServers s;
  f.required("iceServers", s.ice_servers, [](const Json& j) { return json::read_list<CrewIceServer>(j, read_ice_server); });
  f.required("ttlSecs", s.ttl_secs, json::read_i64);
  return f.finish(std::move(s));
}

Result<CrewSignalIn> read_signal_in(const Json& value) {
  auto r = Record::open(value, "struct CrewSignalIn", {"id", "from", "kind", "payload"});
  if (!r) return r.error();
  Fields f(*r);
  CrewSignalIn s;
  // The signal's id is read as a 64-bit signed number, unlike the 32-bit peer ids.
  f.required("id", s.id, json::read_i64);
  f.required("from", s.from, json::read_u32);
  f.required("kind", s.kind, read_signal_kind);
  f.required("payload", s.payload, json::read_string);
  return f.finish(std::move(s));
}

Result<CrewSignals> read_signals(const Json& value) {
  auto r = Record::open(value, "struct CrewSignals", {"signals", "session"});
  if (!r) return r.error();
  Fields f(*r);
  CrewSignals s;
  f.required("signals", s.signals, [](const Json& j) { return json::read_list<CrewSignalIn>(j, read_signal_in); });
  // Every batch of signals carries the full session view, read with the same strict rules as
  // everywhere else.
  f.required("session", s.session, read_session_view);
  return f.finish(std::move(s));
}

// Returns the value as it came. Any parse failure has to be caught before this reader is called.
Result<Json> read_any(const Json& value) { return value; }

Json create_body(std::string_view aircraft_title, std::string_view profile_name,
                 const std::optional<std::string>& pirep_id,
                 const std::vector<std::int64_t>& invite_pilot_numbers) {
  // An empty invite list is written as [], never as null.
  Json numbers = Json::array();
  for (auto n : invite_pilot_numbers) numbers.push_back(n);
  // Every key is written. A missing pirep id becomes null through or_null rather than leaving the
  // key out.
  return Json{{"aircraftTitle", aircraft_title},
              {"profileName", profile_name},
              {"pirepId", json::or_null(pirep_id)},
              {"invitePilotNumbers", std::move(numbers)}};
}

Json join_body(std::string_view code, std::string_view aircraft_title, std::string_view profile_name) {
  return Json{{"code", code}, {"aircraftTitle", aircraft_title}, {"profileName", profile_name}};
}

Json signal_body(std::uint32_t to, CrewSignalKind kind, std::string_view payload) {
  // The kind goes out under its lower-case name, e.g. CrewSignalKind::Candidate as "candidate".
  return Json{{"to", to}, {"kind", signal_kind_name(kind)}, {"payload", payload}};
}

Json transfer_body(std::uint32_t to) { return Json{{"to", to}}; }

Json seat_body(std::uint32_t peer_id, CrewSeat seat) {
  return Json{{"peerId", peer_id}, {"seat", seat_name(seat)}};
}

Json pirep_body(std::string_view pirep_id) { return Json{{"pirepId", pirep_id}}; }

// The body is always the same: {"relayed": true}.
Json link_body() { return Json{{"relayed", true}}; }

// An empty object {} is sent, not null.
Json leave_body() { return Json::object(); }

std::string normalise_join_code(std::string_view code) {
  // Trimming comes first, so " ab12 " becomes "ab12" before upper-casing gives "AB12".
  std::string_view trimmed = utf8::trim(code);
  // g_utf8_strup needs valid UTF-8, so an invalid code is only trimmed and goes out otherwise as
  // typed.
  if (!utf8::is_valid(trimmed)) return std::string(trimmed);
  // Full case mapping (a sharp s becomes "SS"), as the service compares codes.
  std::unique_ptr<gchar, decltype(&g_free)> upper(
      g_utf8_strup(trimmed.data(), static_cast<gssize>(trimmed.size())), &g_free);
  // If g_utf8_strup returns null, the trimmed text is used. The unique_ptr frees the buffer glib
  // allocated with g_free.
  return upper ? std::string(upper.get()) : std::string(trimmed);
}

Json session_view_json(const CrewSessionView& view) {
  Json members = Json::array();
  for (const auto& m : view.members) {
    members.push_back(Json{{"peerId", m.peer_id},
                           {"seat", seat_name(m.seat)},
                           {"name", m.name},
                           {"pilotNumber", json::or_null(m.pilot_number)},
                           {"online", m.online}});
  }
  // Every key of CrewSessionView is written, with the nested me record rebuilt as an object of
  // peerId and seat.
  return Json{{"id", view.id},
              {"code", view.code},
              {"state", session_state_name(view.state)},
              {"aircraftTitle", view.aircraft_title},
              {"profileName", view.profile_name},
              {"me", Json{{"peerId", view.me.peer_id}, {"seat", seat_name(view.me.seat)}}},
              {"authorityPeer", view.authority_peer},
              {"members", std::move(members)},
              {"createdAt", view.created_at},
              {"pirepId", json::or_null(view.pirep_id)}};
}

Json mine_json(const CrewMine& mine) {
  Json invites = Json::array();
  for (const auto& i : mine.invites) {
    invites.push_back(Json{{"id", i.id},
                           {"code", i.code},
                           {"hostName", i.host_name},
                           {"aircraftTitle", i.aircraft_title},
                           {"createdAt", i.created_at}});
  }
  // With no current session the key is still present, with the value null.
  return Json{{"session", mine.session ? session_view_json(*mine.session) : Json(nullptr)},
              {"invites", std::move(invites)}};
}

}  // namespace tre::crew
