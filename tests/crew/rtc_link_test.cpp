// Real webrtcbin peer links on loopback (host candidates only, no outside network).

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "crew/rtc/rtc_shared.hpp"
#include "rtc_test_support.hpp"

namespace tre::crew {
namespace {

using namespace std::chrono_literals;
using rtctest::kGuard;
using rtctest::next_event;
using rtctest::open_station;
using RtcStation = rtctest::Station;
using rtctest::wire;
using Bytes = std::vector<std::uint8_t>;

class RtcLinkTest : public ::testing::Test {
 protected:
  RtcContext ctx() {
    RtcContext c;
    c.runtime = &rt;
    c.timers = &timers;
    c.local_addresses = {"127.0.0.1"};
    return c;
  }
  RtcStation station(bool initiator) {
    auto s = open_station(rt, ctx(), {}, initiator);
    if (!s) ADD_FAILURE() << "could not open a peer connection";
    return s.value_or(RtcStation{});
  }
  // A guest and a host whose links are open on both sides.
  std::pair<RtcStation, RtcStation> open_pair() {
    RtcStation host = station(false);
    RtcStation guest = station(true);
    wire(rt, guest, host);
    expect_event(guest, LinkEvent::Kind::Open);
    expect_event(host, LinkEvent::Kind::Open);
    return {guest, host};
  }
  LinkEvent expect_event(const RtcStation& s, LinkEvent::Kind type) {
    auto e = next_event(rt, s.events);
    if (!e) {
      ADD_FAILURE() << "no link event within " << kGuard.count() << " s";
      return {};
    }
    EXPECT_EQ(static_cast<int>(e->kind), static_cast<int>(type));
    return *e;
  }

  // Every link's pipeline has stopped and been let go before the test ends. A closed link stops
  // its pipeline in a task of the runtime, after a grace on the test's clock; one still stopping
  // when the process ends would leave the leak check the SCTP stack's memory to report.
  void TearDown() override {
    auto drained = std::async(std::launch::async, [this] { return rt.drain(kGuard); });
    while (drained.wait_for(10ms) != std::future_status::ready) timers.advance(1s);
    EXPECT_TRUE(drained.get()) << "a link's tasks were still running " << kGuard.count() << " s after the test";
  }

