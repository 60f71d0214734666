// The crew runtime with real engines over loopback links: stations joining, handing the controls
// around, relaying through the host, losing members and links, and how status leaves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "crew/frames.hpp"
#include "runtime_rig.hpp"

namespace tre::crew {
namespace {

using namespace std::chrono_literals;
using crewcore::Seat;
using testing::CrewRig;
namespace ca = crew_action;

using Seats = std::vector<std::pair<std::uint32_t, Seat>>;

std::vector<std::uint64_t> publication_times(const testing::Station& s) {
  std::vector<std::uint64_t> out;
  for (const auto& p : s.published) out.push_back(p.at_ms);
  return out;
}

// A host with a copilot (1) and an observer (2), both joined and synced.
void three_stations(CrewRig& rig) {
  rig.add(0, Seat::Host);
  rig.add(1, Seat::Copilot);
  rig.add(2, Seat::Copilot);  // asks for the copilot seat too, and gets Observer
  rig.connect(1);
  rig.connect(2);
  rig.run_for(500ms);
}

// The host hands the controls to the copilot.
void copilot_takes_over(CrewRig& rig) {
  rig.action(0, ca::OfferControl{1});
  rig.action(1, ca::AcceptControl{});
  rig.run_for(500ms);
}

TEST(CrewRuntime, TicksAndPublishesAtOnceThenAtMostEvery250ms) {
  CrewRig rig;
  auto& host = rig.add(0, Seat::Host);
  auto& guest = rig.add(1, Seat::Copilot);
  rig.run_for(1000ms);
  // The host, alone, ticks and counts what it sends although nothing goes out: its status
  // changes at every check.
  EXPECT_EQ(publication_times(host), (std::vector<std::uint64_t>{0, 250, 500, 750, 1000}));
  EXPECT_GT(host.last().engine.link.tx_packets, 0u);
  EXPECT_FALSE(host.last().error);
  // The lone guest's status never changes after the first one.
  EXPECT_EQ(publication_times(guest), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(guest.cockpit->peer_modes, std::vector<bool>{true}) << "a follower starts in following mode";
  EXPECT_EQ(host.cockpit->peer_modes, std::vector<bool>{false});
}

TEST(CrewRuntime, ThreeStationsJoinAndFollowTheHost) {
  CrewRig rig;
  three_stations(rig);
  rig[0].cockpit->vars["L:SWITCH"] = 1;
  rig.run_for(500ms);
  const Seats seats{{0, Seat::Host}, {1, Seat::Copilot}, {2, Seat::Observer}};
  for (std::uint32_t id : {0u, 1u, 2u}) {
    const auto& st = rig[id].last();
    EXPECT_EQ(st.engine.session.seats, seats) << id;
    EXPECT_EQ(st.engine.session.authority, 0u) << id;
    EXPECT_TRUE(st.engine.synced) << id;
    EXPECT_FALSE(st.error) << id << ": " << st.error.value_or("");
  }
  EXPECT_EQ(rig[1].cockpit->get("L:SWITCH"), 1);
  EXPECT_EQ(rig[2].cockpit->get("L:SWITCH"), 1);
  const std::vector<PeerLinkInfo> host_links{{1, PeerLinkKind::Unknown, std::nullopt, true},
                                             {2, PeerLinkKind::Unknown, std::nullopt, true}};
  EXPECT_EQ(rig[0].last().links, host_links);
  EXPECT_EQ(rig[2].last().links, (std::vector<PeerLinkInfo>{{0, PeerLinkKind::Unknown, std::nullopt, true}}));
}

TEST(CrewRuntime, HandoverThroughTheRuntimes) {
  CrewRig rig;
  three_stations(rig);
  const struct Step {
    std::uint32_t station;
    CrewAction action;
    std::uint32_t authority;        // on every station afterwards
    std::optional<std::uint32_t> offer;
  } steps[] = {
      {0, ca::OfferControl{1}, 0, 1},
      {1, ca::DeclineControl{}, 0, std::nullopt},
      {0, ca::OfferControl{1}, 0, 1},
      {1, ca::AcceptControl{}, 1, std::nullopt},
      {0, ca::ForceTake{}, 0, std::nullopt},
      {0, ca::OfferControl{1}, 0, 1},
      {1, ca::AcceptControl{}, 1, std::nullopt},
      {1, ca::OfferControl{0}, 1, 0},
      {0, ca::AcceptControl{}, 0, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    rig.action(steps[i].station, steps[i].action);
    rig.run_for(300ms);
    for (std::uint32_t id : {0u, 1u, 2u}) {
      const auto& st = rig[id].last();
      EXPECT_EQ(st.engine.session.authority, steps[i].authority) << "step " << i << " station " << id;
      EXPECT_EQ(st.engine.i_am_authority, id == steps[i].authority) << "step " << i << " station " << id;
      EXPECT_EQ(st.engine.session.pending_offer, steps[i].offer) << "step " << i << " station " << id;
      // The observer applies each acceptance before the announcement it causes: no refusal.
      EXPECT_FALSE(st.error) << "step " << i << " station " << id << ": " << st.error.value_or("");
    }
  }
  // The copilot's cockpit followed each change of role.
  EXPECT_EQ(rig[1].cockpit->peer_modes, (std::vector<bool>{true, false, true, false, true}));
  // Every station published each holder in turn, in order, none skipped or repeated.
  for (std::uint32_t id : {0u, 1u, 2u}) {
    std::vector<std::uint32_t> holders;
    for (const auto& p : rig[id].published) {
      if (holders.empty() || holders.back() != p.status.engine.session.authority) {
        holders.push_back(p.status.engine.session.authority);
      }
    }
    EXPECT_EQ(holders, (std::vector<std::uint32_t>{0, 1, 0, 1, 0})) << id;
  }
}

TEST(CrewRuntime, RefusedActionsShowAsTheError) {
  CrewRig rig;
  three_stations(rig);
  const struct {
    std::uint32_t station;
    CrewAction action;
    std::string error;
  } cases[] = {
      {2, ca::AcceptControl{}, "there is no pending offer to answer"},
      {1, ca::ForceTake{}, "only the host can do that"},
      {0, ca::OfferControl{2}, "an observer cannot hold the controls"},
      {2, ca::CopilotSet{crewcore::testing::kSwitch, 1}, "your seat does not allow that right now"},
      {1, ca::SetSeat{2, "COPILOT"}, "only the host can do that"},
  };
  for (const auto& c : cases) {
    rig.action(c.station, c.action);
    rig.run_for(300ms);
    EXPECT_EQ(rig[c.station].last().error.value_or(""), c.error);
  }
  // The pilot's next request that goes through clears it (the page would otherwise keep saying
  // that the last request failed); the holder's Resync sends nothing and changes nothing else.
  rig.action(0, ca::Resync{});
  rig.run_for(300ms);
  EXPECT_FALSE(rig[0].last().error);
  EXPECT_EQ(rig[0].last().engine.session.authority, 0u);
  rig.action(1, ca::RequestControl{});
  rig.run_for(300ms);
  EXPECT_FALSE(rig[1].last().error);
}

// What a received packet reported is not the pilot's request: their next request that goes
// through leaves it standing.
TEST(CrewRuntime, AnErrorFromAReceivedPacketOutlastsThePilotsNextRequest) {
  CrewRig rig;
  rig.add(0, Seat::Host);
  rig.add(1, Seat::Copilot, crewcore::testing::test_profile("otherjet"));
  rig.connect(1);
  rig.run_for(300ms);
  const std::string mismatch = "crew member is flying otherjet, this session is testjet";
  ASSERT_EQ(rig[0].last().error.value_or(""), mismatch);
  rig.action(0, ca::Resync{});
  rig.run_for(300ms);
  EXPECT_EQ(rig[0].last().error.value_or(""), mismatch);
  // A refusal of the pilot's own replaces it, and their next request clears that.
  rig.action(0, ca::AcceptControl{});
  rig.run_for(300ms);
  EXPECT_EQ(rig[0].last().error.value_or(""), "there is no pending offer to answer");
  rig.action(0, ca::Resync{});
  rig.run_for(300ms);
  EXPECT_FALSE(rig[0].last().error);
}

TEST(CrewRuntime, IntentsReachTheHolder) {
  CrewRig rig;
  three_stations(rig);
  // The copilot's change reaches the host, which holds the controls.
  rig.action(1, ca::CopilotSet{crewcore::testing::kSwitch, 1});
  rig.run_for(300ms);
  EXPECT_EQ(rig[0].cockpit->get("L:SWITCH"), 1);
  EXPECT_EQ(rig[2].cockpit->get("L:SWITCH"), 1) << "and from there every follower";

  // With the copilot holding, the host's own change goes to it.
  copilot_takes_over(rig);
  ASSERT_TRUE(rig[1].last().engine.i_am_authority);
  rig.action(0, ca::CopilotSet{crewcore::testing::kSwitch, 0});
  rig.run_for(300ms);
  EXPECT_EQ(rig[1].cockpit->get("L:SWITCH"), 0);
  EXPECT_EQ(rig[2].cockpit->get("L:SWITCH"), 0);
}

TEST(CrewRuntime, TheObserversResyncGoesThroughTheHostToTheHoldingCopilot) {
  CrewRig rig;
  three_stations(rig);
  copilot_takes_over(rig);
  // The observer's heading bug does not move when written: it gives up on it.
  auto& observer = *rig[2].cockpit;
  observer.write_rules["K:HEADING_BUG_SET"] = [](crewcore::testing::FakeCockpit&, double) {};
  rig[1].cockpit->vars["A:HDG BUG"] = 120;
  rig.run_for(12000ms);
  const auto desynced = [&] {
    const auto& attention = rig[2].last().engine.attention;
    return std::any_of(attention.begin(), attention.end(), [](const crewcore::AttentionEntry& a) {
      return a.idx == crewcore::testing::kHdgBug && a.health.kind == crewcore::VarHealth::Kind::Desynced;
    });
  };
  ASSERT_TRUE(desynced());
  // Fixed in the simulator, the pilot asks for a fresh Snapshot.
  observer.link("K:HEADING_BUG_SET", "A:HDG BUG");
  rig.action(2, ca::Resync{});
  rig.run_for(1000ms);
  EXPECT_FALSE(desynced());
  EXPECT_EQ(observer.get("A:HDG BUG"), 120);
  EXPECT_FALSE(rig[2].last().error);
}

TEST(CrewRuntime, AMemberThatLeavesIsDroppedAndItsControlsGoBackToTheHost) {
  CrewRig rig;
  three_stations(rig);
  copilot_takes_over(rig);
  ASSERT_EQ(rig[0].last().engine.session.authority, 1u);

  // The copilot's connection dies while it holds the controls.
  rig.command(0, RuntimeCommand::LinkRemoved(1));
  rig.run_for(300ms);
  const Seats left{{0, Seat::Host}, {2, Seat::Observer}};
  EXPECT_EQ(rig[0].last().engine.session.seats, left);
  EXPECT_EQ(rig[0].last().engine.session.authority, 0u);
  EXPECT_TRUE(rig[0].last().engine.i_am_authority);
  EXPECT_EQ(rig[2].last().engine.session.authority, 0u) << "the host announced the new holder";
  EXPECT_EQ(rig[0].last().links.size(), 1u);
  // The copilot's runtime saw its host link close.
  EXPECT_TRUE(rig[1].last().ended);
  EXPECT_EQ(rig[1].last().error.value_or(""), kLostHost);

  // The host tells the observer that the copilot is gone: it leaves every roster, not only the
  // host's, and the observer hears who holds the controls now.
  EXPECT_EQ(rig[2].last().engine.session.seats, left);
  // The session record saying so again changes nothing.
  rig.command(2, RuntimeCommand::MemberLeft(1));
  rig.run_for(300ms);
  EXPECT_EQ(rig[2].last().engine.session.seats, left);
}

// A guest that takes nothing (its link holds every message back) while the host relays the
// holder's stream to it: what the host holds for it stays within the link's bounds, the oldest
// poses going first.
TEST(CrewRuntime, AHostRelayingToASlowGuestHoldsABoundedAmount) {
  CrewRig rig;
  rig.add(0, Seat::Host);
  rig.add(1, Seat::Copilot);
  rig.add(2, Seat::Copilot);
  rig.connect(1);
  auto slow = rig.connect(2);
  rig.run_for(500ms);
  copilot_takes_over(rig);
  slow.first->set_faults(LoopbackFaults{0, true, false});
  std::size_t most_fast = 0;
  std::size_t most_reliable = 0;
  // Long enough for the poses alone to pass the "fast" bound many times over.
  for (int i = 0; i < 2000; ++i) {
    // The holder's pose changes at every tick, so every tick sends a new one.
    rig[1].cockpit->vars["A:PLANE LATITUDE"] = 10.0 + i * 0.001;
    rig.run_for(50ms);
    most_fast = std::max(most_fast, slow.first->held(kFastChannel).bytes);
    most_reliable = std::max(most_reliable, slow.first->held(kReliableChannel).bytes);
  }
  const HeldCounts fast = slow.first->held(kFastChannel);
  EXPECT_LE(most_fast, kFastHeldLimit);
  EXPECT_LE(most_reliable, kReliableHeldLimit);
  EXPECT_GT(fast.frames, 0u);
  EXPECT_GT(fast.dropped, 0u) << "the oldest poses made room for the newest";
  EXPECT_GT(rig[0].last().engine.link.tx_packets, 0u);
  // The other guest heard everything all along.
  EXPECT_EQ(rig[0].last().engine.session.authority, 1u);
  EXPECT_FALSE(rig[2].last().ended);
}

TEST(CrewRuntime, AGuestWithoutItsHostLinkEnds) {
  // Whether the link closes or the session removes it first, the guest ends and says why.
  for (const bool removed : {false, true}) {
    CrewRig rig;
    rig.add(0, Seat::Host);
    auto& guest = rig.add(1, Seat::Copilot);
    auto link = rig.connect(1);
    rig.run_for(300ms);
    if (removed) {
      rig.command(1, RuntimeCommand::LinkRemoved(0));
    } else {
      link.first->close();
    }
    rig.run_for(300ms);
    EXPECT_TRUE(guest.last().ended) << removed;
    EXPECT_EQ(guest.last().error.value_or(""), kLostHost) << removed;
    EXPECT_EQ(guest.commands->try_send(RuntimeCommand::Shutdown{}), rt::SendResult::Closed);
    EXPECT_EQ(rig[0].last().engine.session.seats.size(), 1u) << "the host let the guest go";
  }
}

TEST(CrewRuntime, AReplacedLinksEventsChangeNothing) {
  CrewRig rig;
  rig.add(0, Seat::Host);
  rig.add(1, Seat::Copilot);
  auto old_link = rig.connect(1);
  rig.run_for(300ms);
  // The guest comes back on a new link; the host closes the old one, whose Closed is stale.
  auto fresh = make_loopback_link(9);
  rig.command(0, RuntimeCommand::LinkAdded(1, fresh.first, fresh.first_events));
  rig.run_for(300ms);
  EXPECT_EQ(old_link.second->send(kReliableChannel, std::vector<std::uint8_t>{1}), false) << "old link closed";
  EXPECT_EQ(rig[0].last().engine.session.seats.size(), 2u) << "no MemberGone for a replaced link";
  EXPECT_EQ(rig[0].last().links, (std::vector<PeerLinkInfo>{{1, PeerLinkKind::Unknown, std::nullopt, false}}));
  fresh.first->set_kind(PeerLinkKind::Relayed);
  fresh.first->open();
  rig.run_for(300ms);
  EXPECT_EQ(rig[0].last().links, (std::vector<PeerLinkInfo>{{1, PeerLinkKind::Relayed, std::nullopt, true}}));
}

TEST(CrewRuntime, AGuestSendsItsHelloAgainWhenTheHostsAnswerWasLost) {
  CrewRig rig;
  rig.add(0, Seat::Host);
  auto& guest = rig.add(1, Seat::Copilot);
  // The guest's end opens first: the host hears its Hello but cannot answer yet.
  auto link = rig.connect(1, /*open_host_end=*/false);
  rig.run_for(500ms);
  link.first->open();
  rig.run_for(2000ms);
  EXPECT_FALSE(guest.last().engine.synced);
  rig.run_for(1000ms);
  EXPECT_TRUE(guest.last().engine.synced);
  EXPECT_EQ(guest.last().engine.session.seats, (Seats{{0, Seat::Host}, {1, Seat::Copilot}}));
}

TEST(CrewRuntime, PingsMeasureTheRoundTrip) {
  CrewRig rig;
  auto& host = rig.add(0, Seat::Host);
  rig.add(1, Seat::Copilot);
  auto link = rig.connect(1);
  // The guest's answers take 30 ms to come back.
  link.second->set_faults({.hold = true});
  rig.run_for(2000ms - std::chrono::milliseconds(rig.now_ms()));  // the second ping goes out
  rig.run_for(30ms);
  link.second->release();
  rig.run_for(250ms);
  ASSERT_EQ(host.last().links.size(), 1u);
  EXPECT_EQ(host.last().links[0].rtt_ms, 30u);

  // An echo of a time still to come counts as no delay; malformed frames change nothing.
  const std::vector<std::vector<std::uint8_t>> frames{
      encode_link_frame(LinkFrame{LinkFrame::Pong{1'000'000'000}}), {}, {3, 1}, {2, 1, 2}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  for (const auto& f : frames) link.second->send(kReliableChannel, f);
  rig.run_for(300ms);
  EXPECT_EQ(host.last().links[0].rtt_ms, 0u);
  EXPECT_FALSE(host.last().error);
}

// What a stand-in member's end of a link received, decoded: packet frames only.
struct Received {
  std::uint8_t channel;
  crewcore::CrewPacket packet;
};
std::vector<Received> received(const LinkEvents& events) {
  std::vector<Received> out;
  while (auto e = events->try_receive()) {
    if (e->kind != LinkEvent::Kind::Frame) continue;
    auto frame = decode_link_frame(e->bytes);
    if (frame && frame->tag() == LinkFrame::Tag::Packet) {
      out.push_back({e->channel, std::move(std::get<LinkFrame::Packet>(frame->body).packet)});
    }
  }
  return out;
}
std::vector<crewcore::CrewPacket::Kind> kinds(const std::vector<Received>& rs) {
  std::vector<crewcore::CrewPacket::Kind> out;
  for (const auto& r : rs) out.push_back(r.packet.kind());
  return out;
}

TEST(CrewRuntime, TheHostRelaysByKindAndHearsOnlyTheExpectedSender) {
  using P = crewcore::CrewPacket;
  using K = P::Kind;
  using crewcore::HandoverMsg;
  CrewRig rig;
  auto& host = rig.add(0, Seat::Host);
  // Two stand-in members speak raw frames: A (member 1) and B (member 2).
  auto a = make_loopback_link(1);
  auto b = make_loopback_link(2);
  rig.command(0, RuntimeCommand::LinkAdded(1, a.first, a.first_events));
  rig.command(0, RuntimeCommand::LinkAdded(2, b.first, b.first_events));
  for (auto* end : {a.first.get(), a.second.get(), b.first.get(), b.second.get()}) end->open();
  rig.settle();
  auto send = [](const LoopbackEnds& link, const P& p) { link.second->send(channel_of(p), encode_packet_frame(p)); };
  const auto rx = [&] { return rig[0].last().engine.link.rx_packets; };

  // A's Hello is answered to A alone; what comes with it goes to everyone.
  const auto a_engine = crewcore::new_engine(crewcore::testing::test_profile(), 1, Seat::Copilot);
  send(a, crewcore::build_hello(a_engine));
  rig.run_for(10ms);
  const auto to_a = kinds(received(a.second_events));
  const auto to_b = kinds(received(b.second_events));
  ASSERT_FALSE(to_a.empty());
  EXPECT_EQ(to_a.front(), K::Hello);
  EXPECT_EQ(std::count(to_b.begin(), to_b.end(), K::Hello), 0);
  EXPECT_GT(std::count(to_b.begin(), to_b.end(), K::Snapshot), 0);
  EXPECT_GT(std::count(to_b.begin(), to_b.end(), K::Handover), 0);

  // The host holds the controls: B's state, B's relay and B's physics are dropped unheard.
  rig.run_for(300ms);
  const auto rx_before = rx();
  send(b, P{P::StateValue{crewcore::make_epoch(2, 1), 1, crewcore::testing::kSwitch, 1}});
  send(b, wrap_relay(1, P{P::Physics{}}));
  send(b, P{P::Physics{}});
  rig.run_for(300ms);
  EXPECT_EQ(rx(), rx_before);
  EXPECT_EQ(host.cockpit->get("L:SWITCH"), 0);

  // The host offers the controls to A, which accepts: B gets A's acceptance before the host's
  // announcement of the new holder.
  received(b.second_events);
  rig.action(0, ca::OfferControl{1});
  send(a, P{P::Handover{HandoverMsg{HandoverMsg::Accept{0}}}});
  rig.run_for(300ms);
  std::vector<std::string> handovers;
  for (const auto& r : received(b.second_events)) {
    if (r.packet.kind() == K::Relay) {
      const auto& relay = std::get<P::Relay>(r.packet.body);
      if (relay.packet->kind() == K::Handover) handovers.push_back("relay from " + std::to_string(relay.from));
    } else if (r.packet.kind() == K::Handover) {
      const auto& msg = std::get<P::Handover>(r.packet.body).msg;
      handovers.push_back("host " + std::to_string(static_cast<int>(msg.kind())));
    }
  }
  const std::string offer = std::to_string(static_cast<int>(HandoverMsg::Kind::Offer));
  const std::string authority = std::to_string(static_cast<int>(HandoverMsg::Kind::Authority));
  EXPECT_EQ(handovers, (std::vector<std::string>{"host " + offer, "relay from 1", "host " + authority}));
  ASSERT_EQ(rig[0].last().engine.session.authority, 1u);

  // Now A's physics is taken and passed on to B on the fast channel, not back to A; B's is not.
  rig.run_for(300ms);
  received(a.second_events);
  received(b.second_events);
  P::Physics physics;
  physics.epoch = crewcore::make_epoch(1, 1);
  physics.seq = 1;
  send(a, P{physics});
  send(b, P{physics});
  rig.settle();
  const auto at_b = received(b.second_events);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].channel, kFastChannel);
  EXPECT_EQ(std::get<P::Relay>(at_b[0].packet.body).from, 1u);
  EXPECT_TRUE(received(a.second_events).empty());

  // B's intent goes to the holder, A, in B's name; the host does not handle it.
  rig.run_for(300ms);
  received(a.second_events);
  const auto rx_host = rx();
  send(b, P{P::Intent{crewcore::Intent{crewcore::Intent::RequestSnapshot{}}}});
  rig.settle();
  const auto at_a = received(a.second_events);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(std::get<P::Relay>(at_a[0].packet.body).from, 2u);
  EXPECT_EQ(std::get<P::Relay>(at_a[0].packet.body).packet->kind(), K::Intent);
  rig.run_for(300ms);
  EXPECT_EQ(rx(), rx_host);
  EXPECT_FALSE(rig[0].last().error);
}

TEST(CrewRuntime, TheCommandChannelHolds256AndNonWaitingSendsFailBeyond) {
  CrewRig rig;
  auto& host = rig.add(0, Seat::Host);
  // The runtime has not run yet: nothing is taken from the channel.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(host.commands->try_send(RuntimeCommand::Action(ca::Resync{})), rt::SendResult::Sent) << i;
  }
  EXPECT_EQ(host.commands->try_send(RuntimeCommand::Action(ca::Resync{})), rt::SendResult::Full);

  // A waiting sender gets its turn once the runtime takes commands.
  std::optional<rt::SendResult> waited;
  rt::spawn(rig.io.get_executor(),
            [](RuntimeCommands commands, std::optional<rt::SendResult>* out) -> rt::Task<void> {
              *out = co_await commands.send(RuntimeCommand::Action(ca::ForceTake{}));
            }(*host.commands, &waited),
            "waiting-sender");
  rig.settle();
  EXPECT_EQ(waited, rt::SendResult::Sent);
  EXPECT_EQ(host.commands->try_send(RuntimeCommand::Action(ca::Resync{})), rt::SendResult::Sent);
}

TEST(CrewRuntime, LosingEverySenderEndsTheRuntimeLikeShutdown) {
  CrewRig rig;
  auto& guest = rig.add(1, Seat::Copilot);
  rig.action(1, ca::ForceTake{});
  rig.run_for(300ms);
  ASSERT_EQ(guest.last().error.value_or(""), "only the host can do that");
  std::optional<RuntimeCommands> extra = *guest.commands;  // a second sending end
  guest.commands.reset();
  rig.run_for(300ms);
  EXPECT_FALSE(guest.last().ended) << "one sending end is left";
  extra.reset();
  rig.run_for(300ms);
  EXPECT_TRUE(guest.last().ended);
  EXPECT_EQ(guest.last().error.value_or(""), "only the host can do that");
}

}  // namespace
}  // namespace tre::crew
