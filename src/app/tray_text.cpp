#include "app/tray_text.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/numeric.hpp"

namespace tre {

std::int64_t flight_level(double press_alt_ft) {
  return std::max<std::int64_t>(0, round_i64(press_alt_ft / 100.0));
}

std::string tray_status_text(const std::optional<TrayFlight>& flight) {
  if (!flight) return std::string(kNoActiveFlight);
  std::string text = fmt::format("{} \u00b7 {}", flight->callsign, flight->phase_label);
  if (flight->has_sample && !flight->on_ground) {
    text += fmt::format(" FL{:03}", flight_level(flight->press_alt_ft));
  }
  return text;
}

std::string tray_tooltip(std::string_view status) {
  return fmt::format("{} \u00b7 {}", kTrayTitle, status);
}

TrayStatusRelay::TrayStatusRelay(std::function<void(std::function<void()>)> post,
                                 std::function<void(const std::string&)> apply)
    : post_(std::move(post)), shared_(std::make_shared<Shared>()) {
  shared_->apply = std::move(apply);
}

std::uint64_t TrayStatusRelay::next_sequence() { return ++sequence_; }

void TrayStatusRelay::publish(std::uint64_t sequence, std::string text) {
  {
    std::lock_guard lock(published_mutex_);
    if (sequence <= published_sequence_) return;  // a newer text is already on its way
    published_sequence_ = sequence;
    if (published_text_ == text) return;
    published_text_ = text;
  }
  // The closure keeps the shared part alive, so a text still queued when the relay goes away is
  // applied or dropped safely.
  post_([shared = shared_, sequence, text = std::move(text)] {
    std::lock_guard lock(shared->mutex);
    if (sequence <= shared->applied) return;  // a newer text is already showing
    shared->applied = sequence;
    shared->apply(text);
  });
}

}  // namespace tre
