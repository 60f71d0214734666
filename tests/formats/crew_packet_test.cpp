// docs/formats/crew-packet.md: its examples decode to the packets they describe and those packets
// encode to exactly the page's bytes; its refused strings fail for the reason written beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crewcore/packet.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

using crewcore::CrewPacket;
using crewcore::PacketDecodeError;

const char* error_name(PacketDecodeError e) {
  switch (e) {
    case PacketDecodeError::UnexpectedEnd: return "UnexpectedEnd";
    case PacketDecodeError::BadVarint: return "BadVarint";
    case PacketDecodeError::BadBool: return "BadBool";
    case PacketDecodeError::BadUtf8: return "BadUtf8";
    case PacketDecodeError::BadVariant: return "BadVariant";
    case PacketDecodeError::TooDeep: return "TooDeep";
  }
  return "?";
}

TEST(CrewPacketPage, ExamplesAreTheCodesBytes) {
  const std::vector<CrewPacket> packets = {
      CrewPacket::StateValue{2, 300, 5, 1.0},
      CrewPacket::Controls{1, 2, 1000, {{3, 0.25}}},
      CrewPacket::Hello{"a", 1, crewcore::Seat::Copilot, {"L:X"}},
      CrewPacket::Relay(1, CrewPacket::Intent{crewcore::Intent{crewcore::Intent::Set{7, -0.5}}}),
  };
  const auto lines = example_lines(format_example("crew-packet.md", "packets"));
  ASSERT_EQ(lines.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto bytes = example_bytes(lines[i]);
    const auto encoded = crewcore::encode_packet(packets[i]);
    EXPECT_EQ(encoded, bytes) << comment_of(lines[i]) << ": the code writes\n" << hex_text(encoded);
    auto decoded = crewcore::decode_packet(bytes);
    ASSERT_TRUE(decoded) << comment_of(lines[i]) << ": " << error_name(decoded.error());
    EXPECT_TRUE(*decoded == packets[i]) << comment_of(lines[i]);
  }
}

TEST(CrewPacketPage, RefusedStringsFailForTheirReason) {
  const auto lines = example_lines(format_example("crew-packet.md", "refused"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    auto decoded = crewcore::decode_packet(example_bytes(line));
    ASSERT_FALSE(decoded) << line;
    EXPECT_EQ(error_name(decoded.error()), comment_of(line)) << line;
  }
}

}  // namespace
}  // namespace tre::testing
