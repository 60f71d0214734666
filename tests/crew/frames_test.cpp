/*
 * Tests the peer link's framing and routing. A frame is a tag byte then a body: tag 0 carries an
 * encoded crew packet, tags 1 and 2 carry a ping or pong time. A packet's channel follows its
 * innermost kind through any relay wrappers. Two pure routing functions decide where a station's
 * own packets go and what the host or a guest does with a received one, checked here against case
 * tables.
 */
#include "crew/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crew/peer_link.hpp"

namespace tre::crew {
namespace {

using crewcore::CrewPacket;
using crewcore::HandoverMsg;
using crewcore::Intent;
using Bytes = std::vector<std::uint8_t>;
using K = CrewPacket::Kind;

// One sample packet per kind the tables need.
CrewPacket physics() { return CrewPacket{CrewPacket::Physics{}}; }
CrewPacket state_value() { return CrewPacket{CrewPacket::StateValue{1, 1, 3, 2.5}}; }
CrewPacket intent() { return CrewPacket{CrewPacket::Intent{Intent{Intent::Set{4, 1}}}}; }
CrewPacket accept() { return CrewPacket{CrewPacket::Handover{HandoverMsg{HandoverMsg::Accept{0}}}}; }
CrewPacket hello() { return CrewPacket{CrewPacket::Hello{"testjet", 1, crewcore::Seat::Copilot, {"A:X"}}}; }

TEST(LinkFrames, PingAndPongBytes) {
  // Tag then the time as 8 little-endian bytes: 1234 is 0x04D2, so the bytes are D2 04 followed by
  // six zeros.
  EXPECT_EQ(encode_link_frame(LinkFrame{LinkFrame::Ping{1234}}), (Bytes{1, 0xD2, 0x04, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_link_frame(LinkFrame{LinkFrame::Pong{1234}}), (Bytes{2, 0xD2, 0x04, 0, 0, 0, 0, 0, 0}));
  // A value with a distinct byte in each position checks that all 8 bytes round-trip in the right
  // order.
  const auto big = decode_link_frame(encode_link_frame(LinkFrame{LinkFrame::Pong{0x0102030405060708ull}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<LinkFrame::Pong>(big->body).time, 0x0102030405060708ull);
}

// A packet frame is tag 0 followed by exactly the packet's own encoding, and both encoders give
// the same bytes.
TEST(LinkFrames, PacketFrameIsTagZeroThenThePacketsBytes) {
  const CrewPacket p = state_value();
  Bytes expected{0};
  const Bytes body = crewcore::encode_packet(p);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(encode_packet_frame(p), expected);
  EXPECT_EQ(encode_link_frame(LinkFrame{LinkFrame::Packet{p}}), expected);
  auto back = decode_link_frame(expected);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->tag(), LinkFrame::Tag::Packet);
  EXPECT_EQ(std::get<LinkFrame::Packet>(back->body).packet, p);
}

// Rejected frames: no bytes, an unknown tag, a ping or pong whose body is not exactly 8 bytes, and
// tag 0 with no packet or one that fails to decode.
TEST(LinkFrames, WhatIsIgnored) {
  const struct {
    std::string what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"tag 3", {3, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"tag 255", {255}},
      {"ping of 9 body bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ping of 7 body bytes", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"pong of 8 bytes in all", {2, 0, 0, 0, 0, 0, 0, 0}},
      {"packet that does not decode", {0, 200}},
      {"packet tag alone", {0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_link_frame(c.bytes)) << c.what;
}

// Physics and Controls go on the fast channel even when nested in relays; a relay of any other
// kind, and every other kind, goes on the reliable one.
TEST(LinkFrames, ChannelFollowsTheInnermostKind) {
  const struct {
    CrewPacket packet;
    std::uint8_t channel;
  } cases[] = {
      {physics(), kFastChannel},
      {CrewPacket{CrewPacket::Controls{}}, kFastChannel},
      {wrap_relay(1, wrap_relay(2, physics())), kFastChannel},
      {wrap_relay(1, state_value()), kReliableChannel},
      {state_value(), kReliableChannel},
      {hello(), kReliableChannel},
      {accept(), kReliableChannel},
      {CrewPacket{CrewPacket::Snapshot{}}, kReliableChannel},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_of(c.packet), c.channel) << static_cast<int>(c.packet.kind());
}

// A guest sends everything to the host. The host sends its Hello only to the guest it answers, and
// an intent only to a guest holding the controls. Any other packet it broadcasts. An empty
// Outgoing means nothing is sent.
TEST(PacketRouting, WhereThisStationsPacketsGo) {
  using O = Outgoing;
  const struct {
    std::uint32_t me, authority;
    std::optional<std::uint32_t> answering;
    CrewPacket packet;
    Outgoing expected;
  } cases[] = {
      {2, 0, std::nullopt, physics(), {O::Kind::To, 0}},  // a guest sends everything to the host
      {2, 0, 0, hello(), {O::Kind::To, 0}},
      {0, 0, 3, hello(), {O::Kind::To, 3}},  // the host's Hello answers one guest
      {0, 0, std::nullopt, hello(), {}},
      {0, 0, std::nullopt, intent(), {}},  // the host holds the controls itself
      {0, 2, std::nullopt, intent(), {O::Kind::To, 2}},
      {0, 0, 3, state_value(), {O::Kind::Broadcast, 0}},
      {0, 0, std::nullopt, accept(), {O::Kind::Broadcast, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_outgoing(c.me, c.authority, c.answering, c.packet), c.expected)
        << "me " << c.me << " kind " << static_cast<int>(c.packet.kind());
  }
}

// Deliveries written as text: "local", "to N: relay F kind", "all: relay F kind".
std::vector<std::string> describe(const std::vector<Delivery>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    std::string packet;
    // A relay shows its sender and its inner packet's kind, so the tables can tell who first sent
    // a passed-on packet.
    if (const auto* r = std::get_if<CrewPacket::Relay>(&d.packet.body)) {
      packet = "relay " + std::to_string(r->from) + " " + std::to_string(static_cast<int>(r->packet->kind()));
    } else {
      packet = std::to_string(static_cast<int>(d.packet.kind()));
    }
    switch (d.kind) {
      case Delivery::Kind::Local: out.push_back("local " + packet); break;
      case Delivery::Kind::To: out.push_back("to " + std::to_string(d.member) + ": " + packet); break;
      case Delivery::Kind::Broadcast: out.push_back("all: " + packet); break;
    }
  }
  return out;
}

// The host takes data such as physics or weather only from the holder, applying it locally and
// then relaying it to all. An intent is applied locally while the host holds, otherwise it goes to
// the holder wrapped with its sender. A handover is relayed before being applied. A relay that
// reaches the host is dropped, and a guest takes packets only from the host.
TEST(PacketRouting, WhatTheHostAndAGuestDoWithAReceivedPacket) {
  const std::string physics_kind = std::to_string(static_cast<int>(K::Physics));
  const std::string intent_kind = std::to_string(static_cast<int>(K::Intent));
  const std::string handover_kind = std::to_string(static_cast<int>(K::Handover));
  const std::string hello_kind = std::to_string(static_cast<int>(K::Hello));
  const struct {
    std::string what;
    std::uint32_t me, authority, from;
    CrewPacket packet;
    std::vector<std::string> expected;
  } cases[] = {
      {"holder's physics", 0, 1, 1, physics(), {"local " + physics_kind, "all: relay 1 " + physics_kind}},
      {"physics of a member not holding", 0, 1, 2, physics(), {}},
      {"state from a guest while the host holds", 0, 0, 2, state_value(), {}},
      {"clock from a non-holder", 0, 1, 2, CrewPacket{CrewPacket::Clock{}}, {}},
      {"weather from the holder", 0, 1, 1, CrewPacket{CrewPacket::Weather{}},
       {"local " + std::to_string(static_cast<int>(K::Weather)),
        "all: relay 1 " + std::to_string(static_cast<int>(K::Weather))}},
      {"intent while the host holds", 0, 0, 2, intent(), {"local " + intent_kind}},
      {"intent while a guest holds", 0, 1, 2, intent(), {"to 1: relay 2 " + intent_kind}},
      {"handover: passed on first", 0, 0, 2, accept(), {"all: relay 2 " + handover_kind, "local " + handover_kind}},
      {"hello", 0, 0, 2, hello(), {"local " + hello_kind}},
      {"relay to the host", 0, 1, 1, wrap_relay(2, physics()), {}},
      {"guest, from the host", 2, 1, 0, wrap_relay(1, physics()), {"local relay 1 " + physics_kind}},
      {"guest, from another member", 2, 1, 1, physics(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(route_inbound(c.me, c.authority, c.from, c.packet)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tre::crew
