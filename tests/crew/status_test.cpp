/*
 * Checks that crew_status_json turns a CrewSessionStatus into a JSON object whose top-level keys
 * come in a fixed order, with unset optional values written as null. It also checks that an empty
 * optional status gives null instead of an object.
 */
#include "crew/status.hpp"

#include <gtest/gtest.h>

namespace tre::crew {
namespace {

// The second member has no pilot number and the first link has no round-trip time, so both null
// paths are exercised. The engine's seats mirror the session's two members.
CrewSessionStatus sample() {
  CrewSessionStatus s;
  s.session.id = "s1";
  s.session.code = "AB12";
  s.session.aircraft_title = "A320";
  s.session.profile_name = "generic";
  s.session.me = {1, CrewSeat::Copilot};
  s.session.members = {{0, CrewSeat::Host, "Ana", 1001, true}, {1, CrewSeat::Copilot, "Rui", std::nullopt, false}};
  s.session.created_at = "t";
  s.runtime.engine.session.me = 1;
  s.runtime.engine.session.seats = {{0, crewcore::Seat::Host}, {1, crewcore::Seat::Copilot}};
  s.runtime.links = {{0, PeerLinkKind::Relayed, std::nullopt, true}, {2, PeerLinkKind::Direct, 14u, false}};
  s.runtime.sim_warning = "Waiting for Microsoft Flight Simulator.";
  s.profile = {"generic", "Any aircraft", 3, 42, true};
  return s;
}

TEST(CrewStatusJson, EveryKeyInOrderAbsentValuesAsNull) {
  const Json j = crew_status_json(sample());
  std::vector<std::string> keys;
  // The keys are collected through items() so that the comparison below checks their order as well
  // as their presence.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "runtime", "reconnecting", "profile"}));
  EXPECT_EQ(json::write_compact(j["session"]["members"][1]),
            R"({"peerId":1,"seat":"COPILOT","name":"Rui","pilotNumber":null,"online":false})");
  // sample() sets no pirepId, and the test expects the key to read as null.
  EXPECT_TRUE(j["session"]["pirepId"].is_null());
  EXPECT_EQ(json::write_compact(j["runtime"]["links"]),
            R"([{"peer":0,"kind":"relayed","rttMs":null,"open":true},{"peer":2,"kind":"direct","rttMs":14,"open":false}])");
  // sample() sets no runtime error either, so it is written as the literal null.
  EXPECT_EQ(json::write_compact(j["runtime"]["error"]), "null");
  EXPECT_EQ(j["runtime"]["simWarning"], "Waiting for Microsoft Flight Simulator.");
  EXPECT_EQ(j["runtime"]["ended"], false);
  // The engine's own part keeps its snake_case keys.
  EXPECT_EQ(json::write_compact(j["runtime"]["engine"]["session"]),
            R"({"me":1,"authority":0,"seats":[[0,"Host"],[1,"Copilot"]],"pending_offer":null,"pending_request":null})");
  // The profile fields come in order from the brace list {"generic", "Any aircraft", 3, 42, true}
  // and are written as name, label, version, varCount and generic.
  EXPECT_EQ(json::write_compact(j["profile"]),
            R"({"name":"generic","label":"Any aircraft","version":3,"varCount":42,"generic":true})");
  // A disengaged optional gives JSON null, not an empty object.
  EXPECT_TRUE(crew_status_json(std::optional<CrewSessionStatus>()).is_null());
}

}  // namespace
}  // namespace tre::crew
