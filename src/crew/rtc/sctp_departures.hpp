#pragma once
// What has left a link's SCTP stack, read from the packets the stack hands on to DTLS.
//
// webrtcbin counts a message as sent (its buffered amount falls) as soon as the SCTP stack has
// taken it. The stack then holds it in its association's send buffer, which congestion control
// drains at what the path carries: on a path narrower than the poses, that buffer grows to
// minutes of poses while the buffered amount stays near zero. The last chunk of each message that
// passes on its way to the wire tells the link the message has left; a message counts once, its
// retransmissions not at all.
//
// Not thread-safe: the link guards it with its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tre::crew {

class SctpDepartures {
 public:
  // The SCTP stream of one of the link's channels (its data channel id); until then the channel's
  // messages are not counted.
  void watch(std::size_t slot, std::uint16_t stream);
  // Notes one SCTP packet (common header and chunks). Returns a bit per slot whose count grew.
  unsigned note_packet(std::span<const std::uint8_t> packet);
  std::uint64_t left(std::size_t slot) const { return left_[slot]; }

 private:
  static constexpr std::size_t kSlots = 2;
  std::array<int, kSlots> streams_{-1, -1};
  std::array<std::uint64_t, kSlots> left_{};
  bool any_tsn_ = false;
  std::uint32_t highest_tsn_ = 0;
};

// Whether a channel's pump may hand the stack another message: at most `limit` of its messages
// wait in the stack's send buffer, so that what it sends is what was newest when the path had room.
inline bool stack_has_room(std::uint64_t handed, std::uint64_t left, std::uint64_t limit) {
  return handed <= left || handed - left < limit;
}

}  // namespace tre::crew
