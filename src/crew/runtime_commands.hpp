#pragma once
// The command channel's shared parts, as the runtime and its sending ends both see them.

#include <memory>

#include "core/channel.hpp"
#include "crew/runtime.hpp"

namespace tre::crew {

// Lives as long as the runtime or any sending end.
struct CommandQueue {
  std::shared_ptr<rt::Channel<RuntimeCommand>> channel;
  rt::WakeSignal arrived;  // the runtime's doorbell: a command came or the last sender left
  rt::WakeSignal room;     // rung when the runtime took a command or ended
};

// Held by every copy of RuntimeCommands; the last copy to go tells the runtime that no sending end
// is left. Commands already queued are still handled first.
struct RuntimeCommands::Shared {
  std::shared_ptr<CommandQueue> queue;
  explicit Shared(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    queue->channel->close();
    queue->arrived.notify();
  }
};

inline constexpr std::size_t kCommandRoom = 256;

}  // namespace tre::crew
