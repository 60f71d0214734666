#pragma once
// What has left a link's SCTP stack, read from the packets the stack hands on to DTLS.
//
// webrtcbin counts a message as sent (its buffered amount falls) as soon as the SCTP stack has
// taken it. The stack then holds it in its association's send buffer, which congestion control
// drains at what the path carries: on a path narrower than the poses, that buffer grows to
// minutes of poses while the buffered amount stays near zero. The last chunk of each message that
// passes on its way to the wire tells the link the message has left; a message counts once, its
// retransmissions not at all. The peer's acknowledgements (the cumulative TSN of its SACKs, which
// also passes what this end gave up on) tell it what is no longer on the path.
//
// Not thread-safe: the link guards it with its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace tre::crew {

class SctpDepartures {
 public:
  // The SCTP stream of one of the link's channels (its data channel id); until then the channel's
  // messages are not counted.
  void watch(std::size_t slot, std::uint16_t stream);
  // Notes one SCTP packet (common header and chunks) on its way out. Returns a bit per slot whose
  // count grew.
  unsigned note_packet(std::span<const std::uint8_t> packet);
  // Notes one SCTP packet from the peer: what its acknowledgements cover (received, or given up by
  // this end) is no longer in flight. Returns a bit per slot whose bytes in flight fell.
  unsigned note_peer_packet(std::span<const std::uint8_t> packet);
  std::uint64_t left(std::size_t slot) const { return left_[slot]; }
  // The payload bytes of a slot's messages that have left and the peer has not acknowledged.
  std::size_t in_flight(std::size_t slot) const { return in_flight_bytes_[slot]; }
  // Counts none of a slot's messages as in flight any more (a count that has gone wrong).
  void forget_in_flight(std::size_t slot);

 private:
  struct Sent {
    std::uint32_t tsn;
    std::size_t bytes;
  };
  static constexpr std::size_t kSlots = 2;
  std::array<int, kSlots> streams_{-1, -1};
  std::array<std::uint64_t, kSlots> left_{};
  std::array<std::deque<Sent>, kSlots> unacked_;
  std::array<std::size_t, kSlots> in_flight_bytes_{};
  bool any_tsn_ = false;
  std::uint32_t highest_tsn_ = 0;
};

// Whether a channel's pump may hand the stack another message: at most `limit` of its messages
// wait in the stack's send buffer, so that what it sends is what was newest when the path had room.
inline bool stack_has_room(std::uint64_t handed, std::uint64_t left, std::uint64_t limit) {
  return handed <= left || handed - left < limit;
}

// Whether the path has room for another: while `window` bytes are unacknowledged, the next waits,
// so that the channel does not fill the path's queues with poses that will be stale on arrival.
inline bool path_has_room(std::size_t in_flight, std::size_t window) { return in_flight < window; }

}  // namespace tre::crew
