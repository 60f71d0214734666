/*
 * Serves the fake airline's crew-session routes from one mutex-guarded store of sessions, members,
 * signals and pilot names keyed by access token. handle strips the "/crew/sessions" prefix and
 * passes the rest to route, which picks create, mine, join or session_call. session_call first
 * checks that the session exists and that the caller is an active member, then dispatches on
 * method and action. Every session answer is built by view, which renders a session as one member
 * sees it. Members are never erased, only marked left, so peer ids stay unique within a session
 * and the creator stays the first member.
 */
#include "fakes/airline/crew_sessions.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace tre::fake {

namespace {

// Seat names indexed by the int a Member stores: 0 is the host's seat, 1 the single copilot seat,
// 2 the observer seat every later joiner falls back to.
constexpr const char* kSeats[] = {"HOST", "COPILOT", "OBSERVER"};

// Maps a seat name back to its index, e.g. "COPILOT" gives 1; a non-string or unknown name gives
// nothing, which the seat change refuses with 422.
std::optional<int> seat_index(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (v.get<std::string>() == kSeats[i]) return i;
  }
  return std::nullopt;
}

Reply refusal(int status, std::string text) { return Reply::json(status, Json{{"error", std::move(text)}}); }

// The service's own path escaping read back: "+" as a space, "%XX" as its byte.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      // A "%" followed by two characters that std::stoi cannot read as hex throws here, and handle
      // turns that into a 400 answer.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

struct CrewSessions::Impl {
  struct Pilot {
    std::string name;
    std::optional<std::int64_t> number;
  };
  struct Member {
    std::uint32_t peer = 0;
    std::string token;
    // Defaults to the observer seat; create and join set the seat explicitly.
    int seat = 2;
    bool left = false;
  };
  struct Session {
    std::string id;
    std::string code;
    bool ended = false;
    std::string aircraft_title;
    std::string profile_name;
    // The peer holding the controls; starts at the host (0) and only a host-sent transfer moves
    // it.
    std::uint32_t authority = 0;
    std::vector<Member> members;
    // Joiners take peer ids 1, 2, … in join order; the host is fixed at 0 and never comes from
    // this counter.
    std::uint32_t next_peer = 1;
    std::string created_at;
    std::optional<std::string> pirep;
    std::vector<std::int64_t> invited;
    int relayed_reports = 0;
  };
  struct Signal {
    // Drawn from next_signal, a counter shared by all sessions, so the ids a recipient polls with
    // "after" only grow.
    std::int64_t id = 0;
    std::string session;
    std::uint32_t to = 0;
    std::uint32_t from = 0;
    std::string kind;
    std::string payload;
  };

