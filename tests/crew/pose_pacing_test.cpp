// How a link keeps what it sends on "fast" fresh when the path carries less than it sends: the
// count of messages that have left the SCTP stack, read from its outgoing packets, and of what is
// unacknowledged on the path, read from the peer's; the room that leaves for the pump; and the
// held messages a newer one supersedes.

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <vector>

#include "crew/rtc/sctp_departures.hpp"
#include "crew/send_buffer.hpp"

namespace tre::crew {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
  std::uint8_t type = 0;  // 0 DATA, 3 SACK
  std::uint8_t flags = 0x07;  // unordered, whole message
  std::uint32_t tsn = 0;
  std::uint16_t stream = 0;
  std::size_t payload = 5;  // not a multiple of four: the next chunk starts after padding
};

Bytes packet(std::initializer_list<Chunk> chunks) {
  Bytes p(12, 0);  // ports, verification tag, checksum: not read
  for (const Chunk& c : chunks) {
    const std::size_t length = (c.type == 0 ? 16 : 4) + c.payload;
    p.push_back(c.type);
    p.push_back(c.flags);
    p.push_back(static_cast<std::uint8_t>(length >> 8));
    p.push_back(static_cast<std::uint8_t>(length));
    if (c.type == 0) {
      for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(c.tsn >> shift));
      p.push_back(static_cast<std::uint8_t>(c.stream >> 8));
      p.push_back(static_cast<std::uint8_t>(c.stream));
      p.insert(p.end(), 6, 0);  // sequence, payload protocol
    }
    p.insert(p.end(), c.payload, 0xAB);
    while (p.size() % 4 != 0) p.push_back(0);
  }
  return p;
}

TEST(SctpDepartures, CountsEachMessageOfAWatchedStreamOnceAsItsLastChunkLeaves) {
  const struct {
    const char* name;
    std::vector<Bytes> packets;
    std::uint64_t fast, reliable;  // fast is stream 1, reliable stream 3
  } cases[] = {
      {"bundled messages of both streams, a SACK among them",
       {packet({{0, 0x07, 10, 1}, {3, 0, 0, 0, 12}, {0, 0x03, 11, 3}, {0, 0x07, 12, 1, 200}})}, 2, 1},
      {"a retransmission counts no more",
       {packet({{0, 0x03, 10, 3}}), packet({{0, 0x07, 11, 1}}), packet({{0, 0x03, 10, 3}})}, 1, 1},
      {"a message in fragments counts at its last",
       {packet({{0, 0x06, 20, 1, 1000}}), packet({{0, 0x04, 21, 1, 1000}}), packet({{0, 0x05, 22, 1, 300}})}, 1, 0},
      {"a stream not watched is not counted", {packet({{0, 0x07, 5, 2}, {0, 0x07, 6, 0}})}, 0, 0},
      {"TSNs wrap", {packet({{0, 0x07, 0xFFFFFFFF, 1}}), packet({{0, 0x07, 0, 1}}), packet({{0, 0x07, 1, 3}})}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpDepartures d;
    d.watch(0, 1);
    d.watch(1, 3);
    for (const Bytes& p : c.packets) d.note_packet(p);
    EXPECT_EQ(d.left(0), c.fast);
    EXPECT_EQ(d.left(1), c.reliable);
  }
}

TEST(SctpDepartures, ReadsNothingPastAChunkThatOverrunsThePacket) {
  SctpDepartures d;
  d.watch(0, 1);
  Bytes p = packet({{0, 0x07, 1, 1}, {0, 0x07, 2, 1}});
  p[12 + 3] = 0xF0;  // the first chunk claims more than the packet holds
  EXPECT_EQ(d.note_packet(p), 0u);
  EXPECT_EQ(d.note_packet(Bytes(p.begin(), p.begin() + 14)), 0u);  // cut inside a chunk header
  EXPECT_EQ(d.note_packet(packet({{0, 0x07, 3, 1}})), 1u);
  EXPECT_EQ(d.left(0), 1u);
}

// A packet of one SACK chunk: the common header (not read), then the chunk.
Bytes sack(std::uint32_t cumulative) {
  return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               3, 0, 0, 16, static_cast<std::uint8_t>(cumulative >> 24), static_cast<std::uint8_t>(cumulative >> 16),
               static_cast<std::uint8_t>(cumulative >> 8), static_cast<std::uint8_t>(cumulative), 0, 0, 0x10, 0,
               0, 0, 0, 0};
}

