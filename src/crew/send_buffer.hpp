#pragma once
// What a peer link holds back for one data channel while the other station takes its messages
// more slowly than this one sends them: bounded in bytes, so that a slow or stalled peer can never
// make this station's memory grow. "fast" carries poses and controls that the next one supersedes:
// when it is full the oldest message goes. "reliable" must deliver every message: when it is full
// the link is past saving and the caller closes it (the station that lost it reconnects).
//
// Not thread-safe: the link guards it with its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/interval.hpp"

namespace tre::crew {

// What a link may hold back per channel, beyond what the WebRTC stack itself has taken. A healthy
// link on a slow path holds a few kilobytes; these are reached only by a peer that has stopped
// taking for seconds.
inline constexpr std::size_t kFastHeldLimit = 64 * 1024;
inline constexpr std::size_t kReliableHeldLimit = 1024 * 1024;
// What the link lets the stack hold per channel (its buffered amount) before it holds messages
// back itself, and where it starts handing them over again.
inline constexpr std::size_t kStackBufferedHigh = 256 * 1024;
inline constexpr std::size_t kStackBufferedLow = 64 * 1024;
// How many "fast" messages a link lets wait in the SCTP stack's own send buffer, and how long one
// it holds back may wait for room there or on the path while newer ones follow it.
inline constexpr std::uint64_t kFastInStack = 1;
// How many payload bytes of "fast" may be on the path unacknowledged: 15 poses, room for the
// runtime's 40 a second at a round trip of up to 375 ms.
inline constexpr std::size_t kFastWindow = 3000;
inline constexpr std::chrono::milliseconds kFastHeldFor{100};
// How long none of those may leave before the link takes its count of them to be wrong.
inline constexpr std::chrono::seconds kFastStuckAfter{5};

class SendBuffer {
 public:
  enum class WhenFull { DropOldest, Refuse };
  enum class Pushed { Queued, QueuedDroppingOldest, Full };

  struct Entry {
    std::vector<std::uint8_t> bytes;
    std::uint64_t seq = 0;  // the caller's order across several buffers
    rt::SteadyTime queued_at{};
  };

  SendBuffer(WhenFull when_full, std::size_t limit) : when_full_(when_full), limit_(limit) {}

  // DropOldest: the oldest messages go until `bytes` fits (a message larger than the whole bound
  // is itself dropped: Full). Refuse: Full when `bytes` does not fit, and nothing changes.
  Pushed push(std::vector<std::uint8_t> bytes, std::uint64_t seq = 0, rt::SteadyTime queued_at = {});
  // Drops (as DropOldest does) the messages queued before `cutoff` that have a newer one behind
  // them: the newest always stays. Returns how many went.
  std::size_t drop_superseded(rt::SteadyTime cutoff);
  std::optional<Entry> pop();
  const Entry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  void clear();

  std::size_t bytes() const { return bytes_; }
  std::size_t frames() const { return entries_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  std::size_t limit() const { return limit_; }

 private:
  WhenFull when_full_;
  std::size_t limit_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// What one channel of a link holds back, for tests and the status of a slow peer.
struct HeldCounts {
  std::size_t bytes = 0;       // held back by the link
  std::size_t frames = 0;
  std::uint64_t dropped = 0;   // "fast" messages dropped so far to stay within the bound
  std::size_t stack_bytes = 0; // what the WebRTC stack holds (its buffered amount)
};

}  // namespace tre::crew
