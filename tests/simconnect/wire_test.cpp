// The bytes our client puts on the wire and how it cuts the server's bytes into messages.

#include "simconnect/wire.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "simconnect/config.hpp"
#include "simconnect/endpoint.hpp"

namespace tre::simconnect {
namespace {

using wire::Bytes;
using wire::read_u32;

// Builds a record whose header claims `size` and kind `id` but which is really `actual` bytes
// long, zero-filled after the header; the words are copied in host order, so a short `actual` such
// as 6 keeps only the size word and half of the next.
Bytes sized_record(std::uint32_t size, std::uint32_t id, std::size_t actual) {
  Bytes out(actual, 0);
  const std::uint32_t words[3] = {size, 4, id};
  // The min keeps the copy inside the buffer when `actual` is under the 12 header bytes.
  std::memcpy(out.data(), words, std::min<std::size_t>(actual, sizeof words));
  return out;
}

TEST(SimConnectWire, OpenPacketIsTheFsxSp2Handshake) {
  const Bytes p = wire::open_packet("Trelon ACARS", 1);
  // Layout by offset: 16-byte header, name at 16 to 271, a word at 272, a zero byte at 276, "XSF"
  // at 277 to 279, then four words at 280, 284, 288 and 292, ending at 296.
  ASSERT_EQ(p.size(), 296u);  // header, 256-byte name, a word, a zero byte, "XSF", four version words
  EXPECT_EQ(read_u32(p, 0), 296u);
  EXPECT_EQ(read_u32(p, 4), 4u);
  EXPECT_EQ(read_u32(p, 8), 0xF0000001u);
  EXPECT_EQ(read_u32(p, 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 16)), "Trelon ACARS");
  EXPECT_EQ(read_u32(p, 272), 0u);
  EXPECT_EQ(p[276], 0);
  EXPECT_EQ(std::string(p.begin() + 277, p.begin() + 280), "XSF");
  EXPECT_EQ(read_u32(p, 280), 10u);
  EXPECT_EQ(read_u32(p, 284), 0u);
  EXPECT_EQ(read_u32(p, 288), 61259u);
  EXPECT_EQ(read_u32(p, 292), 0u);
}

TEST(SimConnectWire, RequestFieldsFollowTheHeaderInArgumentOrder) {
  wire::PacketWriter w(wire::Packet::AddToDataDefinition);
  w.u32(1).text("PLANE LATITUDE").text(nullptr).u32(4).f32(0.5f).u32(0xFFFFFFFFu);
  const Bytes p = w.finish(7);
  // 544 bytes: the 16-byte header, the first u32, two 256-byte text fields and three 4-byte words,
  // so the fields sit at 16, 20, 276, 532, 536 and 540.
  ASSERT_EQ(p.size(), 16u + 4 + 256 + 256 + 12);
  EXPECT_EQ(read_u32(p, 8), 0xF000000Cu);
  EXPECT_EQ(read_u32(p, 12), 7u);
  EXPECT_EQ(read_u32(p, 16), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 20)), "PLANE LATITUDE");
  EXPECT_EQ(p[276], 0);  // no unit: an empty field
  EXPECT_EQ(read_u32(p, 532), 4u);
  // 0x3F000000 is the IEEE 754 single-precision pattern of 0.5, so f32 writes the float's bits
  // unchanged.
  EXPECT_EQ(read_u32(p, 536), 0x3F000000u);
  EXPECT_EQ(read_u32(p, 540), 0xFFFFFFFFu);
}

TEST(SimConnectWire, NamesAreCutToTheirFieldWithATerminator) {
  const std::string longer(300, 'A');
  wire::PacketWriter w(wire::Packet::MapClientDataNameToID);
  // A 300-character name is cut to 255 characters plus a zero byte in its 256-byte field, and the
  // next u32 still lands at 16 + 256 = 272.
  const Bytes p = w.text(longer.c_str()).u32(2).finish(1);
  ASSERT_EQ(p.size(), 16u + 256 + 4);
  EXPECT_EQ(p[16 + 254], 'A');
  EXPECT_EQ(p[16 + 255], 0);
  EXPECT_EQ(read_u32(p, 272), 2u);
}

