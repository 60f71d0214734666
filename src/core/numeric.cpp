#include "core/numeric.hpp"

namespace tre {

double round_half_away_from_zero(double value) { return std::round(value); }

double round_half_to_even(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  const double diff = value - floor;  // may round, but never across 0.5
  double out = 0;
  if (diff < 0.5) {
    out = floor;
  } else if (diff > 0.5) {
    out = floor + 1.0;
  } else {
    out = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
  }
  return std::copysign(out, value);  // -0.4 → -0.0, as the other rounding gives
}

double round_places_half_away_from_zero(double value, int places) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, places);
  const double scaled = value * scale;
  // A product too large for a double belongs to a value far beyond 2^53, which is whole already.
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / scale;
}

}  // namespace tre
