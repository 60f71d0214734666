#include "crew/link_inbox.hpp"

#include <utility>

namespace tre::crew {

namespace {

std::size_t held_cost(const LinkEvent& frame) { return frame.bytes.size() + kHeldFrameCost; }

}  // namespace

std::shared_ptr<LinkInbox> LinkInbox::make(std::size_t fast_limit, std::size_t reliable_limit) {
  return std::shared_ptr<LinkInbox>(new LinkInbox(fast_limit, reliable_limit));
}

void LinkInbox::ring(std::optional<rt::WakeSignal> bell, std::shared_ptr<rt::detail::Resumer> waiter) {
  rt::detail::wake(waiter);
  if (bell) bell->notify();
}

LinkInbox::Pushed LinkInbox::send(LinkEvent event) {
  Pushed pushed = Pushed::Queued;
  std::optional<rt::WakeSignal> bell;
  std::shared_ptr<rt::detail::Resumer> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Pushed::Closed;
    if (event.kind == LinkEvent::Kind::Frame) {
      if (overflowed_) return Pushed::Closed;
      const std::size_t ch = event.channel == kFastChannel ? 0 : 1;
      const std::size_t size = held_cost(event);
      if (ch == 1 && held_.bytes[1] + size > limits_[1]) {
        overflowed_ = true;
        return Pushed::Overflow;
      }
      if (ch == 0 && held_.bytes[0] + size > limits_[0]) {
        // The oldest poses go first: a newer one supersedes them.
        for (auto it = events_.begin(); it != events_.end() && held_.bytes[0] + size > limits_[0];) {
          if (it->kind == LinkEvent::Kind::Frame && it->channel == kFastChannel) {
            held_.bytes[0] -= held_cost(*it);
            ++held_.dropped;
            it = events_.erase(it);
          } else {
            ++it;
          }
        }
        pushed = Pushed::QueuedDroppingOldest;
        if (size > limits_[0]) {
          ++held_.dropped;
          return pushed;
        }
      }
      held_.bytes[ch] += size;
    }
    events_.push_back(std::move(event));
    bell = doorbell_;
    waiter = waiters_.take_one();
  }
  ring(std::move(bell), std::move(waiter));
  return pushed;
}

std::optional<LinkEvent> LinkInbox::try_receive() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  std::optional<LinkEvent> out(std::move(events_.front()));
  events_.pop_front();
  if (out->kind == LinkEvent::Kind::Frame) held_.bytes[out->channel == kFastChannel ? 0 : 1] -= held_cost(*out);
  return out;
}

rt::Task<std::optional<LinkEvent>> LinkInbox::receive() {
  for (;;) {
    if (auto e = try_receive()) co_return e;
    if (closed()) co_return std::nullopt;
    co_await rt::detail::park([this](std::shared_ptr<rt::detail::Resumer> r) {
      std::unique_lock lock(mutex_);
      if (!events_.empty() || closed_) {
        lock.unlock();
        r->resume(0);
        return;
      }
      waiters_.add(std::move(r));
    });
  }
}

void LinkInbox::close() {
  std::optional<rt::WakeSignal> bell;
  std::vector<std::shared_ptr<rt::detail::Resumer>> all;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    bell = doorbell_;
    all = waiters_.take_all();
  }
  for (auto& w : all) rt::detail::wake(w);
  if (bell) bell->notify();
}

bool LinkInbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t LinkInbox::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void LinkInbox::set_doorbell(rt::WakeSignal bell) {
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    doorbell_ = bell;
    pending = !events_.empty() || closed_;
  }
  if (pending) bell.notify();
}

LinkInbox::Held LinkInbox::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tre::crew
