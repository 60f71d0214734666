#include "crew/loopback_link.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/channel.hpp"

namespace tre::crew {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every event waiting on a stream, and whether the stream has ended.
std::vector<LinkEvent> drain(const LinkEvents& events) {
  std::vector<LinkEvent> out;
  while (auto e = events->try_receive()) out.push_back(std::move(*e));
  return out;
}

TEST(LoopbackLink, SendsOnlyWhileOpenAndDeliversOnTheOtherEnd) {
  auto link = make_loopback_link();
  const Bytes hi{1, 2, 3};
  EXPECT_FALSE(link.first->send(kReliableChannel, hi)) << "refused before this end is open";
  link.first->open();
  link.first->open();
  EXPECT_TRUE(link.first->send(kReliableChannel, hi));
  EXPECT_TRUE(link.first->send(kFastChannel, Bytes{}));
  EXPECT_FALSE(link.first->send(2, hi)) << "there are two channels";
  EXPECT_EQ(drain(link.first_events), std::vector<LinkEvent>{LinkEvent::open()});
  // The other end gets frames even before it reports open itself.
  EXPECT_EQ(drain(link.second_events),
            (std::vector<LinkEvent>{LinkEvent::frame(hi, kReliableChannel), LinkEvent::frame({}, kFastChannel)}));
  EXPECT_EQ(link.first->sent(), 2u);
}

// What a link holds for a runtime that falls behind stays within its bounds: the newest poses
// on "fast", the oldest dropped; "reliable" past its bound closes the link instead.
TEST(LinkInbox, HoldsABoundedAmountPerChannel) {
  const std::size_t ten_poses = 10 * (100 + kHeldFrameCost);
  auto inbox = LinkInbox::make(ten_poses, 2000);
  inbox->send(LinkEvent::open());
  for (std::uint8_t i = 0; i < 50; ++i) inbox->send(LinkEvent::frame(Bytes(100, i), kFastChannel));
  EXPECT_EQ(inbox->send(LinkEvent::frame(Bytes(1500, 0xee), kReliableChannel)), LinkInbox::Pushed::Queued);
  EXPECT_EQ(inbox->held().bytes[0], ten_poses);
  EXPECT_EQ(inbox->held().dropped, 40u);
  EXPECT_EQ(inbox->send(LinkEvent::frame(Bytes(600, 0xee), kReliableChannel)), LinkInbox::Pushed::Overflow);
  EXPECT_EQ(inbox->send(LinkEvent::closed()), LinkInbox::Pushed::Queued) << "Closed always fits";
  auto events = drain(inbox);
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events.front(), LinkEvent::open());
  // The ten newest poses, in order, then the reliable frame that fitted, then Closed.
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(events[1 + i].bytes, Bytes(100, static_cast<std::uint8_t>(40 + i)));
  EXPECT_EQ(events[11].bytes.size(), 1500u);
  EXPECT_EQ(events.back(), LinkEvent::closed());
  EXPECT_EQ(inbox->held().bytes[0] + inbox->held().bytes[1], 0u);
}

// A flood of tiny or empty frames reaches the bounds as surely as one of large frames: what the
// held events take in memory (at least the event itself each) stays within the channel's bound.
// "reliable" refuses once; every frame after that is refused quietly, as the stream has a gap.
TEST(LinkInbox, TinyFramesReachTheBound) {
  const struct {
    std::uint8_t channel;
    std::size_t size;
    std::size_t limit;
  } cases[] = {{kReliableChannel, 0, kReliableReceiveLimit},
               {kReliableChannel, 1, kReliableReceiveLimit},
               {kFastChannel, 0, kFastReceiveLimit},
               {kFastChannel, 1, kFastReceiveLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "channel " << int{c.channel} << ", " << c.size << " bytes");
    auto inbox = LinkInbox::make();
    std::size_t overflows = 0;
    for (int i = 0; i < 200000; ++i) {
      if (inbox->send(LinkEvent::frame(Bytes(c.size, 1), c.channel)) == LinkInbox::Pushed::Overflow) ++overflows;
    }
    EXPECT_LE(inbox->size() * sizeof(LinkEvent), c.limit);
    EXPECT_EQ(overflows, c.channel == kReliableChannel ? 1u : 0u);
    if (c.channel == kReliableChannel) {
      EXPECT_EQ(inbox->send(LinkEvent::frame(Bytes(1, 1), kFastChannel)), LinkInbox::Pushed::Closed);
      EXPECT_EQ(inbox->send(LinkEvent::closed()), LinkInbox::Pushed::Queued);
    } else {
      EXPECT_GT(inbox->held().dropped, 0u);
    }
  }
}

