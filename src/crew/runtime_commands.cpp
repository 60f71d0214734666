#include "crew/runtime_commands.hpp"

namespace tre::crew {

namespace {

rt::Task<rt::SendResult> send_waiting(std::shared_ptr<RuntimeCommands::Shared> shared,
                                      RuntimeCommand command) {
  CommandQueue& q = *shared->queue;
  for (;;) {
    // A copy per attempt: a full channel drops what it was offered.
    const rt::SendResult r = q.channel->try_send(command);
    if (r == rt::SendResult::Sent) {
      q.arrived.notify();
      co_return r;
    }
    if (r == rt::SendResult::Closed) {
      // Pass the wake-up on, so every other waiting sender learns of the end too.
      q.room.notify();
      co_return r;
    }
    co_await q.room.wait();
  }
}

}  // namespace

std::string_view peer_link_kind_text(PeerLinkKind kind) {
  switch (kind) {
    case PeerLinkKind::Direct: return "direct";
    case PeerLinkKind::Relayed: return "relayed";
    case PeerLinkKind::Unknown: break;
  }
  return "unknown";
}

rt::SendResult RuntimeCommands::try_send(RuntimeCommand command) const {
  const rt::SendResult r = shared_->queue->channel->try_send(std::move(command));
  if (r == rt::SendResult::Sent) shared_->queue->arrived.notify();
  return r;
}

rt::Task<rt::SendResult> RuntimeCommands::send(RuntimeCommand command) const {
  return send_waiting(shared_, std::move(command));
}

bool RuntimeCommands::closed() const { return shared_->queue->channel->closed(); }

}  // namespace tre::crew