  rt::Runtime rt{2, 2};
  rt::ManualTimers timers;
};

// Counts the log lines that contain a text, from the default logger, while it lives.
class LogLineCount {
 public:
  explicit LogLineCount(std::string text) : sink_(std::make_shared<Sink>(std::move(text))) {
    before_ = spdlog::default_logger();
    auto sinks = before_->sinks();
    sinks.push_back(sink_);
    counting_ = std::make_shared<spdlog::logger>("counting", sinks.begin(), sinks.end());
    counting_->set_level(before_->level());
    spdlog::set_default_logger(counting_);
  }
  ~LogLineCount() { spdlog::set_default_logger(before_); }
  std::size_t count() const { return sink_->seen.load(); }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string t) : text(std::move(t)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).find(text) != std::string_view::npos) ++seen;
    }
    void flush_() override {}
    std::string text;
    std::atomic<std::size_t> seen{0};
  };
  std::shared_ptr<spdlog::logger> before_;
  std::shared_ptr<spdlog::logger> counting_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(RtcLinkTest, FramesTravelBothWaysOnBothChannels) {
  auto [guest, host] = open_pair();
  const struct {
    std::uint8_t channel;
    Bytes bytes;
  } cases[] = {{0, {1, 2, 3}}, {1, {0, 0xff, 7}}, {1, Bytes(60000, 0x5a)}, {0, {9}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(guest.link->send(c.channel, c.bytes));
    auto e = expect_event(host, LinkEvent::Kind::Frame);
    EXPECT_EQ(e.channel, c.channel);
    EXPECT_EQ(e.bytes, c.bytes);
    ASSERT_TRUE(host.link->send(c.channel, c.bytes));
    auto back = expect_event(guest, LinkEvent::Kind::Frame);
    EXPECT_EQ(back.channel, c.channel);
    EXPECT_EQ(back.bytes, c.bytes);
  }
}

TEST_F(RtcLinkTest, ChannelsAreNegotiatedWithTheirSettingsOnBothSides) {
  auto [guest, host] = open_pair();
  for (const RtcStation* s : {&guest, &host}) {
    auto fast = s->link->channel_settings(0);
    auto reliable = s->link->channel_settings(1);
    ASSERT_TRUE(fast && reliable);
    EXPECT_EQ(fast->label, "fast");
    EXPECT_FALSE(fast->ordered);
    EXPECT_EQ(fast->max_retransmits, 0);
    EXPECT_EQ(fast->max_packet_lifetime, -1);
    EXPECT_FALSE(fast->negotiated);
    EXPECT_EQ(fast->protocol, "");
    EXPECT_EQ(reliable->label, "reliable");
    EXPECT_TRUE(reliable->ordered);
    EXPECT_EQ(reliable->max_retransmits, -1);
    EXPECT_EQ(reliable->max_packet_lifetime, -1);
    EXPECT_FALSE(reliable->negotiated);
  }
}

// A host with three guests: three links at once, each carrying its own frames.
TEST_F(RtcLinkTest, ThreeLinksKeepTheirFramesApart) {
  std::vector<RtcStation> hosts, guests;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(station(false));
    guests.push_back(station(true));
    wire(rt, guests.back(), hosts.back());
  }
  for (int i = 0; i < 3; ++i) {
    expect_event(guests[i], LinkEvent::Kind::Open);
    expect_event(hosts[i], LinkEvent::Kind::Open);
  }
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(guests[i].link->send(i % 2, Bytes{i}));
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto e = expect_event(hosts[i], LinkEvent::Kind::Frame);
    EXPECT_EQ(e.bytes, Bytes{i});
    EXPECT_EQ(e.channel, i % 2);
    EXPECT_EQ(hosts[i].events->size(), 0u);
  }

  // Closing one guest takes down its own pair only.
  guests[0].link->close();
  expect_event(guests[0], LinkEvent::Kind::Closed);
  expect_event(hosts[0], LinkEvent::Kind::Closed);
  ASSERT_TRUE(hosts[1].link->send(1, Bytes{0xd}));
  EXPECT_EQ(expect_event(guests[1], LinkEvent::Kind::Frame).bytes, Bytes{0xd});
  EXPECT_FALSE(hosts[2].link->is_closed());
}

// A station whose runtime takes nothing while its peer floods "reliable" with tiny frames: once
// its inbox is full it closes the connection itself, so that the peer learns of it at once and
// stops, and it says so once.
TEST_F(RtcLinkTest, AReceiverThatFallsBehindClosesTheConnectionOnce) {
  LogLineCount warned("stopped keeping up with the peer");
  auto [guest, host] = open_pair();
  // Twice what the receiving end may hold of them, counting what each held frame takes.
  const std::size_t flood = 2 * kReliableReceiveLimit / (1 + kHeldFrameCost);
  const Bytes tiny{3};
  std::size_t sent = 0;
  while (sent < flood && guest.link->send(kReliableChannel, tiny)) ++sent;
  // The guest's own bounds are far off (what it holds is counted in payload bytes): it learns
  // of the close from the host.
  expect_event(guest, LinkEvent::Kind::Closed);
  EXPECT_TRUE(host.link->is_closed());
  EXPECT_EQ(warned.count(), 1u);
}