TEST(SctpDepartures, WhatThePeerAcknowledgesIsNoLongerInFlight) {
  SctpDepartures d;
  d.watch(0, 1);
  d.watch(1, 3);
  d.note_packet(packet({{0, 0x07, 100, 1, 200}, {0, 0x03, 101, 3, 16}}));
  d.note_packet(packet({{0, 0x06, 102, 1, 1000}}));
  d.note_packet(packet({{0, 0x05, 103, 1, 300}}));
  d.note_packet(packet({{0, 0x07, 102, 1, 1000}}));  // a retransmission adds nothing
  EXPECT_EQ(d.in_flight(0), 1500u);
  EXPECT_EQ(d.in_flight(1), 16u);
  EXPECT_EQ(d.note_peer_packet(sack(99)), 0u);
  EXPECT_EQ(d.note_peer_packet(sack(101)), 3u);
  EXPECT_EQ(d.in_flight(0), 1300u);
  EXPECT_EQ(d.in_flight(1), 0u);
  // The acknowledgement of a message this end gave up on (its TSN passed by the peer) counts too.
  EXPECT_EQ(d.note_peer_packet(sack(103)), 1u);
  EXPECT_EQ(d.in_flight(0), 0u);
  EXPECT_EQ(d.left(0), 2u);
  d.note_packet(packet({{0, 0x07, 104, 1, 40}}));
  d.forget_in_flight(0);
  EXPECT_EQ(d.in_flight(0), 0u);
  EXPECT_EQ(d.note_peer_packet(sack(104)), 0u);
}

TEST(PosePacing, ThePumpHandsOverOnlyWhileFewOfItsMessagesWaitInTheStack) {
  EXPECT_TRUE(stack_has_room(0, 0, 1));
  EXPECT_FALSE(stack_has_room(1, 0, 1));
  EXPECT_TRUE(stack_has_room(5, 4, 2));
  EXPECT_FALSE(stack_has_room(6, 4, 2));
  // Departures counted before this pump started counting: room, not a wrapped difference.
  EXPECT_TRUE(stack_has_room(3, 7, 1));
  EXPECT_TRUE(path_has_room(kFastWindow - 1, kFastWindow));
  EXPECT_FALSE(path_has_room(kFastWindow, kFastWindow));
}

TEST(PosePacing, HeldMessagesANewerOneSupersedesGoOnceTheyHaveWaited) {
  using namespace std::chrono_literals;
  const rt::SteadyTime t0{};
  SendBuffer b(SendBuffer::WhenFull::DropOldest, 1000);
  for (int i = 0; i < 4; ++i) b.push(Bytes(10, static_cast<std::uint8_t>(i)), 0, t0 + i * 25ms);
  EXPECT_EQ(b.drop_superseded(t0 + 50ms), 2u);  // queued at 0 and 25 ms
  EXPECT_EQ(b.frames(), 2u);
  EXPECT_EQ(b.bytes(), 20u);
  EXPECT_EQ(b.dropped(), 2u);
  // However long they have waited, the newest stays.
  EXPECT_EQ(b.drop_superseded(t0 + 10s), 1u);
  ASSERT_EQ(b.frames(), 1u);
  EXPECT_EQ(b.pop()->bytes.front(), 3);
  EXPECT_EQ(b.drop_superseded(t0 + 10s), 0u);
}

}  // namespace
}  // namespace tre::crew
