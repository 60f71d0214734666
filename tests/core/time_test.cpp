#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tre {
namespace {

TEST(Rfc3339, Instants) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
      {-8'334'632'851'200'000, "-262144-01-01T00:00:00.000Z"},  // the calendar's first day
      {-8'334'632'851'200'001, "1970-01-01T00:00:00.000Z"},     // just before it: the epoch
      {8'210'298'412'799'999, "+262143-12-31T23:59:59.999Z"},   // the calendar's last instant
      {8'210'298'412'800'000, "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_ms(c.ms), c.text) << c.ms;
}

TEST(Clocks, SystemClocksAgreeWithTheirSources) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto ms = unix_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);

  const double a = monotonic_seconds();
  const double b = system_clock().monotonic();
  EXPECT_GE(a, 0.0);
  EXPECT_LE(a, b);
}

TEST(Clocks, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(1'000, 5.0);
  const Clock& c = clock;
  EXPECT_EQ(c.now_unix_ms(), 1'000);
  EXPECT_EQ(c.monotonic(), 5.0);
  clock.advance_ms(1'500);
  EXPECT_EQ(c.now_unix_ms(), 2'500);
  EXPECT_EQ(c.monotonic(), 6.5);
  clock.set_unix_ms(0);  // wall clock set back; monotonic time does not follow
  EXPECT_EQ(c.now_unix_ms(), 0);
  EXPECT_EQ(c.monotonic(), 6.5);
  for (int i = 0; i < 1000; ++i) clock.advance_ms(100);
  EXPECT_EQ(c.monotonic(), 106.5);  // no drift from repeated small steps
}

}  // namespace
}  // namespace tre
