#include "crew/loopback_link.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <vector>

#include "core/channel.hpp"

namespace tre::crew {

namespace {

struct Message {
  std::vector<std::uint8_t> bytes;
  std::uint8_t channel = 0;
};

struct End {
  LinkEvents events = rt::UnboundedChannel<LinkEvent>::make();
  bool open = false;
  bool closed = false;
  LoopbackFaults faults;
  std::vector<Message> held;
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
      end.held.clear();
      end.events->send(LinkEvent::closed());
      end.events->close();
    }
  }

  void deliver_locked(int from, Message m) { ends[1 - from].events->send(LinkEvent::frame(std::move(m.bytes), m.channel)); }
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
    end.held.push_back(std::move(m));
  } else {
    pair_->deliver_locked(side_, std::move(m));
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
  std::vector<Message> held = std::move(end.held);
  end.held.clear();
  if (end.closed) return;
  if (end.faults.reorder_fast) {
    // Only the unordered channel may overtake itself; "reliable" keeps its order.
    std::vector<Message*> fast;
    for (auto& m : held) {
      if (m.channel == kFastChannel) fast.push_back(&m);
    }
    for (std::size_t i = 0; i < fast.size() / 2; ++i) std::swap(*fast[i], *fast[fast.size() - 1 - i]);
  }
  for (auto& m : held) pair_->deliver_locked(side_, std::move(m));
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
