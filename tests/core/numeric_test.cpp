/*
 * Tests the rounding and float-to-integer helpers with exact equality, which works because every
 * expected result is an exactly representable double or integer. Rounding comes with two tie rules
 * and a decimal-places form. The casts clamp at the target type's bounds and map NaN to 0.
 */
#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tre {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ties go away from zero under one rule and to the even neighbour under the other. The inputs just
// under 2.5 and 0.5 catch a naive add-half-and-floor, since 0.49999999999999994 + 0.5 rounds up to
// 1.0 in double arithmetic.
TEST(Rounding, HalvesByRule) {
  struct Case {
    double value;
    double away;
    double even;
  };
  const Case cases[] = {
      {0.5, 1.0, 0.0},      {1.5, 2.0, 2.0},     {2.5, 3.0, 2.0},    {-0.5, -1.0, -0.0},
      {-1.5, -2.0, -2.0},   {-2.5, -3.0, -2.0},  {2.4999999999999996, 2.0, 2.0},
      {0.49999999999999994, 0.0, 0.0},            {2.6, 3.0, 3.0},    {-2.6, -3.0, -3.0},
      {4503599627370497.0, 4503599627370497.0, 4503599627370497.0},  // 2^52 + 1: already whole
      {1e300, 1e300, 1e300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_away_from_zero(c.value), c.away) << c.value;
    EXPECT_EQ(round_half_to_even(c.value), c.even) << c.value;
  }
  // -0.4 rounds to a zero that keeps its sign; EXPECT_EQ treats -0.0 and +0.0 as equal, hence
  // signbit.
  EXPECT_TRUE(std::signbit(round_half_to_even(-0.4)));
  EXPECT_TRUE(std::isnan(round_half_to_even(kNaN)));
  EXPECT_EQ(round_half_to_even(-kInf), -kInf);
}

// Exact ties such as 1.125 and -1.125 go away from zero to 1.13 and -1.13. A value already at the
// requested places, like 7.0, is unchanged.
TEST(Rounding, Places) {
  struct Case {
    double value;
    int places;
    double rounded;
  };
  const Case cases[] = {
      {1.2345, 2, 1.23}, {1.125, 2, 1.13}, {-1.125, 2, -1.13}, {12.35, 1, 12.4},
      {2991.2749, 2, 2991.27}, {7.0, 1, 7.0}, {-0.04, 1, -0.0},
      {1.7976931348623157e308, 2, 1.7976931348623157e308}, {-1e307, 1, -1e307},  // no overflow to inf
  };
  for (const auto& c : cases) EXPECT_EQ(round_places_half_away_from_zero(c.value, c.places), c.rounded) << c.value;
  EXPECT_TRUE(std::isnan(round_places_half_away_from_zero(kNaN, 2)));
}

// Out-of-range inputs clamp to the type's minimum or maximum and fractions truncate toward zero:
// -7.9 gives -7, and -0.9 gives 0 for unsigned. 9223372036854775807.0 is really 2^63 as a double,
// one past the int64 maximum, so it must clamp rather than convert.
TEST(SaturatingCast, EveryIntegerWidth) {
  EXPECT_EQ(saturating_cast<std::int64_t>(kNaN), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(kInf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775807.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784);  // largest double below 2^63
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(-7.9), -7);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-0.9), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8e19), 18000000000000000000u);
  EXPECT_EQ(saturating_cast<std::int32_t>(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-3e9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.7), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0), 65535);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(kNaN), 0);
}

// Rounding happens before the clamp: 4294967295.5 rounds away to 2^32 and then saturates to the
// uint32 maximum, and 2.5 rounded to even gives 2.
TEST(SaturatingCast, RoundedForms) {
  EXPECT_EQ(round_i64(2.5), 3);
  EXPECT_EQ(round_i64(-2.5), -3);
  EXPECT_EQ(round_i64(kNaN), 0);
  EXPECT_EQ(round_i64(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_half_away_from_zero_to<std::uint32_t>(4294967295.4), 4294967295u);
  EXPECT_EQ(round_half_away_from_zero_to<std::uint32_t>(4294967295.5), 4294967295u);
  EXPECT_EQ(round_half_away_from_zero_to<std::uint32_t>(-0.4), 0u);
  EXPECT_EQ(round_half_to_even_to<std::int32_t>(2.5), 2);
  EXPECT_EQ(round_half_to_even_to<std::uint16_t>(65535.5), 65535);
}

}  // namespace
}  // namespace tre
