#pragma once
// Conversions from doubles to integers that are defined for every input: NaN gives 0, values
// beyond the target's range give its nearest end, and everything else is cut toward zero.
// Used wherever a double read from the simulator or a peer becomes an integer.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace crewcore {

template <std::integral Int>
constexpr Int saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  // Both ends are powers of two (or zero), so they are exact as doubles.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// Rounds halves away from zero, then converts with saturating_cast.
template <std::integral Int>
constexpr Int round_saturating(double x) {
  return saturating_cast<Int>(std::round(x));
}

}  // namespace crewcore
