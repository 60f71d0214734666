#pragma once
// What one peer link holds for the crew runtime: the link's events (Open, received frames, Closed)
// in the order they came, until the runtime takes them. Bounded in bytes per data channel, so that
// a member that floods, or a runtime that falls behind, can never make this station's memory grow:
// "fast" carries poses and controls that the next one supersedes, and when its bound is reached
// its oldest frame goes; "reliable" must deliver every frame, and a frame past its bound is
// refused, upon which the link closes (the station that lost it links again), as sending does.
// A held frame counts its payload and kHeldFrameCost, so that a flood of tiny or empty frames
// reaches the bound as surely as one of large frames.
//
// Sending is a plain call from any thread (the link's callbacks); the runtime takes events without
// waiting and is rung on its doorbell at every event. Heavy header: it pulls in the task runtime.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/channel.hpp"
#include "crew/peer_link.hpp"

namespace tre::crew {

// What a link holds for the runtime per channel. The runtime takes a frame in microseconds; these
// are reached only when it has fallen behind by seconds of a flooding member's traffic.
inline constexpr std::size_t kFastReceiveLimit = 64 * 1024;
inline constexpr std::size_t kReliableReceiveLimit = 1024 * 1024;
// What holding one frame costs beyond its payload: its event in the inbox and the payload's own
// allocation come to 41 to 75 bytes (glibc, x86-64), whatever the payload's size.
inline constexpr std::size_t kHeldFrameCost = 80;

class LinkInbox {
 public:
  static std::shared_ptr<LinkInbox> make(std::size_t fast_limit = kFastReceiveLimit,
                                         std::size_t reliable_limit = kReliableReceiveLimit);

  enum class Pushed { Queued, QueuedDroppingOldest, Overflow, Closed };
  // Open and Closed always fit. A "fast" frame makes room by dropping the oldest "fast" frames
  // (one larger than the whole bound is itself dropped); a "reliable" frame that does not fit is
  // refused with Overflow, and the link must close. "reliable" has a gap from then on: every later
  // frame is refused too, with Closed, so that Overflow comes once per inbox.
  Pushed send(LinkEvent event);

  // The next event; none once the inbox is closed and drained.
  rt::Task<std::optional<LinkEvent>> receive();
  std::optional<LinkEvent> try_receive();
  // No event is taken in from now on; what is held can still be taken.
  void close();
  bool closed() const;
  std::size_t size() const;
  // Rung at every event taken in and when the inbox closes (the runtime's wake-up).
  void set_doorbell(rt::WakeSignal bell);

  struct Held {
    std::size_t bytes[2] = {0, 0};  // per channel: the frames' payloads and kHeldFrameCost each
    std::uint64_t dropped = 0;      // "fast" frames dropped to stay within the bound
  };
  Held held() const;

 private:
  LinkInbox(std::size_t fast_limit, std::size_t reliable_limit) : limits_{fast_limit, reliable_limit} {}
  void ring(std::optional<rt::WakeSignal> bell, std::shared_ptr<rt::detail::Resumer> waiter);

  mutable std::mutex mutex_;
  std::size_t limits_[2];
  std::deque<LinkEvent> events_;
  Held held_;
  bool closed_ = false;
  bool overflowed_ = false;  // a "reliable" frame was refused
  std::optional<rt::WakeSignal> doorbell_;
  rt::detail::WaiterList waiters_;
};

}  // namespace tre::crew