  mutable std::mutex mutex;
  // Filled by name_pilot or lazily by pilot(); view and mine read names and numbers from here.
  std::map<std::string, Pilot> pilots;  // by access token
  std::vector<Session> sessions;
  std::vector<Signal> signals;
  std::int64_t next_signal = 1;
  int next_session = 1;
  int unnamed = 0;
  Json ice = Json{{"iceServers", Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}})},
                  {"ttlSecs", 600}};

  // Names an unknown token on first sight, so the first unnamed caller becomes "Pilot 1", the next
  // "Pilot 2"; this mutates the map, which is why view cannot be const.
  Pilot& pilot(const std::string& token) {
    auto it = pilots.find(token);
    if (it == pilots.end()) it = pilots.emplace(token, Pilot{"Pilot " + std::to_string(++unnamed), {}}).first;
    return it->second;
  }

  Session* find(const std::string& id) {
    for (auto& s : sessions) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  // Only active members count: a caller who left a session is no longer found in it, so rejoining
  // adds a new member with a new peer id.
  static Member* member(Session& s, const std::string& token) {
    for (auto& m : s.members) {
      if (!m.left && m.token == token) return &m;
    }
    return nullptr;
  }

  static Member* peer(Session& s, std::uint32_t id) {
    for (auto& m : s.members) {
      if (!m.left && m.peer == id) return &m;
    }
    return nullptr;
  }

  // The members list leaves out those who left; "me" is the viewing member's own peer and seat, so
  // two members get the same session with different "me".
  Json view(const Session& s, const Member& me) {
    Json members = Json::array();
    for (const auto& m : s.members) {
      if (m.left) continue;
      const Pilot& p = pilot(m.token);
      members.push_back(Json{{"peerId", m.peer},
                             {"seat", kSeats[m.seat]},
                             {"name", p.name},
                             {"pilotNumber", p.number ? Json(*p.number) : Json(nullptr)},
                             {"online", true}});
    }
    return Json{{"id", s.id},
                {"code", s.code},
                {"state", s.ended ? "ENDED" : "OPEN"},
                {"aircraftTitle", s.aircraft_title},
                {"profileName", s.profile_name},
                {"me", Json{{"peerId", me.peer}, {"seat", kSeats[me.seat]}}},
                {"authorityPeer", s.authority},
                {"members", std::move(members)},
                {"createdAt", s.created_at},
                {"pirepId", s.pirep ? Json(*s.pirep) : Json(nullptr)}};
  }

  // The caller's open session, if any: a new one replaces it as the caller leaves it.
  void leave_current(const std::string& token) {
    for (auto& s : sessions) {
      if (s.ended) continue;
      if (Member* m = member(s, token)) leave(s, *m);
    }
  }

  // The host (peer 0) leaving ends the whole session, while any other member leaving keeps it
  // open.
  static void leave(Session& s, Member& m) {
    m.left = true;
    if (m.peer == 0) s.ended = true;
  }

  Reply create(const Json& body, const std::string& token) {
    if (!body.is_object() || !body.contains("aircraftTitle") || !body["aircraftTitle"].is_string() ||
        !body.contains("profileName") || !body["profileName"].is_string()) {
      return refusal(422, "The crew session could not be created.");
    }
    // Creating a session makes the caller leave their other open sessions first; if they hosted
    // one, that one ends.
    leave_current(token);
    Session s;
    // With next_session at 1 this gives id "crew-1" and join code "CRW101"; the next session gets
    // "crew-2" and "CRW102".
    s.id = "crew-" + std::to_string(next_session);
    s.code = "CRW" + std::to_string(100 + next_session);
    ++next_session;
    s.aircraft_title = body["aircraftTitle"];
    s.profile_name = body["profileName"];
    if (body.contains("pirepId") && body["pirepId"].is_string()) s.pirep = body["pirepId"].get<std::string>();
    if (body.contains("invitePilotNumbers") && body["invitePilotNumbers"].is_array()) {
      for (const auto& n : body["invitePilotNumbers"]) {
        if (n.is_number_integer()) s.invited.push_back(n.get<std::int64_t>());
      }
    }
    s.created_at = "2026-12-14T15:00:00.000Z";
    // The creator becomes peer 0 in the HOST seat, which is also the initial authority.
    s.members.push_back(Member{0, token, 0, false});
    sessions.push_back(std::move(s));
    return Reply::json(200, view(sessions.back(), sessions.back().members.back()));
  }

  Reply join(const Json& body, const std::string& token) {
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
      return refusal(422, "Enter a join code.");
    }
    Session* s = nullptr;
    for (auto& c : sessions) {
      // Ended sessions never match, so a code stops working once its session ends.
      if (!c.ended && c.code == body["code"].get<std::string>()) s = &c;
    }
    if (s == nullptr) return refusal(404, "No open crew session has that code.");
    // A caller already in the session gets the same view back without leaving anything or taking a
    // new seat.
    if (Member* m = member(*s, token)) return Reply::json(200, view(*s, *m));
    leave_current(token);
    // The first joiner takes the COPILOT seat; while an active member holds it, later joiners
    // become observers.
    bool copilot_taken = std::any_of(s->members.begin(), s->members.end(),
                                     [](const Member& m) { return !m.left && m.seat == 1; });
    s->members.push_back(Member{s->next_peer++, token, copilot_taken ? 2 : 1, false});
    return Reply::json(200, view(*s, s->members.back()));
  }

  // "session" ends up as the last open session listing the caller as an active member; invites
  // appear only when the caller's pilot has a number that the session's invite list names.
  Reply mine(const std::string& token) {
    Json out{{"session", nullptr}, {"invites", Json::array()}};
    const Pilot& me = pilot(token);
    for (auto& s : sessions) {
      if (s.ended) continue;
      if (Member* m = member(s, token)) out["session"] = view(s, *m);
      if (me.number && std::find(s.invited.begin(), s.invited.end(), *me.number) != s.invited.end()) {
        out["invites"].push_back(Json{{"id", s.id},
                                      {"code", s.code},
                                      {"hostName", pilot(s.members.front().token).name},
                                      {"aircraftTitle", s.aircraft_title},
                                      {"createdAt", s.created_at}});
      }
    }
    return Reply::json(200, out);
  }

  Reply session_call(const Recorded& rec, const std::string& rest, const std::string& token) {
    // For rest "crew-1/signals" this gives id "crew-1" and action "/signals"; with no slash the
    // action is empty and the call reads the session itself.
    const auto slash = rest.find('/');
    const std::string id = unescape(rest.substr(0, slash));
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash);
    Session* s = find(id);
    if (s == nullptr) return refusal(404, "No such crew session.");
    Member* me = member(*s, token);
    // Non-members get the same 404 kind as an unknown id, so a session is invisible to those not
    // in it.
    if (me == nullptr) return refusal(404, "You are not in this crew session.");
    Json body = rec.body.empty() ? Json() : Json::parse(rec.body, nullptr, false);

    // Reads, polls, leaving and link reports are answered before the ended check, so they keep
    // working on an ended session.
    if (rec.method == "GET" && action.empty()) return Reply::json(200, view(*s, *me));
    if (rec.method == "GET" && action == "/ice") return Reply::json(200, ice);
    if (rec.method == "POST" && action == "/signals") return post_signal(*s, *me, body);
    if (rec.method == "GET" && action == "/signals") {
      std::int64_t after = 0;
      for (const auto& [k, v] : rec.query_pairs()) {
        // A non-numeric "after" makes std::stoll throw, answered with 400 by handle.
        if (k == "after") after = std::stoll(v);
      }
      Json list = Json::array();
      for (const auto& sig : signals) {
        // Signals are kept rather than consumed: each poll returns every signal to this peer above
        // "after", so the client must pass the highest id it has seen.
        if (sig.session == s->id && sig.to == me->peer && sig.id > after) {
          list.push_back(Json{{"id", sig.id}, {"from", sig.from}, {"kind", sig.kind}, {"payload", sig.payload}});
        }
      }
      return Reply::json(200, Json{{"signals", std::move(list)}, {"session", view(*s, *me)}});
    }
    if (rec.method == "POST" && action == "/leave") {
      leave(*s, *me);
      return Reply::json(200, Json::object());
    }
    if (rec.method == "POST" && action == "/link") {
      ++s->relayed_reports;
      return Reply::json(200, Json::object());
    }
    // From here on only host actions remain; the checks run in this order, so a non-host gets 403
    // even on an ended session, and 409 reaches only the host.
    if (rec.method != "POST" || !body.is_object()) return Reply::empty(404);
    if (me->peer != 0) return refusal(403, "Only the host can do that.");
    if (s->ended) return refusal(409, "The crew session has ended.");
    if (action == "/transfer") {
      // The target must be an active peer, which may be the host itself; any active member can
      // hold authority.
      if (!body.contains("to") || !body["to"].is_number_unsigned() || !peer(*s, body["to"].get<std::uint32_t>())) {
        return refusal(422, "That crew member is not in the session.");
      }
      s->authority = body["to"].get<std::uint32_t>();
      return Reply::json(200, view(*s, *me));
    }
    if (action == "/seat") {
      auto seat = body.contains("seat") ? seat_index(body["seat"]) : std::nullopt;
      // The host may reseat any active member, itself included, to any seat; no check keeps the
      // copilot seat single here.
      Member* who = body.contains("peerId") && body["peerId"].is_number_unsigned()
                        ? peer(*s, body["peerId"].get<std::uint32_t>())
                        : nullptr;
      if (!seat || who == nullptr) return refusal(422, "That seat change is not possible.");
      who->seat = *seat;
      return Reply::json(200, view(*s, *me));
    }
    if (action == "/pirep") {
      if (!body.contains("pirepId") || !body["pirepId"].is_string()) return refusal(422, "Name a PIREP.");
      s->pirep = body["pirepId"].get<std::string>();
      return Reply::json(200, view(*s, *me));
    }
    return Reply::empty(404);
  }

  Reply route(const Recorded& rec, const std::string& rest, const std::string& access_token);

  Reply post_signal(Session& s, const Member& from, const Json& body) {
    static const std::vector<std::string> kinds = {"offer", "answer", "candidate", "bye"};
    if (!body.is_object() || !body.contains("to") || !body["to"].is_number_unsigned() ||
        !body.contains("kind") || !body["kind"].is_string() || !body.contains("payload") ||
        !body["payload"].is_string() ||
        std::find(kinds.begin(), kinds.end(), body["kind"].get<std::string>()) == kinds.end()) {
      return refusal(422, "The signal is not readable.");
    }
    const auto to = body["to"].get<std::uint32_t>();
    // The sender's own peer is taken from the caller's membership, never from the body, and a
    // recipient who has left is refused.
    if (peer(s, to) == nullptr) return refusal(404, "That crew member is not in the session.");
    signals.push_back(Signal{next_signal++, s.id, to, from.peer, body["kind"], body["payload"]});
    return Reply::json(200, Json::object());
  }
};

