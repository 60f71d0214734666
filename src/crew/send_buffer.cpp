#include "crew/send_buffer.hpp"

#include <utility>

namespace tre::crew {

SendBuffer::Pushed SendBuffer::push(std::vector<std::uint8_t> bytes, std::uint64_t seq, rt::SteadyTime queued_at) {
  const std::size_t size = bytes.size();
  if (size > limit_) {
    if (when_full_ == WhenFull::DropOldest) ++dropped_;
    return Pushed::Full;
  }
  bool dropped_some = false;
  if (bytes_ + size > limit_) {
    if (when_full_ == WhenFull::Refuse) return Pushed::Full;
    while (bytes_ + size > limit_) {
      bytes_ -= entries_.front().bytes.size();
      entries_.pop_front();
      ++dropped_;
      dropped_some = true;
    }
  }
  bytes_ += size;
  entries_.push_back(Entry{std::move(bytes), seq, queued_at});
  return dropped_some ? Pushed::QueuedDroppingOldest : Pushed::Queued;
}

std::optional<SendBuffer::Entry> SendBuffer::pop() {
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  bytes_ -= e.bytes.size();
  return e;
}

std::size_t SendBuffer::drop_superseded(rt::SteadyTime cutoff) {
  std::size_t gone = 0;
  while (entries_.size() > 1 && entries_.front().queued_at < cutoff) {
    bytes_ -= entries_.front().bytes.size();
    entries_.pop_front();
    ++dropped_;
    ++gone;
  }
  return gone;
}

void SendBuffer::clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace tre::crew
