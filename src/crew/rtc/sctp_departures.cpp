#include "crew/rtc/sctp_departures.hpp"

namespace tre::crew {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kDataHeader = 16;  // chunk header, TSN, stream, sequence, payload protocol
constexpr std::uint8_t kDataChunk = 0;
constexpr std::uint8_t kSackChunk = 3;
constexpr std::uint8_t kEndingFragment = 0x01;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Serial number order (TSNs wrap).
bool after(std::uint32_t a, std::uint32_t b) { return a != b && static_cast<std::int32_t>(a - b) > 0; }

// Calls `each(chunk, length)` for every chunk of an SCTP packet; a malformed chunk ends the walk,
// and nothing after it is read.
template <typename Each>
void for_each_chunk(std::span<const std::uint8_t> packet, Each each) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::uint8_t* chunk = packet.data() + at;
    const std::size_t length = be16(chunk + 2);
    if (length < 4 || at + length > packet.size()) return;
    each(chunk, length);
    at += (length + 3) & ~std::size_t{3};
  }
}

}  // namespace

void SctpDepartures::watch(std::size_t slot, std::uint16_t stream) {
  if (slot < kSlots) streams_[slot] = stream;
}

unsigned SctpDepartures::note_packet(std::span<const std::uint8_t> packet) {
  unsigned grew = 0;
  for_each_chunk(packet, [&](const std::uint8_t* chunk, std::size_t length) {
    if (chunk[0] == kDataChunk && length >= kDataHeader) {
      const std::uint32_t tsn = be32(chunk + 4);
      // A TSN at or below the highest seen is a retransmission of a chunk already counted.
      if (!any_tsn_ || after(tsn, highest_tsn_)) {
        any_tsn_ = true;
        highest_tsn_ = tsn;
        const std::uint16_t stream = be16(chunk + 8);
        for (std::size_t slot = 0; slot < kSlots; ++slot) {
          if (streams_[slot] != stream) continue;
          unacked_[slot].push_back(Sent{tsn, length - kDataHeader});
          in_flight_bytes_[slot] += length - kDataHeader;
          if ((chunk[1] & kEndingFragment) != 0) {
            ++left_[slot];
            grew |= 1U << slot;
          }
        }
      }
    }
  });
  return grew;
}

void SctpDepartures::forget_in_flight(std::size_t slot) {
  if (slot >= kSlots) return;
  unacked_[slot].clear();
  in_flight_bytes_[slot] = 0;
}

unsigned SctpDepartures::note_peer_packet(std::span<const std::uint8_t> packet) {
  unsigned fell = 0;
  for_each_chunk(packet, [&](const std::uint8_t* chunk, std::size_t length) {
    if (chunk[0] == kSackChunk && length >= 8) {
      const std::uint32_t cumulative = be32(chunk + 4);
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        auto& sent = unacked_[slot];
        while (!sent.empty() && !after(sent.front().tsn, cumulative)) {
          in_flight_bytes_[slot] -= sent.front().bytes;
          sent.pop_front();
          fell |= 1U << slot;
        }
      }
    }
  });
  return fell;
}

}  // namespace tre::crew
