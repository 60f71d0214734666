/*
 * Tests the crewcore packet codec. encode_packet and encode_packet_into turn a CrewPacket into
 * bytes, decode_packet reads them back into either a packet or a PacketDecodeError, and
 * packet_decode_error_text describes each error. Golden cases fix the exact byte form. Round trips
 * check that decoding inverts encoding for each kind listed, both alone and inside a Relay, and
 * the error table checks which error each malformed input yields. Further tests bound Relay
 * nesting, push very deep chains built in memory through copy, encode and release, and check that
 * wrap_handover_msgs appends Handover packets in order.
 */
#include "crewcore/packet.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace crewcore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Renders each byte as two uppercase hex digits, with single spaces between bytes, so an encoding
// compares directly with the golden strings. Empty input gives an empty string.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    // The high nibble comes first, then the low one, so 0x0B becomes "0B".
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// The inverse of hex. It reads one two-digit group every three characters, so the input must use
// exactly one space between groups; "" yields no bytes.
Bytes unhex(std::string_view s) {
  Bytes out;
  // The bound is the same as i < s.size(). For "07 05", i takes the values 0 and 3, and the last
  // group ends at the end of the string without needing a trailing space.
  for (std::size_t i = 0; i + 1 < s.size() + 1; i += 3) {
    // std::stoul throws on a group that is not hex, which aborts the test instead of producing a
    // byte.
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds a double whose exponent bits are all ones and whose mantissa is the payload. A nonzero
// payload gives a NaN; a payload of 0 would give positive infinity instead.
double nan_with_payload(std::uint64_t payload) {
  return std::bit_cast<double>(0x7FF0000000000000ULL | payload);
}

// ---- Golden byte forms --------------------------------------------------------------------------

struct Golden {
  const char* name;
  CrewPacket packet;
  // The expected encoding, in the spacing that hex produces.
  const char* bytes;
};

// Each case encodes a packet, compares the bytes with the expected form, then decodes them and
// expects the same packet back, so every golden string also serves as decoder input.
TEST(PacketCodec, EncodesTheWorkedExamplesByteForByte) {
  const Golden cases[] = {
      {"state value", CrewPacket::StateValue{65537, 300, 5, 1.0},
       "02 81 80 04 AC 02 05 00 00 00 00 00 00 F0 3F"},
      {"relay of a request", CrewPacket::Relay(2, CrewPacket::Handover{{HandoverMsg::Request{}}}),
       "0B 02 07 01"},
      {"set seat observer",
       CrewPacket::Handover{{HandoverMsg::SetSeat{2, Seat::Observer}}}, "07 05 02 02"},
      {"hello", CrewPacket::Hello{"generic", 1, Seat::Copilot, {}},
       "08 07 67 65 6E 65 72 69 63 01 01 00"},
      {"largest u16", CrewPacket::StateValue{0, 0, 65535, 0.0},
       "02 00 00 FF FF 03 00 00 00 00 00 00 00 00"},
      {"largest u32", CrewPacket::Clock{0, 0, 0xFFFFFFFFu}, "09 00 00 FF FF FF FF 0F"},
      {"largest u64", CrewPacket::Event{0, 0xFFFFFFFFFFFFFFFFull, 0},
       "04 00 FF FF FF FF FF FF FF FF FF 01 00"},
      {"empty state values", CrewPacket::StateValues{1, 2, {}}, "03 01 02 00"},
      {"request snapshot", CrewPacket::Intent{{Intent::RequestSnapshot{}}}, "06 02"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode_packet(c.packet);
    EXPECT_EQ(hex(bytes), c.bytes);
    auto decoded = decode_packet(bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.packet);
  }
}

// Physics writes its three header integers in variable length and the rest in a fixed 113 bytes.
// With each integer at 1 the header takes 3 bytes; with each at its type's largest value it takes
// 5 + 5 + 10 = 20. Only the header grows.
TEST(PacketCodec, PhysicsHasTheFixedSize) {
  CrewPacket::Physics ph;
  ph.epoch = 1;
  ph.seq = 1;
  ph.t_ms = 1;
  EXPECT_EQ(encode_packet(ph).size(), 1u + 3u + 113u);
  ph.epoch = 0xFFFFFFFFu;
  ph.seq = 0xFFFFFFFFu;
  ph.t_ms = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_EQ(encode_packet(ph).size(), 1u + 20u + 113u);
}

// encode_packet_into appends after the buffer's existing content instead of clearing it, so the
// leading 0xAA stays in front.
TEST(PacketCodec, EncodeIntoAppends) {
  Bytes buf{0xAA};
  encode_packet_into(CrewPacket::Handover{{HandoverMsg::Take{}}}, buf);
  EXPECT_EQ(hex(buf), "AA 07 04");
}

// ---- Round trips --------------------------------------------------------------------------------

std::vector<CrewPacket> one_of_each_kind() {
  // The list built here covers each packet kind plus edge values: a NaN with a payload, negative
  // zero and infinity in the pose, integers near their limits, empty lists and strings, non-ASCII
  // text, and several alternatives of Intent and HandoverMsg.
  CrewPacket::Physics ph;
  ph.epoch = 196609;
  ph.seq = 4000000000u;
  ph.t_ms = 1234567890123ull;
  // Fills all twelve pose slots with -3, -1.5, 0 and so on, before three of them are overwritten
  // with special values.
  for (int i = 0; i < 12; ++i) ph.pose[i] = i * 1.5 - 3;
  ph.pose[3] = nan_with_payload(0x12345);
  ph.pose[4] = -0.0;
  ph.pose[5] = std::numeric_limits<double>::infinity();
  ph.on_ground = true;
  ph.agl = 12.25;
  ph.ground_speed = nan_with_payload(0x8000000000001ULL);  // a negative-sign-free quiet NaN

  return {
      ph,
      CrewPacket::Controls{3, 4, 5, {{15, -16383}, {24, nan_with_payload(7)}, {65535, 1e300}}},
      CrewPacket::Controls{3, 4, 5, {}},
      CrewPacket::StateValue{1, 2, 3, -std::numeric_limits<double>::infinity()},
      CrewPacket::StateValues{7, 8, {{54, 0.5}, {80, 2000}}},
      CrewPacket::Event{65536, 42, 300},
      CrewPacket::Snapshot{1, 2, 3, {{27, 1}, {28, 359.5}}, {{54, 0.25}}},
      CrewPacket::Snapshot{1, 2, 3, {}, {}},
      CrewPacket::Intent{{Intent::Set{16, -0.75}}},
      CrewPacket::Intent{{Intent::Fire{200}}},
      CrewPacket::Intent{{Intent::RequestSnapshot{}}},
      CrewPacket::Intent{{Intent::AuthoritySet{1, nan_with_payload(99)}}},
      CrewPacket::Handover{{HandoverMsg::Offer{3}}},
      CrewPacket::Handover{{HandoverMsg::Request{}}},
      CrewPacket::Handover{{HandoverMsg::Accept{0}}},
      CrewPacket::Handover{{HandoverMsg::Decline{}}},
      CrewPacket::Handover{{HandoverMsg::Take{}}},
      CrewPacket::Handover{{HandoverMsg::SetSeat{4294967295u, Seat::Copilot}}},
      CrewPacket::Handover{{HandoverMsg::Authority{7}}},
      CrewPacket::Hello{"pmdg777", 2, Seat::Host, {"A:PLANE LATITUDE", "", "L:ÄÖÜ_€_𝄞"}},
      CrewPacket::Hello{"", 0, Seat::Observer, {}},
      CrewPacket::Clock{2024, 366, 86399},
      CrewPacket::Weather{99, 12.5, 270, -56.5, 1013.25, 9999, 255},
  };
}

// For each packet, decoding must give it back and re-encoding the result must reproduce the same
// bytes. The packet is then wrapped in Relay 9, which must round-trip as well.
TEST(PacketCodec, EveryKindRoundTripsAlsoInsideARelay) {
  for (const auto& p : one_of_each_kind()) {
    SCOPED_TRACE(hex(encode_packet(p)));
    const Bytes bytes = encode_packet(p);
    auto back = decode_packet(bytes);
    // On failure, the error's text is printed next to the assertion.
    ASSERT_TRUE(back.ok()) << packet_decode_error_text(back.error());
    EXPECT_EQ(*back, p);
    EXPECT_EQ(encode_packet(*back), bytes);

    const CrewPacket relay = CrewPacket::Relay(9, p);
    const Bytes relay_bytes = encode_packet(relay);
    // The relay adds exactly two bytes here, because its kind tag and the relay id 9 each fit in
    // one byte.
    ASSERT_EQ(relay_bytes.size(), bytes.size() + 2);
    auto relay_back = decode_packet(relay_bytes);
    ASSERT_TRUE(relay_back.ok());
    EXPECT_EQ(*relay_back, relay);
    // innermost_kind looks through the relay wrapper to the kind of the carried packet.
    EXPECT_EQ(relay_back->innermost_kind(), p.kind());
  }
}

// Checks that a double travels as its raw 64-bit pattern. Comparing the bit_cast integers is
// required because a NaN never compares equal as a double.
TEST(PacketCodec, NanPayloadsSurviveBitForBit) {
  const double nan = nan_with_payload(0x000DEADBEEF1ULL);
  auto back = decode_packet(encode_packet(CrewPacket::StateValue{0, 0, 0, nan}));
  ASSERT_TRUE(back.ok());
  const auto& sv = std::get<CrewPacket::StateValue>(back->body);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(sv.value), std::bit_cast<std::uint64_t>(nan));
}

// Packet equality compares values bit for bit. 0.0 and -0.0 differ although they are equal as
// doubles, and two NaNs from nan("") are equal although NaN != NaN. Different alternatives with
// the same fields differ, and so do relays with different ids.
TEST(PacketCodec, EqualityIsByBytes) {
  EXPECT_NE(CrewPacket(CrewPacket::StateValue{0, 0, 0, 0.0}),
            CrewPacket(CrewPacket::StateValue{0, 0, 0, -0.0}));
  EXPECT_EQ(CrewPacket(CrewPacket::StateValue{0, 0, 0, std::nan("")}),
            CrewPacket(CrewPacket::StateValue{0, 0, 0, std::nan("")}));
  EXPECT_EQ((Intent{Intent::Set{1, std::nan("")}}), (Intent{Intent::Set{1, std::nan("")}}));
  EXPECT_NE((Intent{Intent::Set{1, 2}}), (Intent{Intent::AuthoritySet{1, 2}}));
  EXPECT_NE(CrewPacket(CrewPacket::Relay(1, CrewPacket::Handover{{HandoverMsg::Take{}}})),
            CrewPacket(CrewPacket::Relay(2, CrewPacket::Handover{{HandoverMsg::Take{}}})));
}

// decode_packet reads one packet from the front and leaves any bytes after it unread instead of
// refusing them.
TEST(PacketCodec, TrailingBytesAfterAPacketAreIgnored) {
  Bytes bytes = unhex("07 05 02 02 FF FF 00 13");
  auto p = decode_packet(bytes);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, CrewPacket(CrewPacket::Handover{{HandoverMsg::SetSeat{2, Seat::Observer}}}));
}

// An integer written with more bytes than it needs still decodes to its value, as long as it stays
// within the width of its type.
TEST(PacketCodec, LongerThanNeededIntegersAreAccepted) {
  // Clock: year as a padded u16, day as 1, secs as a u32 written in five bytes.
  auto p = decode_packet(unhex("09 80 00 01 80 80 80 80 00"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, CrewPacket(CrewPacket::Clock{0, 1, 0}));
  // The kind tag itself is a u32 and may be padded too.
  auto take = decode_packet(unhex("87 00 04"));
  ASSERT_TRUE(take.ok());
  EXPECT_EQ(take->kind(), CrewPacket::Kind::Handover);
}

// ---- Decode errors ------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  const char* bytes;
  // The error decode_packet must report for these bytes.
  PacketDecodeError error;
};

// Each malformed input must fail with its listed error, and each error must have a non-empty
// description.
TEST(PacketCodec, RefusesMalformedBytes) {
  // The cases cover unknown variant numbers, a boolean byte of 2, integers too long for their
  // type, input that ends too soon, invalid UTF-8 in strings, and counts far larger than the
  // remaining bytes. Those last cases must end in UnexpectedEnd.
  const BadCase cases[] = {
      {"empty input", "", PacketDecodeError::UnexpectedEnd},
      {"kind 12", "0C", PacketDecodeError::BadVariant},
      {"kind 200", "C8 01", PacketDecodeError::BadVariant},
      {"intent 4", "06 04", PacketDecodeError::BadVariant},
      {"handover 7", "07 07", PacketDecodeError::BadVariant},
      {"seat 3 in set seat", "07 05 02 03", PacketDecodeError::BadVariant},
      {"seat 3 in hello", "08 00 01 03 00", PacketDecodeError::BadVariant},
      {"on ground 2",
       "00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 "
       "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       PacketDecodeError::BadBool},
      {"u32 fifth byte too large", "09 00 00 FF FF FF FF 10", PacketDecodeError::BadVarint},
      {"u32 fifth byte continues", "09 00 00 FF FF FF FF 8F 00", PacketDecodeError::BadVarint},
      {"u16 third byte too large", "02 00 00 80 80 04", PacketDecodeError::BadVarint},
      {"u64 tenth byte too large", "04 00 FF FF FF FF FF FF FF FF FF 02 00",
       PacketDecodeError::BadVarint},
      {"kind tag longer than a u32", "80 80 80 80 80 00", PacketDecodeError::BadVarint},
      {"varint cut short", "02 81", PacketDecodeError::UnexpectedEnd},
      {"stops inside an f64", "02 01 01 05 00 00 00 00 00 00 F0", PacketDecodeError::UnexpectedEnd},
      {"text longer than the rest", "08 09 67 65 6E", PacketDecodeError::UnexpectedEnd},
      {"invalid utf-8 in profile", "08 02 C3 28 01 01 00", PacketDecodeError::BadUtf8},
      {"invalid utf-8 in a var name", "08 00 01 01 01 01 FF", PacketDecodeError::BadUtf8},
      {"overlong utf-8", "08 02 C0 AF 01 01 00", PacketDecodeError::BadUtf8},
      {"utf-16 surrogate", "08 03 ED A0 80 01 01 00", PacketDecodeError::BadUtf8},
      {"relay of nothing", "0B 02", PacketDecodeError::UnexpectedEnd},
      {"relay of a bad kind", "0B 02 0C", PacketDecodeError::BadVariant},
      {"list count 2^40 with few bytes", "03 00 00 80 80 80 80 80 20 05 00 00",
       PacketDecodeError::UnexpectedEnd},
      {"hello with 2^40 names", "08 00 01 01 80 80 80 80 80 20 00", PacketDecodeError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unhex("") gives no bytes, so the empty-input case hands decode_packet an empty buffer.
    auto r = decode_packet(unhex(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(packet_decode_error_text(r.error()).empty());
  }
}

// ---- Relay nesting ------------------------------------------------------------------------------

TEST(PacketCodec, RelayNestingIsBounded) {
  // Starting from a bare Take, each pass wraps the current packet in one more Relay, so after a
  // pass the nesting depth equals the loop variable.
  CrewPacket p = CrewPacket::Handover{{HandoverMsg::Take{}}};
  for (int depth = 1; depth <= kMaxRelayDepth + 1; ++depth) {
    p = CrewPacket::Relay(static_cast<std::uint32_t>(depth), p);
    auto r = decode_packet(encode_packet(p));
    // Encoding does not limit depth. Decoding accepts up to kMaxRelayDepth relays and reports
    // TooDeep for one more.
    if (depth <= kMaxRelayDepth) {
      ASSERT_TRUE(r.ok()) << depth;
      EXPECT_EQ(*r, p);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), PacketDecodeError::TooDeep);
    }
  }
  static_assert(kMaxRelayDepth >= 2, "a relay inside a relay must still decode");
}

// 100000 pairs of relay tag and id 1, with no packet at the end. The decoder must report TooDeep
// once the limit is passed, rather than running to the end of the input and reporting
// UnexpectedEnd.
TEST(PacketCodec, HostileRelayChainFailsWithoutRecursion) {
  Bytes bytes;
  for (int i = 0; i < 100000; ++i) {
    bytes.push_back(0x0B);
    bytes.push_back(0x01);
  }
  auto r = decode_packet(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PacketDecodeError::TooDeep);
}

// Builds 100000 nested relays by moving each level into the next, then copies, inspects and
// encodes the chain. The chain and its copy are destroyed at the end of the scope, so destruction
// at that depth is covered too.
TEST(PacketCodec, DeepChainsBuiltInMemoryCopyEncodeAndReleaseWithoutRecursion) {
  CrewPacket p = CrewPacket::Intent{{Intent::Fire{1}}};
  for (int i = 0; i < 100000; ++i) p = CrewPacket::Relay(1, std::move(p));
  CrewPacket copy = p;
  EXPECT_EQ(copy.innermost_kind(), CrewPacket::Kind::Intent);
  // Each relay contributes a one-byte tag and a one-byte id, and the innermost Fire{1} intent
  // takes 3 bytes: 200000 + 3.
  EXPECT_EQ(encode_packet(copy).size(), 100000u * 2 + 3);
}

// Changing the value inside b's relayed packet must leave a's untouched, so copying a Relay must
// copy the carried packet rather than share it.
TEST(PacketCodec, CopiesAreDeep) {
  CrewPacket a = CrewPacket::Relay(1, CrewPacket::StateValue{1, 2, 3, 4.0});
  CrewPacket b = a;
  std::get<CrewPacket::StateValue>(std::get<CrewPacket::Relay>(b.body).packet->body).value = 5.0;
  EXPECT_EQ(std::get<CrewPacket::StateValue>(std::get<CrewPacket::Relay>(a.body).packet->body).value,
            4.0);
  // Copy assignment in the other direction must also give an equal packet.
  a = b;
  EXPECT_EQ(a, b);
}

// ---- Handover wrapping --------------------------------------------------------------------------

TEST(PacketCodec, WrapHandoverMsgsAppendsInOrderAndEmptiesTheList) {
  // wrap_handover_msgs keeps the packet already in the vector and appends one Handover packet per
  // message, in the order of the messages.
  std::vector<CrewPacket> packets{CrewPacket::Intent{{Intent::RequestSnapshot{}}}};
  std::vector<HandoverMsg> msgs{{HandoverMsg::SetSeat{2, Seat::Observer}},
                                {HandoverMsg::Authority{0}}};
  wrap_handover_msgs(packets, std::move(msgs));
  EXPECT_TRUE(msgs.empty());  // NOLINT(bugprone-use-after-move): the contract leaves it empty
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1], CrewPacket(CrewPacket::Handover{{HandoverMsg::SetSeat{2, Seat::Observer}}}));
  EXPECT_EQ(packets[2], CrewPacket(CrewPacket::Handover{{HandoverMsg::Authority{0}}}));
}

}  // namespace
}  // namespace crewcore