CrewSessions::CrewSessions() : impl_(std::make_unique<Impl>()) {}
CrewSessions::~CrewSessions() = default;

void CrewSessions::name_pilot(const std::string& access_token, std::string name,
                              std::optional<std::int64_t> number) {
  std::lock_guard lock(impl_->mutex);
  // Overwrites any name given before, including one pilot() made up.
  impl_->pilots[access_token] = Impl::Pilot{std::move(name), number};
}

void CrewSessions::set_ice_servers(Json answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->ice = std::move(answer);
}

std::optional<Json> CrewSessions::session(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  Impl::Session* s = impl_->find(id);
  if (s == nullptr) return std::nullopt;
  // Always rendered as seen by the first member, the host, even after they left.
  return impl_->view(*s, s->members.front());
}

std::vector<std::string> CrewSessions::session_ids() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& s : impl_->sessions) out.push_back(s.id);
  return out;
}

void CrewSessions::end_session(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  if (Impl::Session* s = impl_->find(id)) s->ended = true;
}

int CrewSessions::relayed_reports(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  Impl::Session* s = impl_->find(id);
  return s ? s->relayed_reports : 0;
}

Reply CrewSessions::handle(const Recorded& rec, const std::string& sub, const std::string& access_token) {
  std::lock_guard lock(impl_->mutex);
  // sub is expected to begin with "/crew/sessions"; exactly that path leaves rest empty, the
  // create route.
  const std::string rest = sub.substr(std::string_view("/crew/sessions").size());
  // The mutex is held across the whole route, so each request sees and changes the store as one
  // step.
  try {
    return impl_->route(rec, rest, access_token);
  } catch (const std::exception&) {
    return refusal(400, "The request was not readable.");
  }
}

Reply CrewSessions::Impl::route(const Recorded& rec, const std::string& rest, const std::string& access_token) {
  // A body that is not valid JSON parses to a discarded value instead of throwing, so the
  // is_object checks downstream refuse it with their own 422 or 404.
  Json body = rec.body.empty() ? Json() : Json::parse(rec.body, nullptr, false);
  if (rest.empty()) {
    if (rec.method == "POST") return create(body, access_token);
    return Reply::empty(404);
  }
  if (rest == "/mine" && rec.method == "GET") return mine(access_token);
  if (rest == "/join" && rec.method == "POST") return join(body, access_token);
  // Anything else under a slash, including "/mine" or "/join" with another method, is read as a
  // session id and answered by session_call.
  if (rest.size() > 1 && rest[0] == '/') return session_call(rec, rest.substr(1), access_token);
  return Reply::empty(404);
}

}  // namespace tre::fake
