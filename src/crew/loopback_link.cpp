#include "crew/loopback_link.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <vector>

#include "core/channel.hpp"
#include "crew/link_inbox.hpp"
#include "crew/send_buffer.hpp"

namespace tre::crew {

namespace {

struct Message {
  std::vector<std::uint8_t> bytes;
  std::uint8_t channel = 0;
};

// While `hold` is on, the peer takes nothing: the end holds its messages back within the same
// bounds as a WebRTC link (send_buffer.hpp).
struct End {
  LinkEvents events = LinkInbox::make();
  bool open = false;
  bool closed = false;
  LoopbackFaults faults;
  std::array<SendBuffer, 2> held{SendBuffer(SendBuffer::WhenFull::DropOldest, kFastHeldLimit),
                                 SendBuffer(SendBuffer::WhenFull::Refuse, kReliableHeldLimit)};
  std::uint64_t next_seq = 0;
  PeerLinkKind kind = PeerLinkKind::Unknown;
  std::size_t sent = 0;
};

}  // namespace

struct LoopbackLink::Pair {
  std::mutex mutex;
  std::array<End, 2> ends;
  std::mt19937_64 rng;

  explicit Pair(std::uint64_t seed) : rng(seed) {}

  // Both ends go down together; each reports Closed once and then ends its stream.
  void close_locked() {
    for (auto& end : ends) {
      if (end.closed) continue;
      end.closed = true;
      for (auto& h : end.held) h.clear();
      end.events->send(LinkEvent::closed());
      end.events->close();
    }
  }

  // A receiver that has fallen too far behind on "reliable" loses the link, as a WebRTC one does.
  bool deliver_locked(int from, Message m) {
    if (ends[1 - from].events->send(LinkEvent::frame(std::move(m.bytes), m.channel)) == LinkInbox::Pushed::Overflow) {
      close_locked();
      return false;
    }
    return true;
  }
};

LoopbackEnds make_loopback_link(std::uint64_t seed) {
  auto pair = std::make_shared<LoopbackLink::Pair>(seed);
  LoopbackEnds out;
  out.first = std::make_shared<LoopbackLink>(pair, 0);
  out.second = std::make_shared<LoopbackLink>(pair, 1);
  out.first_events = pair->ends[0].events;
  out.second_events = pair->ends[1].events;
  return out;
}

bool LoopbackLink::send(std::uint8_t channel, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(pair_->mutex);
  End& end = pair_->ends[side_];
  if (end.closed || !end.open || channel > kReliableChannel) return false;
  ++end.sent;
  Message m{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), channel};
  if (channel == kFastChannel && end.faults.drop_fast > 0 &&
      std::uniform_real_distribution<double>(0, 1)(pair_->rng) < end.faults.drop_fast) {
    return true;  // accepted, then lost on the way, as on an unreliable channel
  }
  if (end.faults.hold) {
    auto pushed = end.held[channel].push(std::move(m.bytes), end.next_seq++);
    if (pushed == SendBuffer::Pushed::Full) {
      if (channel == kReliableChannel) pair_->close_locked();  // as a WebRTC link does
      return false;
    }
  } else {
    return pair_->deliver_locked(side_, std::move(m));
  }
  return true;
}

PeerLinkKind LoopbackLink::state() const {
  std::lock_guard lock(pair_->mutex);
  return pair_->ends[side_].kind;
}

void LoopbackLink::close() {
  std::lock_guard lock(pair_->mutex);
  pair_->close_locked();
}

void LoopbackLink::open() {
  std::lock_guard lock(pair_->mutex);
  End& end = pair_->ends[side_];
  if (end.open || end.closed) return;
  end.open = true;
  end.events->send(LinkEvent::open());
}

void LoopbackLink::set_faults(const LoopbackFaults& faults) {
  std::lock_guard lock(pair_->mutex);
  pair_->ends[side_].faults = faults;
}

void LoopbackLink::release() {
  std::lock_guard lock(pair_->mutex);
  End& end = pair_->ends[side_];
  end.faults.hold = false;
  // Both channels' held messages, back in the order they were sent.
  std::vector<std::pair<std::uint64_t, Message>> held;
  for (std::uint8_t ch = 0; ch < 2; ++ch) {
    while (auto e = end.held[ch].pop()) held.push_back({e->seq, Message{std::move(e->bytes), ch}});
  }
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (end.closed) return;
  if (end.faults.reorder_fast) {
    // Only the unordered channel may overtake itself; "reliable" keeps its order.
    std::vector<Message*> fast;
    for (auto& [seq, m] : held) {
      if (m.channel == kFastChannel) fast.push_back(&m);
    }
    for (std::size_t i = 0; i < fast.size() / 2; ++i) std::swap(*fast[i], *fast[fast.size() - 1 - i]);
  }
  for (auto& [seq, m] : held) {
    if (!pair_->deliver_locked(side_, std::move(m))) break;
  }
}

HeldCounts LoopbackLink::held(std::uint8_t channel) const {
  std::lock_guard lock(pair_->mutex);
  const SendBuffer& b = pair_->ends[side_].held[channel > 1 ? 1 : channel];
  return HeldCounts{b.bytes(), b.frames(), b.dropped(), 0};
}

void LoopbackLink::set_kind(PeerLinkKind kind) {
  std::lock_guard lock(pair_->mutex);
  pair_->ends[side_].kind = kind;
}

std::size_t LoopbackLink::sent() const {
  std::lock_guard lock(pair_->mutex);
  return pair_->ends[side_].sent;
}

}  // namespace tre::crew
