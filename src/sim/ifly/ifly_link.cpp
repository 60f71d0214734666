#include "sim/ifly/ifly_link.hpp"

namespace tre::sim::ifly {

namespace {
constexpr std::uint64_t kShareCopyMs = 20;
}

Ifly737Link::Ifly737Link(IflySdkNames names, crew::NowMs now) : names_(std::move(names)), now_(std::move(now)) {}

bool Ifly737Link::ensure_open() {
  if (!sdk_) sdk_ = IflySdkObjects::open(names_);
  return sdk_.has_value();
}

Block Ifly737Link::snapshot() {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_();
  if (cached_ && now >= cached_at_ && now - cached_at_ < kShareCopyMs) return cached_;
  if (!ensure_open()) return nullptr;
  auto block = sdk_->copy(names_.lock_wait_ms);
  if (!block) {
    // Shrunk or gone under us: let it go and look for it afresh on the next call.
    sdk_.reset();
    cached_.reset();
    return nullptr;
  }
  cached_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*block));
  cached_at_ = now;
  return cached_;
}

std::optional<std::string> Ifly737Link::send_command(std::int32_t command, double p0, double p1, double p2) {
  {
    std::lock_guard lock(mutex_);
    if (!ensure_open()) return kPluginNotPublishing;
  }
  switch (send_ifly_record(names_, encode_ifly_command(command, p0, p1, p2))) {
    case IflySendResult::Sent: return std::nullopt;
    case IflySendResult::NoWindow: return kPluginWindowMissing;
    case IflySendResult::Busy: break;
  }
  return kPluginBusy;
}

void Ifly737Link::close() {
  std::lock_guard lock(mutex_);
  sdk_.reset();
  cached_.reset();
}

}  // namespace tre::sim::ifly
