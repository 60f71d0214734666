#pragma once
// Channels between tasks (and from plain threads into tasks): a bounded channel whose send never
// waits and tells a full channel from a closed one, an unbounded channel, and a watch channel that
// keeps only the latest value and tells receivers that it changed.
//
// Sending is a plain call from any thread; receiving is awaited by a task. Channels are shared
// through std::shared_ptr (make them with `make`).
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace tre::rt {

enum class SendResult { Sent, Full, Closed };

namespace detail {

// Parked receivers of one channel; wakes them outside the channel's lock.
class WaiterList {
 public:
  void add(std::shared_ptr<Resumer> r) {
    std::erase_if(waiters_, [](const auto& w) { return w->done(); });
    waiters_.push_back(std::move(r));
  }
  // Takes one live waiter out (or none).
  std::shared_ptr<Resumer> take_one() {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.erase(waiters_.begin());
      if (!w->done()) return w;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<Resumer>> take_all() { return std::exchange(waiters_, {}); }

 private:
  std::vector<std::shared_ptr<Resumer>> waiters_;
};

inline void wake(const std::shared_ptr<Resumer>& r) {
  if (r) r->resume(0);
}

// The queue behind both message channels. `capacity` bounds the buffer.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  SendResult try_send(T value) {
    std::shared_ptr<Resumer> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(value));
      waiter = waiters_.take_one();
    }
    wake(waiter);
    return SendResult::Sent;
  }

  // The next value in send order; none once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> out(std::move(items_.front()));
          items_.pop_front();
          co_return out;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await park([this](std::shared_ptr<Resumer> r) {
        std::unique_lock lock(mutex_);
        if (!items_.empty() || closed_) {
          lock.unlock();
          r->resume(0);
          return;
        }
        waiters_.add(std::move(r));
      });
    }
  }

  // A value if one is waiting; never parks.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  // Sends fail from now on; receivers drain what is buffered and then get none.
  void close() {
    std::vector<std::shared_ptr<Resumer>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all = waiters_.take_all();
    }
    for (auto& w : all) wake(w);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  WaiterList waiters_;
};

// What the bounded and the unbounded channel share: the queue and everything but sending.
template <class T>
class QueueChannel {
 public:
  Task<std::optional<T>> receive() { return q_.receive(); }
  std::optional<T> try_receive() { return q_.try_receive(); }
  void close() { q_.close(); }
  bool closed() const { return q_.closed(); }
  std::size_t size() const { return q_.size(); }

 protected:
  explicit QueueChannel(std::size_t capacity) : q_(capacity) {}
  Queue<T> q_;
};

}  // namespace detail

// A bounded channel: `try_send` never waits.
template <class T>
class Channel : public detail::QueueChannel<T> {
 public:
  static std::shared_ptr<Channel> make(std::size_t capacity) {
    return std::shared_ptr<Channel>(new Channel(capacity));
  }
  SendResult try_send(T value) { return this->q_.try_send(std::move(value)); }

 private:
  explicit Channel(std::size_t capacity) : detail::QueueChannel<T>(capacity) {}
};

// An unbounded channel: `send` fails only once the channel is closed.
template <class T>
class UnboundedChannel : public detail::QueueChannel<T> {
 public:
  static std::shared_ptr<UnboundedChannel> make() {
    return std::shared_ptr<UnboundedChannel>(new UnboundedChannel());
  }
  // False when the channel is closed (the value is dropped).
  bool send(T value) { return this->q_.try_send(std::move(value)) == SendResult::Sent; }

 private:
  UnboundedChannel() : detail::QueueChannel<T>(std::numeric_limits<std::size_t>::max()) {}
};

// A watch channel: holds the latest value; receivers wait for a value newer than the last one they
// saw (several sends in between are seen as one change).
template <class T>
class Watch {
 public:
  static std::shared_ptr<Watch> make(T initial) {
    return std::shared_ptr<Watch>(new Watch(std::move(initial)));
  }

  // Replaces the value and wakes every waiting receiver; false (value dropped) once closed.
  bool send(T value) {
    std::vector<std::shared_ptr<detail::Resumer>> all;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      value_ = std::move(value);
      ++version_;
      all = waiters_.take_all();
    }
    for (auto& w : all) detail::wake(w);
    return true;
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void close() {
    std::vector<std::shared_ptr<detail::Resumer>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all = waiters_.take_all();
    }
    for (auto& w : all) detail::wake(w);
  }

  // One reader's view: remembers the version it has seen. A new receiver has seen the current value.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Watch> w) : w_(std::move(w)), seen_(w_->version()) {}
    // Completes when a newer value was sent (true, now seen) or the watch closed (false).
    Task<bool> changed() { return w_->wait_newer(seen_); }
    // The latest value, marking it seen.
    T get_and_mark_seen() {
      std::lock_guard lock(w_->mutex_);
      seen_ = w_->version_;
      return w_->value_;
    }
    bool has_changed() const { return w_->version() != seen_; }

   private:
    std::shared_ptr<Watch> w_;
    std::uint64_t seen_;
  };

  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

 private:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  Task<bool> wait_newer(std::uint64_t& seen) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (version_ != seen) {
          seen = version_;
          co_return true;
        }
        if (closed_) co_return false;
      }
      co_await detail::park([this, &seen](std::shared_ptr<detail::Resumer> r) {
        std::unique_lock lock(mutex_);
        if (version_ != seen || closed_) {
          lock.unlock();
          r->resume(0);
          return;
        }
        waiters_.add(std::move(r));
      });
    }
  }

  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  detail::WaiterList waiters_;
};

template <class T>
typename Watch<T>::Receiver subscribe(const std::shared_ptr<Watch<T>>& w) {
  return typename Watch<T>::Receiver(w);
}

}  // namespace tre::rt
