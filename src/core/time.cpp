#include "core/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tre {

namespace {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day number counted from 1970-01-01 (H. Hinnant's algorithm).
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Day numbers of -262144-01-01 and 262143-12-31, the calendar's supported ends.
constexpr std::int64_t kMinDay = -96465658;
constexpr std::int64_t kMaxDay = 95026601;
static_assert(civil_from_days(kMinDay).year == -262144 && civil_from_days(kMinDay).month == 1 &&
              civil_from_days(kMinDay).day == 1 && civil_from_days(kMinDay - 1).year == -262145);
static_assert(civil_from_days(kMaxDay).year == 262143 && civil_from_days(kMaxDay).month == 12 &&
              civil_from_days(kMaxDay).day == 31 && civil_from_days(kMaxDay + 1).year == 262144);

// An instant split into whole days since the epoch, seconds of the day and milliseconds of the
// second, each counted forward from its floor. The remainders come from `%` rather than from
// multiplying the quotient back: near the ends of the 64-bit range that product overflows.
struct Split {
  std::int64_t days;
  std::int64_t sod;
  int millis;
};

constexpr Split split_unix_ms(std::int64_t unix_ms) {
  const std::int64_t secs = floor_div(unix_ms, 1000);
  const auto millis = static_cast<int>(((unix_ms % 1000) + 1000) % 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = ((secs % 86400) + 86400) % 86400;
  return {days, sod, millis};
}

// Constant evaluation refuses signed overflow, so these also prove the ends of the range are safe.
static_assert(split_unix_ms(INT64_MIN).millis == 192 && split_unix_ms(INT64_MIN).sod == 60424);
static_assert(split_unix_ms(INT64_MAX).millis == 807 && split_unix_ms(-1).sod == 86399 &&
              split_unix_ms(-1).millis == 999 && split_unix_ms(-1).days == -1);

}  // namespace

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  auto [days, sod, millis] = split_unix_ms(unix_ms);
  if (days < kMinDay || days > kMaxDay) {
    days = 0;
    sod = 0;
    millis = 0;
  }
  const Civil c = civil_from_days(days);
  std::string year = (c.year >= 0 && c.year <= 9999) ? fmt::format("{:04}", c.year)
                                                      : fmt::format("{:+05}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, sod / 3600,
                     (sod / 60) % 60, sod % 60, millis);
}

double monotonic_seconds() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double>(elapsed).count();
}

std::int64_t unix_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::int64_t SystemClock::now_unix_ms() const { return unix_millis(); }
double SystemClock::monotonic() const { return monotonic_seconds(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::int64_t saturating_elapsed_ms(std::int64_t later, std::int64_t earlier) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(later, earlier, &out)) {
    return later < earlier ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace tre
