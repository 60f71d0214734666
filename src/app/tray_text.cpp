#include "app/tray_text.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tre {

std::int64_t flight_level(double press_alt_ft) {
  const double level = std::round(press_alt_ft / 100.0);  // halves away from zero
  if (std::isnan(level) || level < 1.0) return 0;
  // 2^63 is the first double past the signed 64-bit range; every smaller double converts exactly.
  if (level >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(level);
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
