/*
 * Tests the station that holds the controls: what its ticks send and how often, how it takes over
 * and hands back the controls, and how it handles intents from the crew. Most tests drive a Rig.
 * Its receive feeds in a packet from a given station at a given time, and its tick returns the
 * packets sent; the tests then inspect the fake cockpit's log and the engine's state. A guest
 * built by mapped_guest takes the controls through a Handover naming station 1. The tick that
 * notices the change sends nothing, and the next opens the turn with a Snapshot under a new epoch.
 * Some tests edit the host's profile to check that guests translate between local and shared
 * variable indices.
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

// Hands the controls to station 1, the station a default mapped_guest plays.
const CrewPacket kAuthorityTo1{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{1}}}};

// Looks for var by index among the values of a Controls packet.
bool carries(const CrewPacket& controls, std::uint16_t var) {
  for (const auto& vv : as<CrewPacket::Controls>(controls).values) {
    if (vv.var == var) return true;
  }
  return false;
}

TEST(AuthoritySide, RatesPerClass) {
  Rig host;
  std::vector<std::pair<std::uint64_t, CrewPacket>> sent;
  // Runs 200 ticks 10 ms apart over 2 s. Each tick moves the throttle, flips the beacon and drains
  // a little fuel, so every class always has something to send.
  for (std::uint64_t t = 0; t < 2000; t += 10) {
    host.cockpit.vars["A:THROTTLE"] += 100;              // a control on the move
    host.cockpit.vars["A:LIGHT BEACON"] = (t / 10) % 2;  // a switch flicked every tick
    host.cockpit.vars["A:FUEL LEFT"] -= 0.01;            // bulk draining
    for (auto& p : host.tick(t)) sent.emplace_back(t, std::move(p));
  }
  std::map<K, std::vector<std::uint64_t>> at;
  for (const auto& [t, p] : sent) at[p.kind()].push_back(t);

  // Physics goes out every 50 ms: 0, 50, up to 1950 is 40 packets.
  EXPECT_EQ(at[K::Physics].size(), 40u);
  for (std::size_t i = 1; i < at[K::Physics].size(); ++i) {
    EXPECT_EQ(at[K::Physics][i] - at[K::Physics][i - 1], 50u);
  }
  // Full control sets (they carry the unmoving flaps) every 500 ms; changes at most every 50 ms.
  std::vector<std::uint64_t> full, change;
  for (const auto& [t, p] : sent) {
    if (p.kind() == K::Controls) (carries(p, kFlaps) ? full : change).push_back(t);
  }
  EXPECT_EQ(full, (std::vector<std::uint64_t>{0, 500, 1000, 1500}));
  for (std::size_t i = 1; i < change.size(); ++i) EXPECT_GE(change[i] - change[i - 1], 50u);
  // The throttle moves on every 10 ms tick, yet change sets stay at least 50 ms apart, and at
  // least 30 of them fit in the 2 s.
  EXPECT_GE(change.size(), 30u);

  // The beacon's first reading is only recorded; then at most one StateValue per 50 ms, each
  // with the newest value and the next seq.
  std::uint32_t seq = 0;
  std::uint64_t last_t = 0;
  for (const auto& [t, p] : sent) {
    if (p.kind() != K::StateValue) continue;
    const auto& sv = as<CrewPacket::StateValue>(p);
    EXPECT_EQ(sv.var, kBeacon);
    EXPECT_EQ(sv.seq, ++seq);
    // The value sent is the reading of the tick that sent it, so readings skipped during the wait
    // are lost, not queued.
    EXPECT_EQ(sv.value, static_cast<double>((t / 10) % 2));
    if (seq > 1) {
      EXPECT_GE(t - last_t, 50u);
    }
    last_t = t;
  }
  EXPECT_GE(seq, 30u);

  // Bulk state, clock and weather run on slower timers. In these 2 s, StateValues goes out only at
  // 1000, Clock at 0 and 1000, and Weather once at 0.
  EXPECT_EQ(at[K::StateValues], (std::vector<std::uint64_t>{1000}));
  EXPECT_EQ(at[K::Clock], (std::vector<std::uint64_t>{0, 1000}));
  EXPECT_EQ(at[K::Weather], (std::vector<std::uint64_t>{0}));
  // One counter orders Physics, Controls and StateValues.
  std::uint32_t shared_seq = 0;
  // StateValue packets keep their own seq from 1, checked above, and do not take numbers from this
  // counter.
  for (const auto& [t, p] : sent) {
    std::uint32_t s = 0;
    if (p.kind() == K::Physics)
      s = as<CrewPacket::Physics>(p).seq;
    else if (p.kind() == K::Controls)
      s = as<CrewPacket::Controls>(p).seq;
    else if (p.kind() == K::StateValues)
      s = as<CrewPacket::StateValues>(p).seq;
    else
      continue;
    EXPECT_EQ(s, ++shared_seq);
  }
}

TEST(AuthoritySide, ControlsHeldBackAfterTakeOverUntilTheyMove) {
  Rig guest = mapped_guest();
  ASSERT_TRUE(guest.receive(0, 0, kAuthorityTo1).ok());
  EXPECT_TRUE(guest.tick(50).empty()) << "the tick that notices the change sends nothing";
  // The cockpit's peer-mode setter is called once, with false, when this station starts holding
  // the controls. The epoch is 65537 for this first turn.
  EXPECT_EQ(guest.cockpit.peer_modes, (std::vector<bool>{false}));
  EXPECT_EQ(guest.engine.authority_side.epoch, 65536u + 1);

  auto out = guest.tick(100);
  EXPECT_EQ(out.front().kind(), K::Snapshot);
  EXPECT_TRUE(of_kind(out, K::Controls).empty()) << "nothing moved: no full set at all";

  // Moving the throttle makes it eligible. The change set carries it, while the flaps, unmoved
  // since the take-over, stay out.
  guest.cockpit.vars["A:THROTTLE"] = 4000;
  out = guest.tick(150);
  auto controls = of_kind(out, K::Controls);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(carries(controls[0], kThrottle));
  EXPECT_FALSE(carries(controls[0], kFlaps));

  // Through the 500 ms full-set cadence up to 700, every full set keeps the throttle and still
  // leaves out the unmoved flaps.
  for (std::uint64_t t = 200; t <= 700; t += 50) {
    for (const auto& c : of_kind(guest.tick(t), K::Controls)) {
      EXPECT_TRUE(carries(c, kThrottle)) << "once moved, it is in every full set";
      EXPECT_FALSE(carries(c, kFlaps));
    }
  }
}

// A follower that was converging its heading bug on the previous holder's 90 when it took the
// controls, while its own bug never moved from 0.
Rig taking_over_with_unfinished_target() {
  Rig guest = mapped_guest();
  // A no-op write rule keeps the cockpit's heading bug at 0 however the engine converges it, so
  // the target of 90 is never reached.
  guest.cockpit.write_rules["K:HEADING_BUG_SET"] = [](FakeCockpit&, double) {};
  const CrewPacket snap{CrewPacket::Snapshot{1, 0, 1, {{kHdgBug, 90}}, {}}};
  EXPECT_TRUE(guest.receive(0, 0, snap).ok());
  EXPECT_EQ(guest.engine.peer_side.states[kHdgBug].target, 90);
  EXPECT_TRUE(guest.receive(0, 10, kAuthorityTo1).ok());
  // The helper returns after the silent take-over tick, so the caller's next tick is the one that
  // sends the Snapshot.
  EXPECT_TRUE(guest.tick(50).empty());
  return guest;
}

TEST(AuthoritySide, TakeOverSnapshotGoesBeforeTheNewEpochsValues) {
  Rig guest = taking_over_with_unfinished_target();
  const auto out = guest.tick(100);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.front().kind(), K::Snapshot);
  const auto& snap = as<CrewPacket::Snapshot>(out.front());
  // 65537 is this guest's first turn at the controls, the same epoch as in the held-back test.
  EXPECT_EQ(snap.epoch, 65537u);
  // The snapshot announces the value the station was converging to...
  bool found = false;
  for (const auto& vv : snap.state) found = found || (vv.var == kHdgBug && vv.value == 90);
  EXPECT_TRUE(found);
  // ...and right after it, what this cockpit really shows.
  auto values = of_kind(out, K::StateValue);
  // Exactly one StateValue follows the snapshot, replacing its 90 with the cockpit's real 0.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(as<CrewPacket::StateValue>(values[0]).var, kHdgBug);
  EXPECT_EQ(as<CrewPacket::StateValue>(values[0]).value, 0);

  // A snapshot asked for later carries the readings.
  ASSERT_TRUE(
      guest.receive(0, 120, CrewPacket{CrewPacket::Intent{Intent{Intent::RequestSnapshot{}}}})
          .ok());
  // Snapshots requested after the take-over one use the current cockpit readings, so the bug is 0
  // here, not the abandoned target.
  auto later = of_kind(guest.tick(150), K::Snapshot);
  ASSERT_EQ(later.size(), 1u);
  for (const auto& vv : as<CrewPacket::Snapshot>(later[0]).state) {
    if (vv.var == kHdgBug) {
      EXPECT_EQ(vv.value, 0);
    }
  }
}

TEST(AuthoritySide, FollowersEndWithWhatTheNewHoldersCockpitShows) {
  // A third station, latched to the previous holder, receives the new holder's first tick.
  Rig guest = taking_over_with_unfinished_target();
  // Observer at station 2, latched to the previous turn's snapshot with the bug at 90.
  Rig third = mapped_guest(2, Seat::Observer);
  ASSERT_TRUE(
      third.receive(0, 0, CrewPacket{CrewPacket::Snapshot{1, 0, 1, {{kHdgBug, 90}}, {}}}).ok());
  // The host announces the new holder, then passes its packets on.
  ASSERT_TRUE(third.receive(0, 105, kAuthorityTo1).ok());
  for (const auto& p : guest.tick(100)) {
    // Each packet from the new holder's first sending tick arrives wrapped in a Relay that names
    // station 1 as its source.
    ASSERT_TRUE(third.receive(0, 110, CrewPacket{CrewPacket::Relay{1, p}}).ok());
  }
  // The relayed Snapshot latches the new epoch, and the StateValue after it replaces 90 with 0.
  EXPECT_EQ(third.engine.peer_side.latched_epoch, 65537u);
  EXPECT_EQ(third.engine.peer_side.states[kHdgBug].target, 0);
}

TEST(AuthoritySide, IntentsFromTheCrew) {
  Rig host;
  // The host holds the controls. Stations 1 and 2 get a copilot and an observer seat so
  // permissions can be tested.
  host.engine.roster.seats[1] = Seat::Copilot;
  host.engine.roster.seats[2] = Seat::Observer;
  auto intent = [](Intent i) { return CrewPacket{CrewPacket::Intent{std::move(i)}}; };

  ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kApMaster, 1}})).ok());
  // A plain state variable is written straight into the cockpit.
  EXPECT_EQ(host.cockpit.get("A:AP MASTER"), 1);
  ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kComFreq, 121500000}})).ok());
  // This variable is set by executing code text with the value in front, not by a write.
  EXPECT_EQ(host.cockpit.calls(CockpitCall::Op::Execute).back().name, "121500000 (>K:COM_SET)");
  ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kFlaps, 50}})).ok());
  // Flaps go through the profile's transform before the write: 50 becomes 8191.5.
  EXPECT_NEAR(host.cockpit.calls(CockpitCall::Op::Write, "K:FLAPS_SET").back().value, 8191.5, 1e-9);

  // A NaN or infinite value is never written.
  host.cockpit.log.clear();
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kComFreq, bad}})).ok());
    ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kBeacon, bad}})).ok());
  }
  // Nor is a finite value that its transform turns infinite.
  ASSERT_TRUE(host.receive(1, 0, intent(Intent{Intent::Set{kFlaps, 1e308}})).ok());
  // The log was cleared first, so none of the five rejected sets reached the cockpit.
  EXPECT_TRUE(host.cockpit.cockpit_writes().empty());

  // Refusals.
  auto r = host.receive(2, 0, intent(Intent{Intent::Set{kBeacon, 1}}));
  // An observer may not set anything but may ask for a snapshot. The request raises a flag that a
  // later tick acts on.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "your seat does not allow that right now");
  EXPECT_TRUE(host.receive(2, 0, intent(Intent{Intent::RequestSnapshot{}})).ok());
  EXPECT_TRUE(host.engine.authority_side.snapshot_requested);
  // Holder-only sets are refused even for a copilot.
  r = host.receive(1, 0, intent(Intent{Intent::AuthoritySet{kBeacon, 1}}));
  EXPECT_EQ(r.error().text(), "your seat does not allow that right now");
  // Index 999 is not among the shared variables and is reported as a simulator error.
  r = host.receive(1, 0, intent(Intent{Intent::Set{999, 1}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "simulator error: variable index 999 is not shared");
  // A failing cockpit write comes back as the error of the request that caused it.
  host.cockpit.failing.insert("K:BEACON_SET");
  r = host.receive(1, 0, intent(Intent{Intent::Set{kBeacon, 1}}));
  EXPECT_EQ(r.error().text(), "simulator error: link busy");

  Rig follower = mapped_guest();
  // A station that does not hold the controls refuses intents outright, even from the host.
  r = follower.receive(0, 0, intent(Intent{Intent::Set{kBeacon, 1}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "this station does not hold the controls");
}

TEST(AuthoritySide, FireRunsCodeAndNumbersEvents) {
  Rig host;
  host.engine.roster.seats[1] = Seat::Copilot;
  auto fire = [](std::uint16_t var) {
    return CrewPacket{CrewPacket::Intent{Intent{Intent::Fire{var}}}};
  };
  ASSERT_TRUE(host.receive(1, 0, fire(kComFreq)).ok());
  EXPECT_EQ(host.cockpit.calls(CockpitCall::Op::Execute).back().name, "1 (>K:COM_SET)")
      << "the set text with value 1";
  EXPECT_TRUE(host.engine.authority_side.outbox.empty()) << "a state variable makes no Event";
  // Each Fire on the event variable presses it once in the cockpit at once and queues one Event.
  // The next tick sends all three, numbered 1, 2 and 3 in order.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.receive(1, 0, fire(kCduKey)).ok());
  EXPECT_EQ(host.cockpit.get("E:CDU_PRESSES"), 3);
  auto events = of_kind(host.tick(0), K::Event);
  ASSERT_EQ(events.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(as<CrewPacket::Event>(events[i]).id, i + 1);
    EXPECT_EQ(as<CrewPacket::Event>(events[i]).var, kCduKey);
  }
}

TEST(AuthoritySide, SetOnAKnobTurnsItUntilWithinHalfAClick) {
  Rig host;
  host.engine.roster.seats[1] = Seat::Copilot;
  // A Set on this knob becomes a tracker target that ticks reach by presses rather than one write.
  ASSERT_TRUE(
      host.receive(1, 0, CrewPacket{CrewPacket::Intent{Intent{Intent::Set{kSpeed, 273}}}}).ok());
  // Ticks every 50 ms for 2 s give the tracker time for every press.
  for (std::uint64_t t = 0; t <= 2000; t += 50) host.tick(t);
  EXPECT_EQ(host.cockpit.get("A:SPD"), 273);
  const auto presses = host.cockpit.calls(CockpitCall::Op::Press);
  ASSERT_EQ(presses.size(), 3u);  // 10 + 10 + 3 clicks
  EXPECT_EQ(presses[0].clicks, 10u);
  EXPECT_EQ(presses[2].clicks, 3u);
  // Reaching the value within half a click clears the target, so later ticks press no more.
  EXPECT_FALSE(host.engine.authority_side.trackers[kSpeed].target.has_value());
}

TEST(AuthoritySide, PhysicsKeepsLastGoodValues) {
  Rig host;
  // This variable is unavailable from the first tick, so on_ground falls back to false while the
  // rest of the pose is still read.
  host.cockpit.unavailable.insert("A:SIM ON GROUND");
  auto first = of_kind(host.tick(0), K::Physics);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(as<CrewPacket::Physics>(first[0]).on_ground);
  EXPECT_EQ(as<CrewPacket::Physics>(first[0]).pose[kAlt], 5000);

  host.cockpit.vars["A:PLANE ALTITUDE"] = 5100;
  host.cockpit.failing.insert("A:PLANE ALTITUDE");       // tried again next time
  host.cockpit.unavailable.insert("A:PLANE LONGITUDE");  // never read again
  auto second = of_kind(host.tick(50), K::Physics);
  // A failed read and a newly unavailable read both keep the last good value, 5000 and 8.
  EXPECT_EQ(as<CrewPacket::Physics>(second[0]).pose[kAlt], 5000);
  EXPECT_EQ(as<CrewPacket::Physics>(second[0]).pose[kLon], 8);
  host.cockpit.failing.clear();
  host.cockpit.unavailable.clear();
  host.cockpit.log_reads = true;
  auto third = of_kind(host.tick(100), K::Physics);
  EXPECT_EQ(as<CrewPacket::Physics>(third[0]).pose[kAlt], 5100);
  // Failures are retried, so the altitude comes through once the failure clears. An unavailable
  // variable is never read again, even after the fake stops refusing it.
  EXPECT_EQ(host.cockpit.count(CockpitCall::Op::Read, "A:PLANE LONGITUDE"), 0u);
  // Status lists unavailable variables in the order they were found.
  EXPECT_EQ(engine_status(host.engine).unavailable,
            (std::vector<std::string>{"A:SIM ON GROUND", "A:PLANE LONGITUDE"}));
}

TEST(AuthoritySide, FirstReadingIsRecordedAndNaNNeverCounts) {
  Rig host;
  host.cockpit.vars["L:SWITCH"] = std::nan("");
  auto out = host.tick(0);
  EXPECT_TRUE(of_kind(out, K::StateValue).empty());
  // Still NaN: no change.
  EXPECT_TRUE(of_kind(host.tick(50), K::StateValue).empty());
  // A real value after a NaN is a change: the variable must not freeze.
  host.cockpit.vars["L:SWITCH"] = 1;
  // One StateValue carrying 1 follows the NaN baseline.
  auto values = of_kind(host.tick(100), K::StateValue);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(as<CrewPacket::StateValue>(values[0]).value, 1);
  // A NaN reading after a value is not a change.
  host.cockpit.vars["L:SWITCH"] = std::nan("");
  EXPECT_TRUE(of_kind(host.tick(150), K::StateValue).empty());
}

TEST(AuthoritySide, GuestHoldingTheControlsAppliesItsOwnIntentsByName) {
  // The host's profile has one more variable in front, so every shared index is ours plus one.
  Profile host_profile = test_profile();
  // Every index from kThrottle on is one higher on the host, which the Event check below relies
  // on.
  host_profile.vars.insert(host_profile.vars.begin() + kThrottle,
                           make_var("A:EXTRA", VarClass::State));
  Rig guest = mapped_guest(1, Seat::Copilot, host_profile);
  ASSERT_TRUE(guest.receive(0, 0, kAuthorityTo1).ok());
  // This is the tick that notices the take-over. After it, submit_intent just queues and returns
  // no packets, and the next tick applies what was queued.
  guest.tick(50);

  ASSERT_TRUE(submit_intent(guest.engine, Intent{Intent::Set{kSwitch, 1}})->empty());
  ASSERT_TRUE(submit_intent(guest.engine, Intent{Intent::Fire{kCduKey}})->empty());
  auto out = guest.tick(100);
  EXPECT_EQ(guest.cockpit.get("L:SWITCH"), 1);
  EXPECT_EQ(guest.cockpit.get("A:HDG BUG"), 0) << "not the variable at our position";
  auto events = of_kind(out, K::Event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(as<CrewPacket::Event>(events[0]).var, kCduKey + 1) << "events travel by shared index";
}

TEST(AuthoritySide, GuestHoldingTheControlsDropsItsIntentsOnUnsharedVariables) {
  // The host lacks our beacon; its position 17 is the flaps, which an untranslated index would
  // hit.
  Profile host_profile = test_profile();
  host_profile.vars.erase(host_profile.vars.begin() + kBeacon);
  host_profile.vars.insert(host_profile.vars.begin() + kThrottle,
                           make_var("A:EXTRA", VarClass::State));
  Rig guest = mapped_guest(1, Seat::Copilot, host_profile);
  ASSERT_TRUE(guest.receive(0, 0, kAuthorityTo1).ok());
  guest.tick(50);
  guest.cockpit.log.clear();
  // An intent on a variable the host lacks is dropped at submission. It returns ok with no
  // packets, nothing is queued, and the next tick writes nothing.
  auto r = submit_intent(guest.engine, Intent{Intent::Set{kBeacon, 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(guest.engine.local_intents.empty());
  guest.tick(100);
  EXPECT_TRUE(guest.cockpit.cockpit_writes().empty());
}

TEST(AuthoritySide, IntentsLeftOverAtHandBackGoToTheNewHolder) {
  Rig guest = mapped_guest();
  ASSERT_TRUE(guest.receive(0, 0, kAuthorityTo1).ok());
  guest.tick(50);
  // The intent is queued while holding the controls, but the hand-back arrives before any tick
  // applies it.
  ASSERT_TRUE(submit_intent(guest.engine, Intent{Intent::Set{kSwitch, 1}}).ok());
  ASSERT_TRUE(
      guest.receive(0, 60, CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{0}}}})
          .ok());
  EXPECT_TRUE(guest.tick(100).empty()) << "the tick that notices the change";
  // The notice tick sets peer mode back to true, and the leftover intent is never applied locally.
  EXPECT_EQ(guest.cockpit.peer_modes, (std::vector<bool>{false, true}));
  EXPECT_EQ(guest.cockpit.get("L:SWITCH"), 0);
  // The next tick forwards the leftover intent unchanged to the new holder as an Intent packet.
  auto intents = of_kind(guest.tick(150), K::Intent);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(as<CrewPacket::Intent>(intents[0]).intent, (Intent{Intent::Set{kSwitch, 1}}));
}

TEST(AuthoritySide, LeftOverIntentsTheNewHolderWouldRefuseAreDropped) {
  using HM = HandoverMsg;
  struct Case {
    const char* name;
    Intent intent;
    HM hand_back;  // what the host sends to end the turn
    std::size_t forwarded;
  };
  // The host applies each hand-back through handle_handover as well, so both sides agree on
  // station 1's seat when the forwarded intents arrive.
  const Case cases[] = {
      {"a set from a copilot", Intent{Intent::Set{kSwitch, 1}}, HM{HM::Authority{0}}, 1},
      {"a holder-only set", Intent{Intent::AuthoritySet{kSwitch, 1}}, HM{HM::Authority{0}}, 0},
      {"a set from a station made observer", Intent{Intent::Set{kSwitch, 1}},
       HM{HM::SetSeat{1, Seat::Observer}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig guest = mapped_guest();
    Rig host;
    host.engine.roster.seats[1] = Seat::Copilot;
    ASSERT_TRUE(guest.receive(0, 0, kAuthorityTo1).ok());
    guest.tick(50);
    ASSERT_TRUE(submit_intent(guest.engine, c.intent).ok());
    ASSERT_TRUE(guest.receive(0, 60, CrewPacket{CrewPacket::Handover{c.hand_back}}).ok());
    ASSERT_TRUE(handle_handover(host.engine.roster, 0, c.hand_back).ok());
    EXPECT_TRUE(guest.tick(100).empty());
    const auto intents = of_kind(guest.tick(150), K::Intent);
    EXPECT_EQ(intents.size(), c.forwarded);
    for (const auto& p : intents) {
      // Each forwarded intent must be accepted by the host, so intents are dropped by the new
      // holder's own permission rules.
      auto r = host.receive(1, 160, p);
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
  }
}

TEST(AuthoritySide, NothingOfAnEarlierTurnAtTheControlsIsSentLater) {
  // The controls come and go between two ticks: the take-over's Snapshot and the Event of an
  // intent applied meanwhile were never sent. When the controls come back much later, only the
  // new turn's Snapshot goes out; the old epoch's packets would make followers replay the event
  // and apply stale values.
  Rig guest = mapped_guest();
  auto authority = [](std::uint32_t m) {
    return CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{m}}}};
  };
  ASSERT_TRUE(guest.receive(0, 0, authority(1)).ok());
  ASSERT_TRUE(
      guest.receive(0, 5, CrewPacket{CrewPacket::Intent{Intent{Intent::Fire{kCduKey}}}}).ok());
  // The Fire arrives while this station holds the controls and is pressed at once. The hand-back
  // at 10 comes before any tick could send its Event or the take-over Snapshot.
  EXPECT_EQ(guest.cockpit.get("E:CDU_PRESSES"), 1);
  ASSERT_TRUE(guest.receive(0, 10, authority(0)).ok());
  EXPECT_TRUE(guest.tick(50).empty());
  for (std::uint64_t t = 100; t < 1000; t += 50) guest.tick(t);

  ASSERT_TRUE(guest.receive(0, 1000, authority(1)).ok());
  // The new turn's epoch is 65538, because the skipped turn still used up 65537.
  EXPECT_TRUE(guest.tick(1050).empty());
  const auto out = guest.tick(1100);
  EXPECT_TRUE(of_kind(out, K::Event).empty());
  const auto snaps = of_kind(out, K::Snapshot);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(as<CrewPacket::Snapshot>(snaps[0]).epoch, 65536u + 2);
}

TEST(AuthoritySide, TakingOverStartsFromTheFollowedPose) {
  auto frame = [](std::uint32_t seq, std::uint64_t t, double lat) { return physics(1, seq, t, lat); };
  struct Case {
    const char* name;
    int frames;
    double want_lat;
  };
  const Case cases[] = {
      // Two frames 100 ms apart received 10 ms after they were made: rendered 100 ms behind.
      {"rendered between the frames", 2, 46.5},
      // A single frame renders nothing: the newest frame itself is used.
      {"only one frame", 1, 46.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g = mapped_guest();
    ASSERT_TRUE(g.receive(0, 0, CrewPacket{CrewPacket::Snapshot{1, 0, 1, {}, {}}}).ok());
    ASSERT_TRUE(g.receive(0, 1010, frame(1, 5000, 46.0)).ok());
    if (c.frames == 2) {
      ASSERT_TRUE(g.receive(0, 1110, frame(2, 5100, 47.0)).ok());
    }
    ASSERT_TRUE(g.receive(0, 1120, kAuthorityTo1).ok());
    g.cockpit.log.clear();
    // The take-over tick sends nothing but writes the followed pose into the cockpit, with
    // latitude written once.
    EXPECT_TRUE(g.tick(1160).empty());
    const auto lat = g.cockpit.calls(CockpitCall::Op::Write, "A:PLANE LATITUDE");
    ASSERT_EQ(lat.size(), 1u);
    // With two frames, 46.5 lies halfway between their 46.0 and 47.0. With one frame it is that
    // frame's own latitude.
    EXPECT_NEAR(lat[0].value, c.want_lat, 1e-9);
    EXPECT_EQ(g.cockpit.log.back().name, "A:ROTATION VELOCITY BODY Z") << "the whole pose";
  }
}

}  // namespace
}  // namespace crewcore
