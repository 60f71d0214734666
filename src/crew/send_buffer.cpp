#include "crew/send_buffer.hpp"

#include <utility>

namespace tre::crew {

SendBuffer::Pushed SendBuffer::push(std::vector<std::uint8_t> bytes, std::uint64_t seq) {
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
  entries_.push_back(Entry{std::move(bytes), seq});
  return dropped_some ? Pushed::QueuedDroppingOldest : Pushed::Queued;
}

std::optional<SendBuffer::Entry> SendBuffer::pop() {
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  bytes_ -= e.bytes.size();
  return e;
}

void SendBuffer::clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace tre::crew
