#include <gtest/gtest.h>

#include <string>

#include "crewcore/engine.hpp"
#include "support/engine_helpers.hpp"

namespace crewcore {
namespace {

using namespace testing;
using K = CrewPacket::Kind;

TEST(EngineCore, NewGuestAndHost) {
  Rig guest(3, Seat::Copilot);
  const CrewEngine& g = guest.engine;
  EXPECT_EQ(g.roster.seats, (std::map<std::uint32_t, Seat>{{0, Seat::Host}, {3, Seat::Copilot}}));
  EXPECT_EQ(g.roster.authority, 0u);
  EXPECT_EQ(g.authority_side.epoch, 196608u);
  EXPECT_EQ(g.gain_count, 0u);
  EXPECT_EQ(g.unsynced_since, 0u);
  EXPECT_FALSE(g.peer_side.mapping.has_value());
  auto st = engine_status(g);
  EXPECT_FALSE(st.synced);
  EXPECT_FALSE(st.i_am_authority);

  Rig host;
  EXPECT_EQ(host.engine.authority_side.epoch, 1u);
  EXPECT_EQ(host.engine.gain_count, 1u);
  st = engine_status(host.engine);
  EXPECT_TRUE(st.synced);
  EXPECT_TRUE(st.i_am_authority);
  EXPECT_TRUE(st.attention.empty());
  ASSERT_TRUE(host.engine.peer_side.mapping.has_value());
  EXPECT_EQ(host.engine.peer_side.mapping->theirs_to_mine.size(), kTestVarCount);
}

TEST(EngineCore, EpochHalvesWrapRatherThanOverflow) {
  EXPECT_EQ(make_epoch(3, 1), 196609u);
  EXPECT_EQ(make_epoch(0, 65536), 0u);
  EXPECT_EQ(make_epoch(65537, 2), 65538u);
}

TEST(EngineCore, HostAnswersHelloWithHelloSnapshotAndSeat) {
  Rig host;
  host.engine.roster.seats[2] = Seat::Copilot;
  Rig guest(5, Seat::Copilot);
  auto r = host.receive(5, 100, build_hello(guest.engine));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(kinds(*r),
            (std::vector<K>{K::Hello, K::Snapshot, K::Handover, K::Handover, K::Handover}));
  EXPECT_EQ(as<CrewPacket::Hello>((*r)[0]).profile, "testjet");
  // The seats of those already there, so that the newcomer knows them...
  EXPECT_EQ(as<CrewPacket::Handover>((*r)[2]).msg,
            (HandoverMsg{HandoverMsg::SetSeat{2, Seat::Copilot}}));
  // ...then its own: member 2 already is the copilot, so the newcomer becomes an observer.
  EXPECT_EQ(as<CrewPacket::Handover>((*r)[3]).msg,
            (HandoverMsg{HandoverMsg::SetSeat{5, Seat::Observer}}));
  EXPECT_EQ(as<CrewPacket::Handover>((*r)[4]).msg, (HandoverMsg{HandoverMsg::Authority{0}}));

  // A Hello asking for the host seat gets an observer seat too; one asking for copilot while
  // the only copilot is the asker itself keeps it.
  Rig host2;
  CrewPacket::Hello hello = as<CrewPacket::Hello>(build_hello(guest.engine));
  hello.seat = Seat::Host;
  r = host2.receive(6, 0, CrewPacket{hello});
  EXPECT_EQ(host2.engine.roster.seat_of(6), Seat::Observer);
  host2.engine.roster.seats[7] = Seat::Copilot;
  hello.seat = Seat::Copilot;
  r = host2.receive(7, 0, CrewPacket{hello});
  EXPECT_EQ(host2.engine.roster.seat_of(7), Seat::Copilot);
}

TEST(EngineCore, HelloOfAnotherAircraftIsRefused) {
  Rig host;
  Rig other(test_profile("pmdg777"), 1, Seat::Copilot);
  auto r = host.receive(1, 0, build_hello(other.engine));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "crew member is flying pmdg777, this session is testjet");
  EXPECT_FALSE(host.engine.roster.seat_of(1).has_value()) << "nothing else happens";
}

TEST(EngineCore, GuestMapsIndexesByName) {
  // The host's profile lacks the guest's beacon and has an extra variable in front of the rest.
  Profile host_profile = test_profile("testjet", 2);
  host_profile.vars.erase(host_profile.vars.begin() + kBeacon);
  host_profile.vars.insert(host_profile.vars.begin() + kThrottle,
                           make_var("A:EXTRA", VarClass::State));
  Rig guest(1, Seat::Copilot);
  ASSERT_TRUE(guest.receive(0, 0, build_hello(new_engine(host_profile, 0, Seat::Host))).ok());
  const auto& m = *guest.engine.peer_side.mapping;
  EXPECT_EQ(m.version, 2u);
  EXPECT_FALSE(m.mine_to_theirs[kBeacon].present);
  EXPECT_EQ(m.mine_to_theirs[kThrottle].index, kThrottle + 1);
  EXPECT_EQ(m.theirs_to_mine[kThrottle + 1].index, kThrottle);
  EXPECT_FALSE(m.theirs_to_mine[kThrottle].present);
  EXPECT_EQ(guest.engine.authority_side.mapping, guest.engine.peer_side.mapping);

  // Values for the unshared variable are ignored; a mapped one lands on the right variable.
  const CrewPacket snap{CrewPacket::Snapshot{1, 0, 2, {{kBeacon, 1}, {kHdgBug + 0, 90}}, {}}};
  ASSERT_TRUE(guest.receive(0, 10, snap).ok());
  EXPECT_EQ(guest.cockpit.get("A:LIGHT BEACON"), 0);
  EXPECT_EQ(guest.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET"), 0u);
  // Shared 18 is the host's position of... the guest's L:SWITCH? No: the host's 18 is its
  // A:HDG BUG (beacon removed, extra added before it), which is the guest's own 18.
  EXPECT_EQ(guest.cockpit.get("A:HDG BUG"), 90);

  // Its own changes of the unshared variable are not sent.
  auto sent = submit_intent(guest.engine, Intent{Intent::Set{kBeacon, 1}});
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->empty());
}

TEST(EngineCore, PositionsBeyondTheWireRangeAreNotShared) {
  // A Hello naming 65537 variables whose last is one of ours: that position cannot travel as a
  // u16, so it must not alias position 0.
  std::vector<std::string> names(65537);
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = "X:" + std::to_string(i);
  names[65536] = "L:SWITCH";
  Rig guest(1, Seat::Copilot);
  ASSERT_TRUE(
      guest.receive(0, 0, CrewPacket{CrewPacket::Hello{"testjet", 1, Seat::Host, names}}).ok());
  const auto& m = *guest.engine.peer_side.mapping;
  EXPECT_FALSE(m.mine_to_theirs[kSwitch].present);
  EXPECT_EQ(to_local(guest.engine.peer_side.mapping, 0, kTestVarCount), std::nullopt);
  auto sent = submit_intent(guest.engine, Intent{Intent::Set{kSwitch, 1}});
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->empty()) << "our switch has no shared index to travel under";
}

