#pragma once
// Clock and weather checks. The holder sends its zulu clock every second and its weather every
// five seconds; a follower measures the clock difference and resets its own clock when the
// difference is large, and compares its weather with the holder's. The engine cannot set the
// weather; it only reports.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "crewcore/cockpit.hpp"
#include "crewcore/packet.hpp"

namespace crewcore {

// The holder's zulu clock and weather travel as they are read, so the checks use the wire forms.
using ZuluClock = wire::Clock;

using WeatherSample = wire::Weather;

enum class WxField : std::uint8_t { Wind = 0, Pressure = 1, Visibility = 2, Precip = 3 };
std::string_view wx_field_name(WxField f);

struct WxCheck {
  struct Match {
    bool operator==(const Match&) const = default;
  };
  struct Mismatch {
    std::vector<WxField> fields;  // in the order Wind, Pressure, Visibility, Precip
    bool operator==(const Mismatch&) const = default;
  };
  struct PeerStatic {  // the holder's weather changes while ours stays frozen
    bool operator==(const PeerStatic&) const = default;
  };
  std::variant<Match, Mismatch, PeerStatic> body;
  bool operator==(const WxCheck&) const = default;
};

// A ring of weather readings covering about the last 30 s of checks. It is also capped in
// length: when the holder's Weather packets stop, the same sample is appended again at every
// check without its time moving, and the time rule alone would never drop anything.
inline constexpr std::size_t kWeatherRingCap = 8;
using WeatherRing = std::deque<WeatherSample>;

// Appends, then trims to the last 30 s (plus the newest older sample) and to kWeatherRingCap.
void weather_ring_push(WeatherRing& ring, const WeatherSample& sample);

// True when the ring is empty or every sample equals the oldest (times not compared; a NaN
// equals nothing).
bool weather_ring_all_equal(const WeatherRing& ring);

// Reads year, day and time of day, in that order; the first failure is returned.
SimResult<ZuluClock> read_zulu_clock(CockpitSource& source);

// Reads the six weather values in order; the first failure is returned.
SimResult<WeatherSample> read_weather(CockpitSource& source, std::uint64_t t_ms);

// The holder's clock minus ours in seconds, every year counted as 366 days.
std::int64_t zulu_difference_secs(const ZuluClock& holder, const ZuluClock& own);

// Whether a measured difference calls for a reset of our clock now: beyond 20 s, and either the
// holder is in the first 4 s of a minute or the difference is a minute or more.
bool clock_correction_due(std::int64_t diff_secs, const ZuluClock& holder);

// The four clock key events, in order, that set our clock to the holder's (seconds are not set).
struct ClockWrite {
  std::string_view name;
  double value;
};
std::vector<ClockWrite> clock_correction_writes(const ZuluClock& holder);

// Which weather fields differ between our sample and the holder's.
std::vector<WxField> compare_weather(const WeatherSample& own, const WeatherSample& holder);

// Visibility band: 0 below 1600 m, 1 below 5000 m, 2 up to 10000 m, 3 beyond (NaN too).
int visibility_band(double metres);

struct CrewEngine;

// A follower receives the holder's clock: measures the difference and, when it is large,
// resets the own clock (at most once per 1000 ms of engine time).
SimResult<void> receive_clock(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                              const ZuluClock& holder);

// A follower's weather check, run by its tick every 5000 ms.
void weather_check(CrewEngine& e, CockpitSource& source, std::uint64_t now);

}  // namespace crewcore
