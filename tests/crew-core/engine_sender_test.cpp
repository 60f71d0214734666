// A follower takes the aircraft's state only from the member the roster names as holding the
// controls, and a Snapshot only when its epoch is that member's. Each test runs one way another
// station could otherwise take a follower over.

#include <gtest/gtest.h>

#include "crewcore/authority.hpp"
#include "crewcore/engine.hpp"
#include "support/engine_helpers.hpp"

namespace crewcore {
namespace {

using namespace testing;

CrewPacket sender_snapshot(std::uint32_t epoch, std::vector<VarValue> state) {
  return CrewPacket{CrewPacket::Snapshot{epoch, 0, 1, std::move(state), {}}};
}
CrewPacket sender_state_value(std::uint32_t epoch, std::uint32_t seq, std::uint16_t var, double v) {
  return CrewPacket{CrewPacket::StateValue{epoch, seq, var, v}};
}
CrewPacket controls(std::uint32_t epoch, std::uint32_t seq, double throttle) {
  return CrewPacket{CrewPacket::Controls{epoch, seq, 0, {{kThrottle, throttle}}}};
}
CrewPacket handover(HandoverMsg msg) { return CrewPacket{CrewPacket::Handover{std::move(msg)}}; }
CrewPacket relayed_from(std::uint32_t from, CrewPacket p) { return CrewPacket{CrewPacket::Relay{from, std::move(p)}}; }

const std::uint32_t kHostEpoch = make_epoch(0, 1);
const std::uint32_t kGuestEpoch = make_epoch(1, 1);

// A host that handed the controls to its copilot (member 1) and follows it, with an observer
// (member 2) in the session.
Rig host_following_copilot() {
  Rig host;
  host.engine.roster.seats[1] = Seat::Copilot;
  host.engine.roster.seats[2] = Seat::Observer;
  EXPECT_TRUE(local_handover(host.engine, HandoverMsg{HandoverMsg::Offer{1}}).ok());
  EXPECT_TRUE(host.receive(1, 0, handover(HandoverMsg{HandoverMsg::Accept{0}})).ok());
  EXPECT_EQ(host.engine.roster.authority, 1u);
  host.tick(50);
  EXPECT_TRUE(host.receive(1, 60, sender_snapshot(kGuestEpoch, {{kSwitch, 0}})).ok());
  EXPECT_EQ(host.engine.peer_side.latched_epoch, kGuestEpoch);
  return host;
}

TEST(SenderChecks, AnObserversForgedSnapshotDoesNotRelatchTheHost) {
  Rig host = host_following_copilot();
  const std::uint32_t forged = make_epoch(2, 1);
  ASSERT_TRUE(host.receive(2, 100, sender_snapshot(forged, {{kSwitch, 1}})).ok());
  EXPECT_EQ(host.engine.peer_side.latched_epoch, kGuestEpoch);
  EXPECT_EQ(host.cockpit.get("L:SWITCH"), 0) << "the forged values were applied";

  // The holder's next value still lands.
  ASSERT_TRUE(host.receive(1, 120, sender_state_value(kGuestEpoch, 1, kSwitch, 1)).ok());
  EXPECT_EQ(host.cockpit.get("L:SWITCH"), 1);
}

TEST(SenderChecks, AForgedControlsSequenceFarAheadDoesNotBlockTheHolder) {
  // On the host following its copilot, the observer sends directly; on a guest following the
  // host, the forgery arrives passed on in the name of another guest.
  Rig host = host_following_copilot();
  ASSERT_TRUE(host.receive(1, 100, controls(kGuestEpoch, 5, 1000)).ok());
  ASSERT_TRUE(host.receive(2, 110, controls(kGuestEpoch, 5 + 0x7FFFFFF0u, 4000)).ok());
  ASSERT_TRUE(host.receive(1, 120, controls(kGuestEpoch, 6, 2000)).ok());
  EXPECT_EQ(host.cockpit.calls(CockpitCall::Op::Write, "K:THROTTLE_SET").back().value, 2000);
  EXPECT_EQ(host.engine.peer_side.controls_seq, 6u);

  Rig guest = mapped_guest(2, Seat::Observer);
  ASSERT_TRUE(guest.receive(0, 0, sender_snapshot(kHostEpoch, {})).ok());
  ASSERT_TRUE(guest.receive(0, 100, controls(kHostEpoch, 5, 1000)).ok());
  ASSERT_TRUE(guest.receive(0, 110, relayed_from(1, controls(kHostEpoch, 5 + 0x7FFFFFF0u, 4000))).ok());
  ASSERT_TRUE(guest.receive(0, 120, controls(kHostEpoch, 6, 2000)).ok());
  EXPECT_EQ(guest.cockpit.calls(CockpitCall::Op::Write, "K:THROTTLE_SET").back().value, 2000);
}

TEST(SenderChecks, ALateSnapshotOfThePreviousHolderDoesNotLatchAFollowerForGood) {
  Rig guest = mapped_guest(2, Seat::Observer);
  ASSERT_TRUE(guest.receive(0, 0, sender_snapshot(kHostEpoch, {{kSwitch, 0}})).ok());
  // The controls move to member 1; its take-over Snapshot comes through the host.
  ASSERT_TRUE(guest.receive(0, 100, handover(HandoverMsg{HandoverMsg::Authority{1}})).ok());
  ASSERT_TRUE(guest.receive(0, 150, relayed_from(1, sender_snapshot(kGuestEpoch, {{kSwitch, 0}}))).ok());
  ASSERT_EQ(guest.engine.peer_side.latched_epoch, kGuestEpoch);

  // The host's own last Snapshot, held up on the way, arrives after that.
  ASSERT_TRUE(guest.receive(0, 160, sender_snapshot(kHostEpoch, {{kSwitch, 1}})).ok());
  // And one from the holder's link whose epoch is somebody else's.
  ASSERT_TRUE(guest.receive(0, 170, relayed_from(1, sender_snapshot(kHostEpoch, {{kSwitch, 1}}))).ok());
  EXPECT_EQ(guest.engine.peer_side.latched_epoch, kGuestEpoch);
  EXPECT_EQ(guest.cockpit.get("L:SWITCH"), 0);

  ASSERT_TRUE(guest.receive(0, 200, relayed_from(1, sender_state_value(kGuestEpoch, 1, kSwitch, 1))).ok());
  EXPECT_EQ(guest.cockpit.get("L:SWITCH"), 1);
}

TEST(SenderChecks, ClockAndWeatherComeOnlyFromTheHolder) {
  Rig host = host_following_copilot();
  const CrewPacket weather{CrewPacket::Weather{10, 30, 270, 15, 1013, 9999, 0}};
  ASSERT_TRUE(host.receive(2, 100, weather).ok());
  EXPECT_FALSE(host.engine.authority_weather.has_value());
  ASSERT_TRUE(host.receive(1, 110, weather).ok());
  EXPECT_TRUE(host.engine.authority_weather.has_value());

  // A clock far off would make the follower correct its own simulator clock.
  const CrewPacket clock{CrewPacket::Clock{2001, 1, 0}};
  ASSERT_TRUE(host.receive(2, 120, clock).ok());
  EXPECT_FALSE(host.engine.zulu_drift.has_value());
  ASSERT_TRUE(host.receive(1, 130, clock).ok());
  EXPECT_TRUE(host.engine.zulu_drift.has_value());
}

}  // namespace
}  // namespace crewcore
