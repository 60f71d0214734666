// docs/formats/link-frames.md: its frames are the code's bytes on the channel the page names, and
// the messages it calls ignored do not decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crew/frames.hpp"
#include "crew/peer_link.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

using crew::LinkFrame;
using crewcore::CrewPacket;

TEST(LinkFramesPage, ExamplesAreTheCodesBytesAndChannels) {
  const std::vector<LinkFrame> frames = {
      LinkFrame{LinkFrame::Ping{1000}},
      LinkFrame{LinkFrame::Pong{1000}},
      LinkFrame{LinkFrame::Packet{CrewPacket::Controls{1, 2, 1000, {{3, 0.25}}}}},
      LinkFrame{LinkFrame::Packet{CrewPacket::Relay(1, CrewPacket::Hello{"a", 1, crewcore::Seat::Copilot, {}})}},
  };
  const auto lines = example_lines(format_example("link-frames.md", "frames"));
  ASSERT_EQ(lines.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto bytes = example_bytes(lines[i]);
    const auto encoded = crew::encode_link_frame(frames[i]);
    EXPECT_EQ(encoded, bytes) << comment_of(lines[i]) << ": the code writes\n" << hex_text(encoded);
    auto decoded = crew::decode_link_frame(bytes);
    ASSERT_TRUE(decoded) << comment_of(lines[i]);
    EXPECT_EQ(crew::encode_link_frame(*decoded), bytes) << comment_of(lines[i]);

    std::uint8_t channel = crew::kReliableChannel;
    if (const auto* p = std::get_if<LinkFrame::Packet>(&decoded->body)) channel = crew::channel_of(p->packet);
    const std::string name = channel == crew::kFastChannel ? "fast" : "reliable";
    EXPECT_EQ(comment_of(lines[i]).substr(0, name.size() + 1), name + ":") << comment_of(lines[i]);
  }
}

TEST(LinkFramesPage, IgnoredMessagesDoNotDecode) {
  const auto lines = example_lines(format_example("link-frames.md", "ignored"));
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_FALSE(crew::decode_link_frame(example_bytes(line))) << line;
}

}  // namespace
}  // namespace tre::testing
