#include "crew/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tre::crew {
namespace {

// A whole session view in object form, with `change` applied to it (a key replaced, added or, with
// a null Json and `erase`, removed).
std::string view_text(const std::string& extra_or_replace = {}) {
  std::string members =
      R"([{"peerId":0,"seat":"HOST","name":"Ana","pilotNumber":1001,"online":true},)"
      R"({"peerId":1,"seat":"COPILOT","name":"Rui","online":false}])";
  return R"({"id":"s1","code":"AB12","state":"OPEN","aircraftTitle":"A320","profileName":"generic",)"
         R"("me":{"peerId":1,"seat":"COPILOT"},"authorityPeer":0,"members":)" +
         members + R"(,"createdAt":"2026-12-14T15:00:00.000Z")" + extra_or_replace + "}";
}

Result<CrewSessionView> parse_view(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read_session_view(*doc);
}

TEST(CrewRecords, SessionViewReadsFieldByField) {
  auto v = parse_view(view_text());
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->id, "s1");
  EXPECT_EQ(v->state, CrewSessionState::Open);
  EXPECT_EQ(v->me, (CrewSessionMe{1, CrewSeat::Copilot}));
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].pilot_number, 1001);
  EXPECT_EQ(v->members[1].pilot_number, std::nullopt);
  EXPECT_FALSE(v->members[1].online);
  EXPECT_EQ(v->pirep_id, std::nullopt);
}

struct ViewCase {
  const char* what;
  std::string text;
  bool reads;
};

