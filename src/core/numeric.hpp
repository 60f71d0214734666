#pragma once
// Rounding and number conversion with the rule in the name. Figures reported to the airline and
// shown to the pilot are rounded half away from zero and converted saturating (NaN gives 0), so a
// broken sample can never turn into undefined behaviour or a wrapped-around value.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tre {

// 2.5 → 3, -2.5 → -3. NaN and infinities pass through.
double round_half_away_from_zero(double value);

// 2.5 → 2, 3.5 → 4, -2.5 → -2. NaN and infinities pass through.
double round_half_to_even(double value);

// round(value × 10^places) / 10^places with halves away from zero: 1.235 with 2 places → 1.24
// where the product is exact. Non-finite values pass through.
double round_places_half_away_from_zero(double value, int places);

// Converts towards zero into Int: NaN gives 0, values beyond the range give the nearest end.
template <class Int>
  requires std::is_integral_v<Int>
Int saturating_cast(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // Both ends are powers of two (or zero), so they convert to double exactly.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi_excl = 2.0 * static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1);
  if (t <= lo) return std::numeric_limits<Int>::min();
  if (t >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(t);
}

// Rounded half away from zero, then converted saturating (NaN gives 0).
template <class Int>
  requires std::is_integral_v<Int>
Int round_half_away_from_zero_to(double value) {
  return saturating_cast<Int>(round_half_away_from_zero(value));
}

// Rounded half to even, then converted saturating (NaN gives 0).
template <class Int>
  requires std::is_integral_v<Int>
Int round_half_to_even_to(double value) {
  return saturating_cast<Int>(round_half_to_even(value));
}

// The usual case, named: whole number for a report, halves away from zero, saturating, NaN → 0.
inline std::int64_t round_i64(double value) { return round_half_away_from_zero_to<std::int64_t>(value); }

}  // namespace tre