TEST(EngineCore, HostFlyingAnotherAircraftStopsAllSharing) {
  Rig guest = mapped_guest();
  // Later the host's Hello names another aircraft.
  auto r = guest.receive(0, 100, build_hello(new_engine(test_profile("a320"), 0, Seat::Host)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "crew member is flying a320, this session is testjet");
  guest.cockpit.log.clear();
  const CrewPacket snap{CrewPacket::Snapshot{1, 0, 1, {{kBeacon, 1}, {kSwitch, 1}}, {}}};
  ASSERT_TRUE(guest.receive(0, 200, snap).ok());
  ASSERT_TRUE(
      guest.receive(0, 210, CrewPacket{CrewPacket::Controls{1, 1, 5, {{kThrottle, 9000}}}}).ok());
  for (std::uint64_t t = 250; t < 3000; t += 50) guest.tick(t);
  EXPECT_TRUE(guest.cockpit.cockpit_writes().empty());
}

TEST(EngineCore, GuestAppliesNothingBeforeTheHostsHello) {
  Rig guest(1, Seat::Copilot);
  ASSERT_TRUE(
      guest.receive(0, 10, CrewPacket{CrewPacket::Controls{1, 1, 5, {{kThrottle, 9000}}}}).ok());
  ASSERT_TRUE(guest.receive(0, 20, CrewPacket{CrewPacket::StateValue{1, 1, kSwitch, 1}}).ok());
  std::vector<CrewPacket> out;
  for (std::uint64_t t = 50; t < 5000; t += 50) {
    auto p = guest.tick(t);
    out.insert(out.end(), p.begin(), p.end());
  }
  EXPECT_TRUE(guest.cockpit.cockpit_writes().empty());
  EXPECT_TRUE(out.empty()) << "no snapshot request it could not apply";
}

TEST(EngineCore, RelayRules) {
  Rig guest = mapped_guest();
  const CrewPacket inner{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{1}}}};
  const std::uint64_t rx0 = guest.engine.rx_packets;

  // From member 4: dropped.
  EXPECT_TRUE(guest.receive(4, 0, CrewPacket{CrewPacket::Relay{2, inner}})->empty());
  // A relay inside a relay: dropped.
  EXPECT_TRUE(
      guest
          .receive(0, 0, CrewPacket{CrewPacket::Relay{2, CrewPacket{CrewPacket::Relay{2, inner}}}})
          ->empty());
  EXPECT_EQ(guest.engine.roster.authority, 0u);
  EXPECT_EQ(guest.engine.rx_packets, rx0 + 2);

  // A relayed Authority from the host's guest... only the host may send it: refused.
  auto r = guest.receive(0, 0, CrewPacket{CrewPacket::Relay{2, inner}});
  EXPECT_EQ(guest.engine.rx_packets, rx0 + 4) << "a relayed packet counts twice";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "that crew member is not in the session");

  // Received by the host: dropped.
  Rig host;
  EXPECT_TRUE(host.receive(0, 0, CrewPacket{CrewPacket::Relay{2, inner}})->empty());
  EXPECT_EQ(host.engine.roster.authority, 0u);
}

