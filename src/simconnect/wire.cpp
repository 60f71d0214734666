#include "simconnect/wire.hpp"

#include <algorithm>
#include <cstring>

namespace tre::simconnect::wire {
namespace {

// The FSX SP2 SDK's version, which its clients send in Open: 10.0, build 61259.0.
constexpr std::uint32_t kSdkMajor = 10;
constexpr std::uint32_t kSdkMinor = 0;
constexpr std::uint32_t kSdkBuildMajor = 61259;
constexpr std::uint32_t kSdkBuildMinor = 0;

void put_u32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

PacketWriter::PacketWriter(Packet type) : out_(kHeaderBytes, 0) {
  put_u32(out_, 4, kProtocol);
  put_u32(out_, 8, kPacketTypeBase | static_cast<std::uint32_t>(type));
}

PacketWriter& PacketWriter::u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

PacketWriter& PacketWriter::f32(float value) {
  std::uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  return u32(bits);
}

PacketWriter& PacketWriter::u8(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}

PacketWriter& PacketWriter::text(const char* text, std::size_t size) {
  const std::size_t at = out_.size();
  out_.resize(at + size, 0);
  if (text && size > 0) {
    const std::size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(out_.data() + at, text, length);
  }
  return *this;
}

PacketWriter& PacketWriter::bytes(std::span<const std::uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

Bytes PacketWriter::finish(std::uint32_t sequence) {
  put_u32(out_, 0, static_cast<std::uint32_t>(out_.size()));
  put_u32(out_, 12, sequence);
  return std::move(out_);
}

Bytes open_packet(const char* name, std::uint32_t sequence) {
  PacketWriter w(Packet::Open);
  w.text(name).u32(0).u8(0);
  // The simulator family tag of FSX-era clients, three bytes without a terminator.
  w.u8('X').u8('S').u8('F');
  w.u32(kSdkMajor).u32(kSdkMinor).u32(kSdkBuildMajor).u32(kSdkBuildMinor);
  return w.finish(sequence);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool read_header(std::span<const std::uint8_t> bytes, PacketHeader& out) {
  if (bytes.size() < kHeaderBytes) return false;
  const std::uint32_t type = read_u32(bytes, 8);
  if ((type & 0xF0000000u) != kPacketTypeBase) return false;
  out = PacketHeader{read_u32(bytes, 0), read_u32(bytes, 4), type & 0x0FFFFFFFu, read_u32(bytes, 12)};
  return out.size >= kHeaderBytes;
}

std::uint32_t minimum_size(std::uint32_t id) {
  switch (id) {
    case 1: return 24;    // EXCEPTION: dwException, dwSendID, dwIndex
    case 2: return 308;   // OPEN: application name, eight version words, two reserved
    case 4: return 24;    // EVENT: uGroupID, uEventID, dwData
    case 8:               // SIMOBJECT_DATA
    case 9:               // SIMOBJECT_DATA_BYTYPE
    case 16: return 40;   // CLIENT_DATA: seven words before the data
    default: return static_cast<std::uint32_t>(kRecvHeaderBytes);
  }
}

std::span<std::uint8_t> Receiver::room(std::size_t want) {
  if (begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (data_.size() < end_ + want) data_.resize(end_ + want);
  return {data_.data() + end_, want};
}

void Receiver::received(std::size_t count) { end_ = std::min(end_ + count, data_.size()); }

bool Receiver::has_message() const {
  const std::size_t have = end_ - begin_;
  if (have < kRecvHeaderBytes) return false;
  const std::uint32_t size = read_u32(std::span<const std::uint8_t>(data_.data() + begin_, have), 0);
  // A size no message can have counts as "whole": next() reports it at once.
  return size < kRecvHeaderBytes || size > kMaxMessageBytes || size <= have;
}

Receiver::Next Receiver::next(Bytes& out) {
  const std::size_t have = end_ - begin_;
  if (have < 4) return Next::Incomplete;
  const std::span<const std::uint8_t> view(data_.data() + begin_, have);
  const std::uint32_t size = read_u32(view, 0);
  if (size < kRecvHeaderBytes || size > kMaxMessageBytes) return Next::Malformed;
  if (have < kRecvHeaderBytes || have < size) return Next::Incomplete;
  if (size < minimum_size(read_u32(view, 8))) return Next::Malformed;
  out.assign(view.begin(), view.begin() + size);
  begin_ += size;
  if (begin_ == end_) begin_ = end_ = 0;
  return Next::Message;
}

std::span<const std::uint8_t> Receiver::peek() const {
  const std::size_t have = end_ - begin_;
  if (have < kRecvHeaderBytes) return {};
  const std::span<const std::uint8_t> view(data_.data() + begin_, have);
  const std::uint32_t size = read_u32(view, 0);
  if (size < kRecvHeaderBytes || size > have || size < minimum_size(read_u32(view, 8))) return {};
  return view.first(size);
}

}  // namespace tre::simconnect::wire