TEST(LoopbackLink, AReceiverFarBehindOnReliableLosesTheLink) {
  auto link = make_loopback_link();
  link.first->open();
  link.second->open();
  const Bytes chunk(64 * 1024, 7);
  std::size_t accepted = 0;
  while (link.first->send(kReliableChannel, chunk) && accepted < 100) ++accepted;
  EXPECT_EQ(accepted, kReliableReceiveLimit / (chunk.size() + kHeldFrameCost));
  auto events = drain(link.second_events);
  EXPECT_EQ(events.back(), LinkEvent::closed());
  EXPECT_EQ(drain(link.first_events).back(), LinkEvent::closed());
}

TEST(LoopbackLink, ClosingEitherEndClosesBothOnce) {
  auto link = make_loopback_link();
  link.first->open();
  link.second->open();
  link.second->close();
  link.first->close();
  EXPECT_FALSE(link.first->send(kReliableChannel, Bytes{1}));
  EXPECT_EQ(drain(link.first_events), (std::vector<LinkEvent>{LinkEvent::open(), LinkEvent::closed()}));
  EXPECT_EQ(drain(link.second_events), (std::vector<LinkEvent>{LinkEvent::open(), LinkEvent::closed()}));
  EXPECT_TRUE(link.first_events->closed()) << "the stream ends after Closed";
  link.first->set_kind(PeerLinkKind::Relayed);
  EXPECT_EQ(link.first->state(), PeerLinkKind::Relayed);
  EXPECT_EQ(link.second->state(), PeerLinkKind::Unknown);
}

TEST(LoopbackLink, Faults) {
  auto link = make_loopback_link(7);
  link.first->open();
  // Every fast message lost; reliable ones still arrive.
  link.first->set_faults({.drop_fast = 1.0});
  EXPECT_TRUE(link.first->send(kFastChannel, Bytes{1}));
  EXPECT_TRUE(link.first->send(kReliableChannel, Bytes{2}));
  EXPECT_EQ(drain(link.second_events), std::vector<LinkEvent>{LinkEvent::frame({2}, kReliableChannel)});

  // Held back until released; the fast ones overtake each other, the reliable ones never.
  link.first->set_faults({.hold = true, .reorder_fast = true});
  for (std::uint8_t i = 1; i <= 3; ++i) {
    link.first->send(kFastChannel, Bytes{i});
    link.first->send(kReliableChannel, Bytes{static_cast<std::uint8_t>(10 + i)});
  }
  EXPECT_TRUE(drain(link.second_events).empty());
  link.first->release();
  EXPECT_EQ(drain(link.second_events),
            (std::vector<LinkEvent>{LinkEvent::frame({3}, kFastChannel), LinkEvent::frame({11}, kReliableChannel),
                                    LinkEvent::frame({2}, kFastChannel), LinkEvent::frame({12}, kReliableChannel),
                                    LinkEvent::frame({1}, kFastChannel), LinkEvent::frame({13}, kReliableChannel)}));
  // Held messages of a link that closes meanwhile are lost with it.
  link.first->set_faults({.hold = true});
  link.first->send(kReliableChannel, Bytes{9});
  link.second->close();
  link.first->release();
  EXPECT_EQ(drain(link.second_events), std::vector<LinkEvent>{LinkEvent::closed()});
}

}  // namespace
}  // namespace tre::crew