// Each case is fed whole to a fresh Receiver: Incomplete means fewer bytes than the header or the
// claimed size, Malformed means a size below 12, zero, too large, or too small for the fields of a
// known kind, while an unknown kind 99 still counts as a message.
TEST(SimConnectWire, ReceiverCutsWholeMessagesAndRefusesWhatIsNone) {
  struct Case {
    const char* what;
    Bytes bytes;
    wire::Receiver::Next expected;
  };
  const Case cases[] = {
      {"a quit", sized_record(12, 3, 12), wire::Receiver::Next::Message},
      {"an unknown kind is passed on", sized_record(16, 99, 16), wire::Receiver::Next::Message},
      {"half a header", sized_record(12, 3, 6), wire::Receiver::Next::Incomplete},
      {"a data record cut short", sized_record(720, 8, 300), wire::Receiver::Next::Incomplete},
      {"a size below the header", sized_record(8, 3, 12), wire::Receiver::Next::Malformed},
      {"a size of zero", sized_record(0, 0, 12), wire::Receiver::Next::Malformed},
      {"a size beyond any message", sized_record(0x7FFFFFFF, 8, 12), wire::Receiver::Next::Malformed},
      {"an event without its fields", sized_record(12, 4, 12), wire::Receiver::Next::Malformed},
      {"object data without its header", sized_record(36, 8, 36), wire::Receiver::Next::Malformed},
      {"client data without its header", sized_record(20, 16, 20), wire::Receiver::Next::Malformed},
      {"an exception without its fields", sized_record(16, 1, 16), wire::Receiver::Next::Malformed},
      {"an open without its versions", sized_record(100, 2, 100), wire::Receiver::Next::Malformed},
  };
  for (const auto& c : cases) {
    wire::Receiver r;
    // Bytes reach the receiver in two steps: room() gives a writable span, and received() then
    // commits how many bytes were written into it.
    auto room = r.room(c.bytes.size());
    std::memcpy(room.data(), c.bytes.data(), c.bytes.size());
    r.received(c.bytes.size());
    Bytes out;
    EXPECT_EQ(r.next(out), c.expected) << c.what;
    if (c.expected == wire::Receiver::Next::Message) {
      // A whole message is handed out byte for byte as it arrived, header included.
      EXPECT_EQ(out, c.bytes) << c.what;
    }
  }
}

TEST(SimConnectWire, ReceiverKeepsWhatFollowsAMessage) {
  Bytes both = sized_record(24, 4, 24);
  const Bytes second = sized_record(12, 3, 12);
  // Only the first 5 bytes of the 12-byte quit follow the 24-byte event, so after the event is cut
  // the remainder must be kept back rather than dropped or refused.
  both.insert(both.end(), second.begin(), second.begin() + 5);
  wire::Receiver r;
  auto room = r.room(both.size());
  std::memcpy(room.data(), both.data(), both.size());
  r.received(both.size());
  Bytes out;
  ASSERT_EQ(r.next(out), wire::Receiver::Next::Message);
  EXPECT_EQ(out.size(), 24u);
  EXPECT_EQ(r.next(out), wire::Receiver::Next::Incomplete);
  // The last 7 bytes complete the quit (5 + 7 = 12), and next() then returns it joined with the
  // bytes held from before.
  room = r.room(7);
  std::memcpy(room.data(), second.data() + 5, 7);
  r.received(7);
  ASSERT_EQ(r.next(out), wire::Receiver::Next::Message);
  EXPECT_EQ(out, second);
}