// webrtcbin hands over what the peer sent until the channels have closed, and a flooding peer
// keeps sending for a while after the link went down, whether the overflow closed it or
// something else did. None of it reaches the runtime after the link's Closed, and the link is
// given up once at most: one "stopped keeping up", one close.
TEST_F(RtcLinkTest, AFloodAfterTheLinkWentDownIsDropped) {
  const Bytes tiny{3};
  // Twice what the inbox may hold of them.
  const std::size_t flood = 2 * kReliableReceiveLimit / (tiny.size() + kHeldFrameCost);
  const struct {
    const char* name;
    bool overflow_first;  // the link went down on the overflow, else it was closed first
    std::size_t warnings;
  } cases[] = {{"closed by the overflow", true, 1}, {"closed before the flood", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLineCount warned("stopped keeping up with the peer");
    LinkShared link(ctx());
    if (c.overflow_first) {
      for (std::size_t i = 0; i < flood && !link.closed.load(); ++i) frame_received(link, kReliableChannel, tiny.data(), tiny.size());
      ASSERT_TRUE(link.closed.load());
    } else {
      mark_link_closed(link);
    }
    // The runtime takes everything up to the Closed.
    for (;;) {
      auto e = link.events->try_receive();
      ASSERT_TRUE(e);
      if (e->kind == LinkEvent::Kind::Closed) break;
    }
    for (std::size_t i = 0; i < flood; ++i) {
      frame_received(link, kReliableChannel, tiny.data(), tiny.size());
      frame_received(link, kFastChannel, tiny.data(), tiny.size());
    }
    EXPECT_EQ(link.events->size(), 0u) << "frames after the link's Closed";
    EXPECT_EQ(warned.count(), c.warnings);
  }
}

// A member that sends far faster than the link can carry to a station whose runtime takes
// nothing: what the link holds stays within its bounds on both sides of webrtcbin, the oldest
// "fast" messages giving way; on "reliable", which may lose nothing, one end gives the link up
// instead, before more has been sent than the two ends and the stack between them may hold.
TEST_F(RtcLinkTest, WhatALinkHoldsForASlowPeerIsBounded) {
  auto [guest, host] = open_pair();
  const Bytes pose(1024, 7);
  std::size_t most_held = 0;
  std::size_t most_stack = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(guest.link->send(kFastChannel, pose));
    const HeldCounts c = guest.link->held(kFastChannel);
    most_held = std::max(most_held, c.bytes);
    most_stack = std::max(most_stack, c.stack_bytes);
  }
  EXPECT_LE(most_held, kFastHeldLimit);
  EXPECT_LT(most_stack, kStackBufferedHigh + pose.size());
  EXPECT_GT(guest.link->held(kFastChannel).dropped, 0u) << "20 MB queued at once must not all be kept";

  // The guest's bound, webrtcbin's share above it and the host's receive bound, and as much again
  // for the SCTP stacks' own buffers on the way: however fast the machine moves the frames, the
  // link is given up before that much has been taken.
  const Bytes state(1024, 1);
  const std::size_t most = 2 * (kReliableHeldLimit + kStackBufferedHigh + kReliableReceiveLimit) / state.size();
  std::size_t taken = 0;
  while (taken < most && guest.link->send(kReliableChannel, state)) {
    ++taken;
    EXPECT_LE(guest.link->held(kReliableChannel).bytes, kReliableHeldLimit);
  }
  EXPECT_LT(taken, most);
  EXPECT_TRUE(guest.link->is_closed());
  EXPECT_FALSE(guest.link->send(kFastChannel, pose));
}

TEST_F(RtcLinkTest, SendIsRefusedBeforeOpenAndAfterClose) {
  RtcStation host = station(false);
  RtcStation guest = station(true);
  EXPECT_FALSE(guest.link->send(0, Bytes{1}));
  EXPECT_FALSE(guest.link->send(1, Bytes{1}));
  EXPECT_FALSE(host.link->send(1, Bytes{1}));
  wire(rt, guest, host);
  expect_event(guest, LinkEvent::Kind::Open);
  expect_event(host, LinkEvent::Kind::Open);
  EXPECT_TRUE(guest.link->send(1, Bytes{1}));
  EXPECT_FALSE(guest.link->send(2, Bytes{1}));

  guest.link->close();
  guest.link->close();
  EXPECT_FALSE(guest.link->send(1, Bytes{1}));
  expect_event(guest, LinkEvent::Kind::Closed);
  // One Closed only, however often close is called.
  EXPECT_EQ(guest.events->size(), 0u);
  EXPECT_TRUE(guest.link->is_closed());
}

