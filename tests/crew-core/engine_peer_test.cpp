/*
 * Drives a single guest engine by hand, packet by packet and tick by tick, to pin down the
 * follower's rules: which holder values are accepted (sequence window, epoch latch), replaying
 * events once, writing controls at once, never writing non-finite values, handling handover
 * packets, and the retry, backoff and desync behaviour for targets the cockpit does not take. The
 * helpers build snapshots, per-variable state values and packets relayed by the host.
 * synced_follower returns a guest that has applied a first snapshot at epoch 1 and has its log
 * cleared, so each test counts only its own writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crewcore/engine.hpp"
#include "support/engine_helpers.hpp"

namespace crewcore {
namespace {

using namespace testing;
using K = CrewPacket::Kind;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

CrewPacket peer_snapshot(std::uint32_t epoch, std::vector<VarValue> state,
                    std::vector<VarValue> bulk = {}) {
  // The two middle Snapshot fields are fixed at 0 and 1 for every snapshot built here.
  return CrewPacket{CrewPacket::Snapshot{epoch, 0, 1, std::move(state), std::move(bulk)}};
}
CrewPacket peer_state_value(std::uint32_t epoch, std::uint32_t seq, std::uint16_t var, double v) {
  return CrewPacket{CrewPacket::StateValue{epoch, seq, var, v}};
}

// The host announces that `member` holds the controls now.
void announce_holder(Rig& g, std::uint32_t member, std::uint64_t now) {
  // An ASSERT inside a void helper returns only from the helper; the calling test goes on after
  // the failure is recorded.
  ASSERT_TRUE(g.receive(0, now, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{member}}}}).ok());
}
// A packet of `member` as the host passes it on.
CrewPacket relayed_by(std::uint32_t member, CrewPacket p) { return CrewPacket{CrewPacket::Relay{member, std::move(p)}}; }

// A mapped and synced follower whose cockpit matches the snapshot it got.
Rig synced_follower(Seat seat = Seat::Copilot, std::uint32_t me = 1) {
  Rig g = mapped_guest(me, seat);
  // Epoch 1 from the host sets beacon, switch and heading bug to 0. Clearing the log afterwards
  // makes counts in each test start at zero.
  EXPECT_TRUE(g.receive(0, 0, peer_snapshot(1, {{kBeacon, 0}, {kSwitch, 0}, {kHdgBug, 0}})).ok());
  g.cockpit.log.clear();
  return g;
}

TEST(PeerSide, SequenceWindow) {
  struct Case {
    std::optional<std::uint32_t> last;
    std::uint32_t seq;
    bool accepted;
  };
  // Equal or older numbers are refused, and anything is accepted when none has been seen. The
  // window wraps: 0 follows 4294967295. Ahead of 0, 2147483646 is accepted but 2147483647 is
  // refused.
  const Case cases[] = {
      {10, 10, false},
      {10, 9, false},
      {10, 11, true},
      {4294967295u, 0, true},
      {0, 2147483647u, false},
      {0, 2147483646u, true},
      {std::nullopt, 12345, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seq_window_accepts(c.last, c.seq), c.accepted) << c.seq;
  }
}

TEST(PeerSide, EpochLatch) {
  Rig g = mapped_guest();
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(65537, 1, kSwitch, 1)).ok());
  EXPECT_EQ(g.engine.peer_side.latched_epoch, 65537u);
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 1);
  // Epoch 1 belonged to the previous holder, so its value is ignored even with a higher sequence
  // number than the one accepted.
  ASSERT_TRUE(g.receive(0, 10, peer_state_value(1, 2, kSwitch, 0)).ok());  // the previous holder
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 1);

  // A Snapshot of a new epoch starts afresh: flags cleared before its values apply.
  g.engine.peer_side.states[kBeacon].desynced = true;
  g.engine.peer_side.states[kHdgBug].unavailable = true;
  announce_holder(g, 2, 15);
  // 131073 is make_epoch(2, 1). Member 2 is announced first, so its relayed snapshot is accepted
  // and latched.
  ASSERT_TRUE(g.receive(0, 20, relayed_by(2, peer_snapshot(131073, {{kBeacon, 1}, {kHdgBug, 45}}))).ok());
  EXPECT_EQ(g.engine.peer_side.latched_epoch, 131073u);
  EXPECT_TRUE(g.engine.peer_side.synced);
  EXPECT_EQ(g.cockpit.get("A:LIGHT BEACON"), 1);
  EXPECT_EQ(g.cockpit.get("A:HDG BUG"), 45);
  // Its own per-variable windows start again too.
  ASSERT_TRUE(g.receive(0, 30, relayed_by(2, peer_state_value(131073, 1, kSwitch, 0))).ok());
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 0);
}

TEST(PeerSide, EventsReplayOnce) {
  Rig g = mapped_guest();
  auto event = [](std::uint64_t id) { return CrewPacket{CrewPacket::Event{1, id, kCduKey}}; };
  ASSERT_TRUE(g.receive(0, 0, event(1)).ok());
  ASSERT_TRUE(g.receive(0, 0, event(1)).ok());
  EXPECT_EQ(g.cockpit.get("E:CDU_PRESSES"), 1);
  // Ids 2 to 257 fill a 256-entry memory and push id 1 out, so id 1 runs again: 1 + 256 + 1 = 258
  // presses.
  for (std::uint64_t id = 2; id <= 257; ++id) ASSERT_TRUE(g.receive(0, 0, event(id)).ok());
  EXPECT_EQ(g.engine.peer_side.seen_events.size(), 256u);
  EXPECT_EQ(g.engine.peer_side.seen_events.front(), 2u);
  ASSERT_TRUE(g.receive(0, 0, event(1)).ok());  // pushed out: runs again
  EXPECT_EQ(g.cockpit.get("E:CDU_PRESSES"), 258);

  g.cockpit.failing.insert("E:CDU_KEY");
  auto r = g.receive(0, 0, event(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "simulator error: link busy");
  g.cockpit.failing.clear();
  // When the event fails, the receive returns the cockpit error. Its second delivery then succeeds
  // yet runs nothing, so the id is remembered despite the failure.
  ASSERT_TRUE(g.receive(0, 0, event(500)).ok());
  EXPECT_EQ(g.cockpit.get("E:CDU_PRESSES"), 258) << "a failed event is not replayed";
}

TEST(PeerSide, ControlsAreWrittenAtOnceEvenBeforeASnapshot) {
  Rig g = mapped_guest();
  ASSERT_TRUE(
      g.receive(0, 0, CrewPacket{CrewPacket::Controls{1, 1, 0, {{kThrottle, 9000}, {kFlaps, 50}}}})
          .ok());
  EXPECT_EQ(g.cockpit.get("A:THROTTLE"), 9000);
  EXPECT_NEAR(g.cockpit.get("A:FLAPS"), 50, 1e-9);
  // Older or repeated sequence numbers are ignored.
  ASSERT_TRUE(g.receive(0, 0, CrewPacket{CrewPacket::Controls{1, 1, 0, {{kThrottle, 1}}}}).ok());
  EXPECT_EQ(g.cockpit.get("A:THROTTLE"), 9000);
  // Controls leave no per-variable target behind; they are a direct write, not something retried
  // later.
  EXPECT_FALSE(g.engine.peer_side.states[kThrottle].target.has_value());
}

TEST(PeerSide, NonFiniteValuesAreNeverWritten) {
  Rig g = mapped_guest();
  ASSERT_TRUE(g.receive(0, 0, CrewPacket{CrewPacket::Controls{1, 1, 0, {{kThrottle, kNaN}}}}).ok());
  // A finite value that the variable's transform turns infinite.
  ASSERT_TRUE(g.receive(0, 0, CrewPacket{CrewPacket::Controls{1, 2, 0, {{kFlaps, 1e308}}}}).ok());
  // NaN, infinities and values that a transform would push to infinity arrive through every packet
  // kind. Each receive still succeeds, but no cockpit write follows.
  ASSERT_TRUE(g.receive(0, 0, peer_snapshot(1, {{kComFreq, kNaN}, {kSwitch, INFINITY}})).ok());
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kHdgBug, -INFINITY)).ok());
  CrewPacket bad_pose = physics(1, 1, 100, 47);
  std::get<CrewPacket::Physics>(bad_pose.body).pose[kLon] = kNaN;
  ASSERT_TRUE(g.receive(0, 0, bad_pose).ok());
  ASSERT_TRUE(g.receive(0, 60, physics(1, 2, 150, 47)).ok());
  for (std::uint64_t t = 50; t < 3000; t += 50) g.tick(t);
  EXPECT_TRUE(g.cockpit.cockpit_writes().empty());
  for (const auto& w : g.cockpit.calls(CockpitCall::Op::Write)) {
    EXPECT_TRUE(std::isfinite(w.value)) << w.name;
  }
  // The frequency stays at its starting 118000000.
  EXPECT_EQ(g.cockpit.get("A:COM FREQ"), 118000000) << "calculator code would have made it 0";
}

TEST(PeerSide, HandoverPackets) {
  Rig g = mapped_guest();
  auto r = g.receive(0, 0, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Offer{1}}}});
  ASSERT_TRUE(r.ok());
  // A guest takes the host's offer into its roster but returns nothing, and it rejects Take from
  // any member other than the host.
  EXPECT_TRUE(r->empty()) << "only the host passes consequences on";
  EXPECT_EQ(g.engine.roster.pending_offer, 1u);
  r = g.receive(0, 0, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Take{}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  r = g.receive(1, 0, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Take{}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "only the host can do that");

  Rig host;
  host.engine.roster.seats[1] = Seat::Copilot;
  host.engine.roster.pending_offer = 1;
  r = host.receive(1, 0, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Accept{0}}}});
  ASSERT_TRUE(r.ok());
  // When the offered copilot accepts, the host answers with exactly one packet: Authority for that
  // member.
  EXPECT_EQ(*r, (std::vector<CrewPacket>{
                    CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{1}}}}}));
}

TEST(PeerSide, TargetNeverTakenBacksOffThenGivesUp) {
  Rig g = synced_follower(Seat::Observer);
  g.cockpit.write_rules["K:BEACON_SET"] = [](FakeCockpit&, double) {};  // the switch is dead
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kBeacon, 1)).ok());
  std::vector<std::uint64_t> write_times{0};
  ASSERT_EQ(g.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET"), 1u);
  bool converging_seen = false;
  for (std::uint64_t t = 50; t <= 5000; t += 50) {
    const auto before = g.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET");
    g.tick(t);
    if (g.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET") > before) write_times.push_back(t);
    for (const auto& a : engine_status(g.engine).attention) {
      converging_seen =
          converging_seen || (a.idx == kBeacon && a.health.kind == VarHealth::Kind::Converging);
    }
  }
  // The gaps between writes are 100, 200, 400, 800 and 800 ms, doubling up to a cap. After six
  // writes the variable is marked desynced.
  EXPECT_EQ(write_times, (std::vector<std::uint64_t>{0, 100, 300, 700, 1500, 2300}));
  EXPECT_TRUE(converging_seen);
  const auto st = engine_status(g.engine);
  ASSERT_EQ(st.attention.size(), 1u);
  EXPECT_EQ(st.attention[0].name, "A:LIGHT BEACON");
  EXPECT_EQ(st.attention[0].health.kind, VarHealth::Kind::Desynced);

  // A new value for it starts again.
  ASSERT_TRUE(g.receive(0, 5000, peer_state_value(1, 2, kBeacon, 0)).ok());
  EXPECT_FALSE(g.engine.peer_side.states[kBeacon].desynced);
}

TEST(PeerSide, FourDriftsWithinTenSecondsDesync) {
  Rig g = synced_follower(Seat::Observer);
  std::uint64_t t = 50;
  // The four episodes start at 50, 2100, 4150 and 6200 ms, all within 10 s. Each one is still
  // corrected, but the fourth also marks the beacon desynced.
  for (int episode = 1; episode <= 4; ++episode) {
    g.cockpit.vars["A:LIGHT BEACON"] = 1;  // something moves it away
    const auto writes = g.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET");
    g.tick(t);
    EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Write, "K:BEACON_SET"), writes + 1)
        << "episode " << episode << " still writes";
    EXPECT_EQ(g.engine.peer_side.states[kBeacon].desynced, episode == 4) << "episode " << episode;
    t += 50;
    g.tick(t);  // back on target
    t += 2000;
  }
}

TEST(PeerSide, CopilotChangeGoesToTheHolderAndIsLeftAlone) {
  Rig g = synced_follower(Seat::Copilot);
  g.cockpit.vars["L:SWITCH"] = 1;
  auto out = g.tick(2000);
  auto intents = of_kind(out, K::Intent);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(as<CrewPacket::Intent>(intents[0]).intent, (Intent{Intent::Set{kSwitch, 1}}));
  // While its intent is outstanding, the copilot sends nothing more and does not touch the switch.
  for (std::uint64_t t = 2050; t < 3000; t += 50) EXPECT_TRUE(g.tick(t).empty());
  // The holder echoes the same value: the wait ends without a write.
  ASSERT_TRUE(g.receive(0, 3000, peer_state_value(1, 1, kSwitch, 1)).ok());
  for (std::uint64_t t = 3050; t < 6000; t += 50) g.tick(t);
  EXPECT_TRUE(g.cockpit.cockpit_writes().empty());
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 1);
  // The holder's echo matches the cockpit, so the pending wait ends without a write.
  EXPECT_FALSE(g.engine.peer_side.states[kSwitch].pending.has_value());
}

TEST(PeerSide, UnconfirmedChangeIsRevertedAfterItsWait) {
  Rig g = synced_follower(Seat::Copilot);
  g.cockpit.vars["L:SWITCH"] = 1;
  ASSERT_EQ(of_kind(g.tick(2000), K::Intent).size(), 1u);
  for (std::uint64_t t = 2050; t < 3500; t += 50) g.tick(t);
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 1) << "left alone while the holder may answer";
  g.tick(3500);
  // The intent left at 2000, so the switch is set back at 3500, 1500 ms later, and not on any
  // earlier tick.
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 0) << "no answer in 1500 ms: set back";
}

TEST(PeerSide, ObserverSwitchIsSetBack) {
  Rig g = synced_follower(Seat::Observer);
  g.cockpit.vars["L:SWITCH"] = 1;
  auto out = g.tick(2000);
  // An observer sends no intent and has the switch set back within the same tick.
  EXPECT_TRUE(of_kind(out, K::Intent).empty());
  EXPECT_EQ(g.cockpit.get("L:SWITCH"), 0);
}

TEST(PeerSide, MapVariables) {
  Rig g = synced_follower();
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kApMaster, 0.7)).ok());
  // 0.7 snaps to the nearest mapped value, 1. A value of 5 is near no mapping, so no target is
  // kept.
  EXPECT_EQ(g.engine.peer_side.states[kApMaster].target, 1);
  EXPECT_EQ(g.cockpit.get("A:AP MASTER"), 1);
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 2, kApMaster, 5)).ok());
  EXPECT_FALSE(g.engine.peer_side.states[kApMaster].target.has_value()) << "no key near 5";

  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kButton, 1)).ok());
  EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Execute, "1 (>L:BUTTON_PRESS)"), 1u);
  // The button runs its code once and keeps no target, so later ticks do not press it again.
  EXPECT_FALSE(g.engine.peer_side.states[kButton].target.has_value());
  for (std::uint64_t t = 50; t < 1000; t += 50) g.tick(t);
  EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Execute, "1 (>L:BUTTON_PRESS)"), 1u);
}

TEST(PeerSide, KnobFollowsTheHolder) {
  Rig g = synced_follower(Seat::Observer);
  ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kSpeed, 232)).ok());
  for (std::uint64_t t = 50; t < 3000; t += 50) g.tick(t);
  EXPECT_EQ(g.cockpit.get("A:SPD"), 232);
  EXPECT_TRUE(engine_status(g.engine).attention.empty());

  // A stuck knob is given up after five futile presses.
  g.cockpit.knobs["K:SPD_INC"].stuck = true;
  g.cockpit.log.clear();
  ASSERT_TRUE(g.receive(0, 3000, peer_state_value(1, 2, kSpeed, 250)).ok());
  for (std::uint64_t t = 3050; t < 12000; t += 50) g.tick(t);
  EXPECT_TRUE(g.engine.peer_side.states[kSpeed].desynced);
  // The stuck knob is pressed five times with no progress, then marked desynced.
  EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Press), 5u);
}

TEST(PeerSide, KnobNeverTurnsTowardsANonFiniteValue) {
  // A knob between stops: a target it can never reach would sweep it end to end.
  const double cases[] = {kNaN, INFINITY, -INFINITY};
  for (double bad : cases) {
    SCOPED_TRACE(bad);
    Rig g = synced_follower(Seat::Observer);
    g.cockpit.knobs["K:SPD_INC"].min = 100;
    g.cockpit.knobs["K:SPD_INC"].max = 400;
    ASSERT_TRUE(g.receive(0, 0, peer_state_value(1, 1, kSpeed, bad)).ok());
    for (std::uint64_t t = 50; t < 20000; t += 50) g.tick(t);
    EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Press), 0u);
    // A non-finite target causes no presses at all: the knob keeps its starting 250 and is
    // reported desynced until a finite value arrives.
    EXPECT_EQ(g.cockpit.get("A:SPD"), 250);
    const auto st = engine_status(g.engine);
    ASSERT_EQ(st.attention.size(), 1u);
    EXPECT_EQ(st.attention[0].name, "A:SPD");
    EXPECT_EQ(st.attention[0].health.kind, VarHealth::Kind::Desynced);

    // A real value afterwards is followed again.
    ASSERT_TRUE(g.receive(0, 20000, peer_state_value(1, 2, kSpeed, 260)).ok());
    for (std::uint64_t t = 20050; t < 23000; t += 50) g.tick(t);
    EXPECT_EQ(g.cockpit.get("A:SPD"), 260);
  }
}

TEST(PeerSide, SnapshotRequestsWhileUnsynced) {
  Rig g = mapped_guest();
  std::vector<std::uint64_t> asked;
  for (std::uint64_t t = 0; t <= 6000; t += 50) {
    if (!of_kind(g.tick(t), K::Intent).empty()) asked.push_back(t);
  }
  // While unsynced, the guest asks for a snapshot every 2000 ms; once a snapshot arrives, it stops
  // asking.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2000, 4000, 6000}));
  ASSERT_TRUE(g.receive(0, 6010, peer_snapshot(1, {})).ok());
  EXPECT_TRUE(of_kind(g.tick(8000), K::Intent).empty());

  // After handing the controls back, not before 2000 ms.
  ASSERT_TRUE(
      g.receive(0, 8010, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{1}}}})
          .ok());
  g.tick(8050);
  ASSERT_TRUE(
      g.receive(0, 8060, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{0}}}})
          .ok());
  asked.clear();
  for (std::uint64_t t = 8100; t <= 10100; t += 50) {
    if (!of_kind(g.tick(t), K::Intent).empty()) asked.push_back(t);
  }
  // After being handed authority and giving it back at 8060, the guest sends no request on the
  // ticks from 8100 until 10100.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{10100}));
}

TEST(PeerSide, PhysicsRingStartsAgainForANewHolder) {
  Rig g = synced_follower(Seat::Observer, 2);
  // The first holder's clock reads around 500000.
  std::uint32_t seq = 0;
  for (std::uint64_t t = 0; t <= 500; t += 50) {
    ASSERT_TRUE(g.receive(0, 1000 + t, physics(1, ++seq, 500000 + t, 47.0)).ok());
    g.tick(1000 + t);
  }
  EXPECT_NEAR(g.cockpit.get("A:PLANE LATITUDE"), 47.0, 1e-9);
  // Another station takes over; its clock reads around 20000.
  announce_holder(g, 1, 1590);
  ASSERT_TRUE(g.receive(0, 1600, relayed_by(1, peer_snapshot(65537, {}))).ok());
  seq = 0;
  for (std::uint64_t t = 0; t <= 500; t += 50) {
    // The new holder's clock reads about 20000, far below the first holder's 500000. The follower
    // must still render its frames and reach 48.0 rather than wait for that time.
    ASSERT_TRUE(g.receive(0, 1600 + t, relayed_by(1, physics(65537, ++seq, 20000 + t, 48.0))).ok());
    g.tick(1610 + t);
  }
  EXPECT_NEAR(g.cockpit.get("A:PLANE LATITUDE"), 48.0, 1e-9);
}

}  // namespace
}  // namespace crewcore