TEST(SimConnectConfig, SectionsOfTheSdkForm) {
  const std::string text =
      "; Example\n[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=500\n\n"
      "[SimConnect.1]\r\nProtocol=Ipv6\r\nPort=501\r\nAddress=::1\r\n"
      "[SimConnect.2]\nProtocol=Pipe\nPort=Custom/SimConnect\n"
      "[SimConnect.3]\nProtocol=Auto\nAddress=\nPort=\n"
      "[SimConnect.4]\nPort=http\n";
  // Plain [SimConnect] is index 0, CRLF lines parse like LF lines, and a section's keys may come
  // in any order.
  EXPECT_EQ(parse_client_config(text, 0), (Endpoint{false, "127.0.0.1", 500}));
  EXPECT_EQ(parse_client_config(text, 1), (Endpoint{true, "::1", 501}));
  // Named pipes stay inside Windows.
  EXPECT_EQ(parse_client_config(text, 2), std::nullopt);
  // Empty Address and Port keep the defaults, while Protocol=Pipe, a non-numeric Port and an
  // absent section 9 all give no endpoint.
  EXPECT_EQ(parse_client_config(text, 3), default_endpoint());
  EXPECT_EQ(parse_client_config(text, 4), std::nullopt);
  EXPECT_EQ(parse_client_config(text, 9), std::nullopt);
  // [SimConnect.0] also counts as index 0, and a section without Address takes kDefaultAddress.
  EXPECT_EQ(parse_client_config("[SimConnect.0]\nPort=600\n", 0), (Endpoint{false, kDefaultAddress, 600}));
  EXPECT_EQ(default_endpoint(), (Endpoint{false, "127.0.0.1", kDefaultPort}));
}

TEST(SimConnectConfig, LooksBesideTheLibraryThenInTheConfigFolder) {
  // Stands in for an environment lookup: a name missing from the map reads as unset.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  };
  const std::string id = TRELON_APP_ID;
  using P = std::filesystem::path;
  // The library's own directory comes first, then the app folder under XDG_CONFIG_HOME.
  EXPECT_EQ(config_files(P("/opt/t"), env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})),
            (std::vector<P>{"/opt/t/SimConnect.cfg", "/c/" + id + "/SimConnect.cfg"}));
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME/.config, and a relative HOME with
  // nothing else leaves no candidates at all.
  EXPECT_EQ(config_files(std::nullopt, env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
            (std::vector<P>{"/h/.config/" + id + "/SimConnect.cfg"}));
  EXPECT_TRUE(config_files(std::nullopt, env({{"HOME", "h"}})).empty());
}

TEST(SimConnectConfig, FirstUsableFileDecides) {
  // The process id in the directory name keeps concurrent runs from sharing files.
  const auto root = std::filesystem::temp_directory_path() / ("trelon-sc-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(root / "a" / "SimConnect.cfg", "[SimConnect]\nProtocol=Pipe\n");
  write(root / "b" / "SimConnect.cfg", "[SimConnect]\nPort=5000\n");
  const std::vector<std::filesystem::path> files = {root / "none" / "SimConnect.cfg", root / "a" / "SimConnect.cfg",
                                                    root / "b" / "SimConnect.cfg"};
  // The missing file and the Pipe-only file are both skipped, so the third file decides with port
  // 5000.
  EXPECT_EQ(find_endpoint(files, 0).port, 5000);
  // No file has section 1, so the search ends on default_endpoint().
  EXPECT_EQ(find_endpoint(files, 1), default_endpoint());
  std::filesystem::remove_all(root);
}

TEST(SimConnectConfig, OnlyASmallRegularFileIsReadAndAByteOrderMarkIsNoReason) {
  const auto root = std::filesystem::temp_directory_path() / ("trelon-sc-cfg2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  // A FIFO nobody writes to would hold a blocking open for ever; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((root / "fifo.cfg").c_str(), 0600), 0);
  // 70000 bytes of comment filler make the file too big to be read, although its first section is
  // valid.
  write(root / "big.cfg", "[SimConnect]\nPort=5001\n" + std::string(70000, ';'));
  write(root / "bom.cfg", "\xEF\xBB\xBF[SimConnect]\r\nPort=5002\r\n");
  EXPECT_EQ(read_config_file(root / "fifo.cfg"), std::nullopt);
  EXPECT_EQ(read_config_file("/dev/zero"), std::nullopt);
  EXPECT_EQ(read_config_file(root / "big.cfg"), std::nullopt);
  // Every refused file is skipped in turn, and the byte order mark does not stop the fourth file
  // from giving port 5002.
  EXPECT_EQ(find_endpoint({root / "fifo.cfg", "/dev/zero", root / "big.cfg", root / "bom.cfg"}, 0).port, 5002);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tre::simconnect
