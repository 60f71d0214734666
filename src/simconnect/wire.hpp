#pragma once
// SimConnect's network protocol as our client speaks it: the framed little-endian request packets
// and the framing of the server's messages. Every layout is described, with where it comes from, in
// docs/formats/simconnect-wire.md; nothing here touches a socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tre::simconnect::wire {

using Bytes = std::vector<std::uint8_t>;

// Protocol 4 is FSX SP2's: both simulators still accept its clients, and every call we make exists
// in it with the layouts our callers read.
inline constexpr std::uint32_t kProtocol = 4;
inline constexpr std::uint32_t kPacketTypeBase = 0xF0000000u;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kNameBytes = 256;  // every name travels in a zero-padded 256-byte field

// Packet types, the low bits of the header's type word.
enum class Packet : std::uint32_t {
  Open = 0x01,
  AddToDataDefinition = 0x0C,
  RequestDataOnSimObject = 0x0E,
  SubscribeToSystemEvent = 0x17,
  MapClientDataNameToID = 0x37,
  CreateClientData = 0x38,
  AddToClientDataDefinition = 0x39,
  RequestClientData = 0x3B,
  SetClientData = 0x3C,
};

// The largest client-data area SimConnect creates, and so the most SetClientData sends at once.
inline constexpr std::uint32_t kClientDataMaxSize = 8192;

// One request packet, built field by field; `finish` writes its size and sequence number.
class PacketWriter {
 public:
  explicit PacketWriter(Packet type);
  PacketWriter& u32(std::uint32_t value);
  PacketWriter& f32(float value);
  PacketWriter& u8(std::uint8_t value);
  // `text` cut to size - 1 bytes and zero-padded to `size` (a null text is an empty one).
  PacketWriter& text(const char* text, std::size_t size = kNameBytes);
  PacketWriter& bytes(std::span<const std::uint8_t> data);
  Bytes finish(std::uint32_t sequence);

 private:
  Bytes out_;
};

// The Open packet: the client's name and the version of the SDK whose protocol we speak.
Bytes open_packet(const char* name, std::uint32_t sequence);

// Reading the header of a packet (the stand-in server's side, and our tests').
struct PacketHeader {
  std::uint32_t size = 0;
  std::uint32_t protocol = 0;
  std::uint32_t type = 0;  // without kPacketTypeBase
  std::uint32_t sequence = 0;
};
bool read_header(std::span<const std::uint8_t> bytes, PacketHeader& out);

// Server messages are SIMCONNECT_RECV records: dwSize (the whole message), dwVersion, dwID.
inline constexpr std::size_t kRecvHeaderBytes = 12;
// Anything larger is no message of ours: the largest we ask for is an 8192-byte client-data area.
inline constexpr std::uint32_t kMaxMessageBytes = 1u << 18;
// The smallest whole record of each message kind we hand to callers; shorter ones are malformed.
std::uint32_t minimum_size(std::uint32_t id);

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at);

// The bytes received so far on one connection, cut into whole messages. Holds at most one message
// and the one read that completed it, so a flood of data cannot make it grow.
class Receiver {
 public:
  enum class Next { Message, Incomplete, Malformed };
  // Room for the next read: the caller receives into it and reports how much arrived.
  std::span<std::uint8_t> room(std::size_t want);
  void received(std::size_t count);
  // Whether a whole message is buffered (so the caller need not read more).
  bool has_message() const;
  // The next whole message, copied into `out`.
  Next next(Bytes& out);
  // The next whole message left in place; empty when none is whole (or it is malformed).
  std::span<const std::uint8_t> peek() const;
  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return data_.capacity(); }

 private:
  Bytes data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tre::simconnect::wire