namespace tre::crew {
namespace {

TEST(SendBuffer, FastDropsItsOldestAndReliableRefusesWhenFull) {
  const struct {
    SendBuffer::WhenFull when_full;
    std::vector<std::size_t> sizes;   // pushed in order into a bound of 10 bytes
    std::vector<SendBuffer::Pushed> pushed;
    std::vector<std::size_t> left;    // sizes still held, oldest first
    std::uint64_t dropped;
  } cases[] = {
      {SendBuffer::WhenFull::DropOldest, {4, 4, 4}, {SendBuffer::Pushed::Queued, SendBuffer::Pushed::Queued,
                                                     SendBuffer::Pushed::QueuedDroppingOldest}, {4, 4}, 1},
      {SendBuffer::WhenFull::DropOldest, {3, 3, 9}, {SendBuffer::Pushed::Queued, SendBuffer::Pushed::Queued,
                                                     SendBuffer::Pushed::QueuedDroppingOldest}, {9}, 2},
      // A message larger than the whole bound never fits: it is the one dropped.
      {SendBuffer::WhenFull::DropOldest, {4, 11}, {SendBuffer::Pushed::Queued, SendBuffer::Pushed::Full}, {4}, 1},
      {SendBuffer::WhenFull::Refuse, {4, 4, 4, 2}, {SendBuffer::Pushed::Queued, SendBuffer::Pushed::Queued,
                                                    SendBuffer::Pushed::Full, SendBuffer::Pushed::Queued}, {4, 4, 2}, 0},
      {SendBuffer::WhenFull::Refuse, {10, 1}, {SendBuffer::Pushed::Queued, SendBuffer::Pushed::Full}, {10}, 0},
  };
  for (const auto& c : cases) {
    SendBuffer b(c.when_full, 10);
    std::vector<SendBuffer::Pushed> pushed;
    std::uint64_t seq = 0;
    for (std::size_t n : c.sizes) pushed.push_back(b.push(std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(n)), seq++));
    EXPECT_EQ(pushed, c.pushed);
    EXPECT_EQ(b.dropped(), c.dropped);
    std::size_t total = 0;
    for (std::size_t n : c.left) total += n;
    EXPECT_EQ(b.bytes(), total);
    EXPECT_EQ(b.frames(), c.left.size());
    std::vector<std::size_t> left;
    while (auto e = b.pop()) left.push_back(e->bytes.size());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(b.bytes(), 0u);
  }
}

// A peer that takes nothing: the end holds "fast" within its bound, newest kept, and gives the link
// up when "reliable" cannot take more.
TEST(LoopbackLink, WhatAHeldEndKeepsIsBounded) {
  auto link = make_loopback_link(3);
  link.first->open();
  link.first->set_faults({.hold = true});
  const Bytes pose(200, 7);
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(link.first->send(kFastChannel, pose));
  const HeldCounts fast = link.first->held(kFastChannel);
  EXPECT_LE(fast.bytes, kFastHeldLimit);
  EXPECT_EQ(fast.frames, kFastHeldLimit / pose.size());
  EXPECT_EQ(fast.dropped, 2000 - fast.frames);

  const Bytes state(1000, 1);
  std::size_t taken = 0;
  while (link.first->send(kReliableChannel, state)) ++taken;
  EXPECT_EQ(taken, kReliableHeldLimit / state.size());
  EXPECT_LE(link.first->held(kReliableChannel).bytes, kReliableHeldLimit);
  EXPECT_EQ(drain(link.second_events), std::vector<LinkEvent>{LinkEvent::closed()}) << "given up, nothing delivered";
  EXPECT_FALSE(link.first->send(kFastChannel, pose));
}

}  // namespace
}  // namespace tre::crew