TEST(EngineCore, StatusAsJson) {
  Rig guest = mapped_guest(1, Seat::Copilot);
  guest.engine.roster.pending_request = 1;
  guest.engine.peer_side.states[kBeacon].unavailable = true;
  guest.engine.peer_side.states[kBeacon].desynced = true;  // unavailable wins
  guest.engine.peer_side.states[kSwitch].desynced = true;
  guest.engine.peer_side.states[kHdgBug].target = 90;
  guest.engine.peer_side.states[kHdgBug].attempts = 2;
  guest.engine.peer_side.states[kHdgBug].retry_at = 500;
  guest.engine.peer_side.states[kSpeed].target = 260;
  guest.engine.peer_side.states[kSpeed].tracker.futile = 3;
  guest.engine.authority_side.sent[kMirror].unavailable = true;
  guest.engine.authority_side.unavailable_physics.push_back("A:SIM ON GROUND");
  guest.engine.zulu_drift = -12;
  guest.engine.wx = WxCheck{WxCheck::Mismatch{{WxField::Wind, WxField::Precip}}};
  guest.engine.tx_packets = 7;

  const std::string want =
      R"({"session":{"me":1,"authority":0,"seats":[[0,"Host"],[1,"Copilot"]],)"
      R"("pending_offer":null,"pending_request":1},"i_am_authority":false,"synced":false,)"
      R"("snapped":false,"attention":[{"idx":17,"name":"A:LIGHT BEACON","health":"Unavailable"},)"
      R"({"idx":18,"name":"A:HDG BUG","health":{"Converging":{"tries":2}}},)"
      R"({"idx":19,"name":"L:SWITCH","health":"Desynced"},)"
      R"({"idx":21,"name":"A:SPD","health":{"Converging":{"tries":3}}}],)"
      R"("unavailable":["A:MIRROR","A:SIM ON GROUND"],"wx":{"Mismatch":["Wind","Precip"]},)"
      R"("zulu_drift_secs":-12,"link":{"rx_packets":1,"tx_packets":7,"last_rx_ms":0}})";
  EXPECT_EQ(engine_status_json(engine_status(guest.engine)), want);

  Rig host;
  EXPECT_EQ(engine_status_json(engine_status(host.engine)),
            R"({"session":{"me":0,"authority":0,"seats":[[0,"Host"]],"pending_offer":null,)"
            R"("pending_request":null},"i_am_authority":true,"synced":true,"snapped":false,)"
            R"("attention":[],"unavailable":[],"wx":null,"zulu_drift_secs":null,)"
            R"("link":{"rx_packets":0,"tx_packets":0,"last_rx_ms":null}})");
}

TEST(EngineCore, StatusJsonEscapesNames) {
  EngineStatus st;
  st.unavailable = {"L:QUOTE\"BACK\\SLASH\n\x01"};
  EXPECT_NE(engine_status_json(st).find(R"("L:QUOTE\"BACK\\SLASH\n\u0001")"), std::string::npos);
}

}  // namespace
}  // namespace crewcore
