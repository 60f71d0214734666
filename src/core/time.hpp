#pragma once
// Time: the RFC 3339 text every timestamp is written in, the program's two clocks, and the Clock
// interface through which timed rules read them, so that tests can drive time by hand.

#include <atomic>
#include <cstdint>
#include <string>

namespace tre {

// "2023-11-14T22:13:20.123Z": UTC, exactly three fraction digits. Negative values count back from
// the epoch. Years outside 0..9999 carry a sign and at least four digits ("+10000", "-0001");
// instants outside the years -262144..262143 are written as the epoch.
std::string format_rfc3339_ms(std::int64_t unix_ms);

// Seconds since one process-wide start instant, taken from the monotonic clock on the first call
// (which returns about 0). Never goes backwards.
double monotonic_seconds();

// Wall-clock UTC milliseconds since 1970-01-01T00:00:00Z, sub-millisecond part truncated. Goes back
// when the system clock is set back.
std::int64_t unix_millis();

// later - earlier in milliseconds, held at the ends of the range rather than wrapping: times that
// come from outside (a simulator's samples, a peer's stamps) can be anything.
std::int64_t saturating_elapsed_ms(std::int64_t later, std::int64_t earlier);

// The clocks as an object, for code whose timing rules are tested.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
  // Seconds on a monotonic scale (only differences mean anything).
  virtual double monotonic() const = 0;
};

// unix_millis and monotonic_seconds.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  double monotonic() const override;
};

// The one system clock, for callers that take a `const Clock&`.
const Clock& system_clock();

// A clock that moves only when told; safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000, double monotonic = 0.0)
      : unix_ms_(unix_ms), mono_ms_(static_cast<std::int64_t>(monotonic * 1000.0)) {}

  std::int64_t now_unix_ms() const override { return unix_ms_.load(); }
  double monotonic() const override { return static_cast<double>(mono_ms_.load()) / 1000.0; }

  // Moves both clocks forward by `ms` milliseconds.
  void advance_ms(std::int64_t ms) {
    unix_ms_ += ms;
    mono_ms_ += ms;
  }
  // Sets the wall clock alone (as when the user changes the system time).
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::int64_t> unix_ms_;
  std::atomic<std::int64_t> mono_ms_;  // whole milliseconds keep sums exact
};

}  // namespace tre