TEST(CrewRecords, SessionViewAcceptsAndRefuses) {
  const std::string full = view_text();
  auto without = [&](const std::string& key, const std::string& value) {
    std::string t = full;
    auto at = t.find("\"" + key + "\":" + value);
    t.erase(at, key.size() + 3 + value.size());
    if (t[at] == ',') t.erase(at, 1);
    else if (t[at - 1] == ',') t.erase(at - 1, 1);
    return t;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = full;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const ViewCase cases[] = {
      {"keys in another order", R"({"createdAt":"x","members":[],"authorityPeer":0,"me":{"seat":"HOST","peerId":0},)"
                                R"("profileName":"p","aircraftTitle":"t","state":"ENDED","code":"c","id":"i"})", true},
      {"unknown key with a nested value", view_text(R"(,"extra":{"a":[1,2,{"b":null}]})"), true},
      {"pirepId given", view_text(R"(,"pirepId":"P-1")"), true},
      {"pirepId null", view_text(R"(,"pirepId":null)"), true},
      {"pirepId a number", view_text(R"(,"pirepId":7)"), false},
      {"key given twice", view_text(R"(,"code":"ZZ")"), false},
      {"without me", without("me", R"({"peerId":1,"seat":"COPILOT"})"), false},
      {"without createdAt", without("createdAt", R"("2026-12-14T15:00:00.000Z")"), false},
      {"members null", replaced(R"("members":[)", R"("members":null,"x":[)"), false},
      {"lower-case seat", replaced(R"("seat":"COPILOT"})", R"("seat":"copilot"})"), false},
      {"unknown seat", replaced(R"("seat":"HOST")", R"("seat":"CAPTAIN")"), false},
      {"seat as an object", replaced(R"("seat":"HOST")", R"("seat":{"HOST":null})"), false},
      {"unknown state", replaced(R"("state":"OPEN")", R"("state":"CLOSED")"), false},
      {"pilot number with a fraction", replaced("1001", "12.5"), false},
      {"pilot number 1.0", replaced("1001", "1.0"), false},
      {"peer id past u32", replaced(R"("authorityPeer":0)", R"("authorityPeer":4294967296)"), false},
      {"peer id -1", replaced(R"("peerId":0)", R"("peerId":-1)"), false},
      {"online as a number", replaced(R"("online":true)", R"("online":1)"), false},
      {"positional me", replaced(R"({"peerId":1,"seat":"COPILOT"})", R"([1,"COPILOT"])"), true},
      {"positional me one short", replaced(R"({"peerId":1,"seat":"COPILOT"})", R"([1])"), false},
      {"positional me one long", replaced(R"({"peerId":1,"seat":"COPILOT"})", R"([1,"COPILOT",true])"), false},
      {"positional whole view",
       R"(["s1","AB12","OPEN","A320","generic",[0,"HOST"],0,[[0,"HOST","Ana",null,true]],"c",null])", true},
      {"positional view one short", R"(["s1","AB12","OPEN","A320","generic",[0,"HOST"],0,[],"c"])", false},
      {"positional view one long", R"(["s1","AB12","OPEN","A320","generic",[0,"HOST"],0,[],"c",null,1])", false},
  };
  for (const auto& c : cases) {
    auto v = parse_view(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.reads) << c.what << ": " << (v ? "" : v.error().message);
  }
}

template <class F>
Result<bool> reads_with(F f, const json::Json& j) {
  auto r = f(j);
  if (!r) return r.error();
  return true;
}

TEST(CrewRecords, OtherAnswersAcceptAndRefuse) {
  auto mine = [](const json::Json& j) { return reads_with(read_mine, j); };
  auto ice = [](const json::Json& j) { return reads_with(read_ice_servers, j); };
  auto sig = [](const json::Json& j) { return reads_with(read_signals, j); };
  const std::string view = view_text();
  const std::string signals_ok = R"({"signals":[{"id":3,"from":0,"kind":"offer","payload":"{}"}],"session":)" + view + "}";
  const std::string signals_bad_kind =
      R"({"signals":[{"id":3,"from":0,"kind":"offer","payload":""},{"id":4,"from":0,"kind":"hello","payload":""}],"session":)" +
      view + "}";
  const std::string signals_no_session = R"({"signals":[],"session":null})";
  const std::string signals_big_id = R"({"signals":[{"id":9223372036854775807,"from":4294967295,"kind":"bye","payload":""}],"session":)" + view + "}";
  struct Case {
    const char* what;
    std::function<Result<bool>(const json::Json&)> read;
    std::string text;
    bool reads;
  } cases[] = {
      {"listing without session", mine, R"({"invites":[]})", true},
      {"listing with null session", mine, R"({"session":null,"invites":[]})", true},
      {"listing without invites", mine, R"({"session":null})", false},
      {"listing with an invite", mine,
       R"({"invites":[{"id":"s","code":"C","hostName":"H","aircraftTitle":"A","createdAt":"t"}]})", true},
      {"invite without host name", mine, R"({"invites":[{"id":"s","code":"C","aircraftTitle":"A","createdAt":"t"}]})", false},
      {"ice server without credentials", ice, R"({"iceServers":[{"urls":["stun:h:3478"]}],"ttlSecs":60})", true},
      {"ice server with null credentials", ice,
       R"({"iceServers":[{"urls":["turn:h"],"username":null,"credential":null}],"ttlSecs":60})", true},
      {"ice urls a single string", ice, R"({"iceServers":[{"urls":"stun:h:3478"}],"ttlSecs":60})", false},
      {"ice without ttl", ice, R"({"iceServers":[]})", false},
      {"signals", sig, signals_ok, true},
      {"signal ids and peers at their limits", sig, signals_big_id, true},
      {"one signal of an unknown kind", sig, signals_bad_kind, false},
      {"signals with a null session", sig, signals_no_session, false},
      {"signals not a list", sig, R"({"signals":{},"session":)" + view + "}", false},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_strict(c.text);
    ASSERT_TRUE(doc) << c.what;
    auto r = c.read(*doc);
    EXPECT_EQ(static_cast<bool>(r), c.reads) << c.what << ": " << (r ? "" : r.error().message);
  }
}

TEST(CrewRecords, BodiesKeepTheServiceKeyOrder) {
  EXPECT_EQ(json::write_compact(create_body("A320", "generic", std::nullopt, {})),
            R"({"aircraftTitle":"A320","profileName":"generic","pirepId":null,"invitePilotNumbers":[]})");
  EXPECT_EQ(json::write_compact(create_body("A", "p", std::string("P-9"), {7, -1, 7})),
            R"({"aircraftTitle":"A","profileName":"p","pirepId":"P-9","invitePilotNumbers":[7,-1,7]})");
  EXPECT_EQ(json::write_compact(signal_body(3, CrewSignalKind::Candidate, "{\"c\":1}")),
            R"({"to":3,"kind":"candidate","payload":"{\"c\":1}"})");
  EXPECT_EQ(json::write_compact(seat_body(2, CrewSeat::Observer)), R"({"peerId":2,"seat":"OBSERVER"})");
  EXPECT_EQ(json::write_compact(link_body()), R"({"relayed":true})");
  EXPECT_EQ(json::write_compact(leave_body()), "{}");
}

TEST(CrewRecords, JoinCodeIsTrimmedAndUpperCased) {
  EXPECT_EQ(normalise_join_code("  ab12\t"), "AB12");
  EXPECT_EQ(normalise_join_code("\u00a0x9y\u3000"), "X9Y");
  EXPECT_EQ(normalise_join_code("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(normalise_join_code("   "), "");
}

TEST(CrewRecords, PageFormsCarryEveryKey) {
  auto v = parse_view(view_text());
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(session_view_json(*v)),
            R"({"id":"s1","code":"AB12","state":"OPEN","aircraftTitle":"A320","profileName":"generic",)"
            R"("me":{"peerId":1,"seat":"COPILOT"},"authorityPeer":0,"members":[)"
            R"({"peerId":0,"seat":"HOST","name":"Ana","pilotNumber":1001,"online":true},)"
            R"({"peerId":1,"seat":"COPILOT","name":"Rui","pilotNumber":null,"online":false}],)"
            R"("createdAt":"2026-12-14T15:00:00.000Z","pirepId":null})");
  CrewMine mine{std::nullopt, {CrewInviteView{"s", "C", "H", "A", "t"}}};
  EXPECT_EQ(json::write_compact(mine_json(mine)),
            R"({"session":null,"invites":[{"id":"s","code":"C","hostName":"H","aircraftTitle":"A","createdAt":"t"}]})");
}

}  // namespace
}  // namespace tre::crew