TEST_F(RtcLinkTest, OfferComesFirstAndCandidatesFollowInGatheringOrder) {
  RtcStation guest = station(true);
  auto first = rtctest::wait_task(rt, guest.signals->receive());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, LinkSignalKind::Offer);
  auto offer = read_session_description((*first)->payload);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, "offer");
  ASSERT_TRUE(sdp_ice_ufrag(offer->sdp));
  EXPECT_EQ(*sdp_ice_ufrag(offer->sdp), guest.link->local_ufrag());
  auto second = rtctest::wait_task(rt, guest.signals->receive());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, LinkSignalKind::Candidate);
  auto c = read_ice_candidate((*second)->payload);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->candidate.starts_with("candidate:"));
  EXPECT_EQ(c->sdp_mline_index, std::optional<std::uint16_t>(0));
  EXPECT_EQ(c->username_fragment, std::optional<std::string>(guest.link->local_ufrag()));

  // The answering side queues nothing before it has an offer.
  RtcStation host = station(false);
  EXPECT_EQ(host.signals->size(), 0u);
}

// An answer to an earlier offer must not be applied to the link of a later attempt: it would
// leave that link unable to take its own answer.
TEST_F(RtcLinkTest, AnswerToAnEarlierOfferIsDropped) {
  RtcStation host = station(false);
  RtcStation first = station(true);
  auto offer1 = rtctest::wait_task(rt, first.signals->receive());
  ASSERT_TRUE(offer1 && *offer1);
  ASSERT_TRUE(rtctest::wait_done(rt, host.link->answer_offer((*offer1)->payload)));
  auto answer1 = rtctest::wait_task(rt, host.signals->receive());
  ASSERT_TRUE(answer1 && *answer1);
  ASSERT_EQ((*answer1)->kind, LinkSignalKind::Answer);
  EXPECT_EQ(read_session_description((*answer1)->payload)->offer_ufrag,
            std::optional<std::string>(first.link->local_ufrag()));

  RtcStation second = station(true);
  ASSERT_TRUE(rtctest::wait_done(rt, second.link->apply_answer((*answer1)->payload)));
  // The second attempt still opens with an answer of its own.
  RtcStation host2 = station(false);
  wire(rt, second, host2);
  expect_event(second, LinkEvent::Kind::Open);
  expect_event(host2, LinkEvent::Kind::Open);
}

TEST_F(RtcLinkTest, MonitorFindsADirectPathOnLoopback) {
  auto [guest, host] = open_pair();
  EXPECT_EQ(guest.link->state(), PeerLinkKind::Unknown);
  // Each monitor looks every 500 ms until it knows the path.
  for (int i = 0; i < 200 && (guest.link->state() == PeerLinkKind::Unknown ||
                              host.link->state() == PeerLinkKind::Unknown);
       ++i) {
    timers.wait_for_sleepers(2);
    timers.advance(500ms);
  }
  EXPECT_EQ(guest.link->state(), PeerLinkKind::Direct);
  EXPECT_EQ(host.link->state(), PeerLinkKind::Direct);
  guest.link->close();
  EXPECT_EQ(guest.link->state(), PeerLinkKind::Direct);
}

TEST_F(RtcLinkTest, ASilentLinkIsClosedAndFramesKeepItOpen) {
  auto [guest, host] = open_pair();
  // Frames in time keep a link: 7 s of silence, a frame each way, 7 s again.
  timers.wait_for_sleepers(2);
  timers.advance(7s);
  ASSERT_TRUE(guest.link->send(1, Bytes{1}));
  ASSERT_TRUE(host.link->send(1, Bytes{2}));
  expect_event(host, LinkEvent::Kind::Frame);
  expect_event(guest, LinkEvent::Kind::Frame);
  timers.wait_for_sleepers(2);
  timers.advance(7s);
  timers.wait_for_sleepers(2);
  EXPECT_FALSE(host.link->is_closed());
  EXPECT_FALSE(guest.link->is_closed());
  // Then silence past the limit: each side closes its link on its own and reports it.
  timers.advance(1s);
  expect_event(host, LinkEvent::Kind::Closed);
  expect_event(guest, LinkEvent::Kind::Closed);
}

// ---- payloads --------------------------------------------------------------------------------

