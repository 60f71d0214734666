#pragma once
// Engine-time arithmetic. Times are unsigned milliseconds; a difference never goes below zero,
// so a time that seems to lie in the future counts as "just now" rather than wrapping around.

#include <cstdint>
#include <optional>

namespace crewcore {

inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// True when nothing happened yet or at least `period` ms have passed since `last`.
inline bool period_due(const std::optional<std::uint64_t>& last, std::uint64_t now,
                       std::uint64_t period) {
  return !last || elapsed_ms(now, *last) >= period;
}

}  // namespace crewcore