TEST(RtcPayloads, IceCandidateJsonKeepsKeyOrderAndLeavesOutAMissingUrl) {
  IceCandidate c{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0, "abcd", std::nullopt};
  EXPECT_EQ(ice_candidate_json(c),
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,)"
            R"("usernameFragment":"abcd"})");
  IceCandidate bare{"candidate:x", std::nullopt, std::nullopt, std::nullopt, "turn:h"};
  EXPECT_EQ(ice_candidate_json(bare),
            R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"url":"turn:h"})");
  EXPECT_EQ(*read_ice_candidate(ice_candidate_json(c)), c);
  EXPECT_EQ(*read_ice_candidate(ice_candidate_json(bare)), bare);
}

TEST(RtcPayloads, IceCandidateReading) {
  const struct {
    const char* payload;
    bool ok;
    std::optional<std::uint16_t> mline;
  } cases[] = {
      {R"({"candidate":"c","sdpMLineIndex":null})", true, std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":3,"extra":[1]})", true, 3},
      {R"({"candidate":"c"})", true, std::nullopt},
      {R"({"sdpMLineIndex":1})", false, std::nullopt},
      {R"({"candidate":"c","candidate":"d"})", false, std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":70000})", false, std::nullopt},
      {R"({"candidate":5})", false, std::nullopt},
      {R"(["c"])", false, std::nullopt},
      {R"(not json)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_ice_candidate(c.payload);
    EXPECT_EQ(r.ok(), c.ok) << c.payload;
    if (r && c.ok) {
      EXPECT_EQ(r->sdp_mline_index, c.mline) << c.payload;
    }
  }
}

TEST(RtcPayloads, SessionDescriptionReading) {
  const struct {
    const char* payload;
    bool ok;
  } cases[] = {
      {R"({"type":"offer","sdp":"v=0"})", true},
      {R"({"sdp":"v=0","type":"answer","offerUfrag":"u"})", true},
      {R"({"type":"pranswer","sdp":"v=0"})", false},
      {R"({"type":"offer"})", false},
      {R"({"type":"offer","sdp":"a","sdp":"b"})", false},
      {R"("offer")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_session_description(c.payload).ok(), c.ok) << c.payload;
  SessionDescription d{"answer", "v=0\r\n", "uf"};
  EXPECT_EQ(session_description_json(d), R"({"type":"answer","sdp":"v=0\r\n","offerUfrag":"uf"})");
  EXPECT_EQ(*read_session_description(session_description_json(d)), d);
}

TEST(RtcPayloads, IceServersBecomeWebrtcbinUris) {
  std::vector<IceServerEntry> servers = {
      {{"stun:stun.example.org:3478", "stun:second.example.org"}, "", ""},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "pilot@x", "p:w/d"},
      {{"turn:open.example.org"}, "", ""},
      {{"http://nope", "bogus"}, "", ""},
  };
  auto out = gst_ice_servers(servers);
  EXPECT_EQ(out.stun, std::optional<std::string>("stun://stun.example.org:3478"));
  EXPECT_EQ(out.turn, (std::vector<std::string>{"turn://pilot%40x:p%3Aw%2Fd@turn.example.org:3478?transport=udp",
                                                "turns://pilot%40x:p%3Aw%2Fd@turn.example.org:5349",
                                                "turn://open.example.org"}));
  EXPECT_FALSE(gst_ice_servers({}).stun);
}

TEST(RtcPayloads, SdpUfragIsTheFirstDeclaredOne) {
  EXPECT_EQ(sdp_ice_ufrag("v=0\r\nm=application 9\r\na=ice-ufrag:abc\r\na=ice-ufrag:def\r\n"),
            std::optional<std::string>("abc"));
  EXPECT_FALSE(sdp_ice_ufrag("v=0\r\n"));
  EXPECT_EQ(sdp_mids("v=0\nm=application 9\na=mid:0\nm=audio 9\nm=video 9\r\na=mid:v\r\n"),
            (std::vector<std::string>{"0", "", "v"}));
}

}  // namespace
}  // namespace tre::crew
