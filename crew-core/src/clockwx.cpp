/*
 * Reads the simulator's zulu clock and ambient weather, and compares the holder's values with this
 * station's own. receive_clock records the clock drift in e.zulu_drift and, when the gap is large
 * enough, writes the holder's year, day, hour and minute into the simulator, at most once per
 * second. weather_check runs at most every 5 s. It pushes this station's sample and the holder's
 * latest sample into two rings spanning about 30 s, then stores PeerStatic, Match or Mismatch in
 * e.wx.
 */
#include "crewcore/clockwx.hpp"

#include <algorithm>
#include <cmath>

#include "crewcore/engine.hpp"
#include "crewcore/numeric.hpp"
#include "timing.hpp"

namespace crewcore {

namespace {

constexpr std::uint64_t kWeatherWindowMs = 29999;

// Exact equality of every field except t_ms, with no tolerance; a NaN field never compares equal.
bool same_weather(const WeatherSample& a, const WeatherSample& b) {
  return a.wind_speed == b.wind_speed && a.wind_direction == b.wind_direction &&
         a.temperature == b.temperature && a.pressure == b.pressure &&
         a.visibility == b.visibility && a.precip == b.precip;
}

}  // namespace

std::string_view wx_field_name(WxField f) {
  switch (f) {
    case WxField::Wind:
      return "Wind";
    case WxField::Pressure:
      return "Pressure";
    case WxField::Visibility:
      return "Visibility";
    case WxField::Precip:
      return "Precip";
  }
  return "Wind";
}

void weather_ring_push(WeatherRing& ring, const WeatherSample& sample) {
  ring.push_back(sample);
  // Drops the oldest sample while the second oldest is already more than the window older than the
  // new one. The front therefore stays the newest sample at or beyond the window. With samples 5 s
  // apart from 0 to 30000, pushing 35000 drops only 0.
  while (ring.size() >= 2 && elapsed_ms(sample.t_ms, ring[1].t_ms) > kWeatherWindowMs) {
    ring.pop_front();
  }
  while (ring.size() > kWeatherRingCap) ring.pop_front();
}

bool weather_ring_all_equal(const WeatherRing& ring) {
  // An empty ring counts as all equal.
  if (ring.empty()) return true;
  return std::all_of(ring.begin(), ring.end(),
                     [&](const WeatherSample& s) { return same_weather(s, ring.front()); });
}

SimResult<ZuluClock> read_zulu_clock(CockpitSource& source) {
  auto year = source.read_var("A:ZULU YEAR", "number");
  if (!year) return err(year.error());
  auto day = source.read_var("A:ZULU DAY OF YEAR", "number");
  if (!day) return err(day.error());
  auto secs = source.read_var("A:ZULU TIME", "seconds");
  if (!secs) return err(secs.error());
  ZuluClock c;
  c.year = round_saturating<std::uint16_t>(*year);
  c.day = round_saturating<std::uint16_t>(*day);
  // A NaN or negative time of day becomes 0 before it is rounded.
  c.secs = round_saturating<std::uint32_t>(std::isnan(*secs) ? 0.0 : std::max(*secs, 0.0));
  return c;
}

SimResult<WeatherSample> read_weather(CockpitSource& source, std::uint64_t t_ms) {
  WeatherSample w;
  w.t_ms = t_ms;
  struct Field {
    std::string_view name, units;
    double* into;
  };
  double precip = 0;
  const Field fields[] = {
      {"A:AMBIENT WIND VELOCITY", "knots", &w.wind_speed},
      {"A:AMBIENT WIND DIRECTION", "degrees", &w.wind_direction},
      {"A:AMBIENT TEMPERATURE", "celsius", &w.temperature},
      {"A:AMBIENT PRESSURE", "millibars", &w.pressure},
      {"A:AMBIENT VISIBILITY", "meters", &w.visibility},
      {"A:AMBIENT PRECIP STATE", "mask", &precip},
  };
  for (const auto& f : fields) {
    auto v = source.read_var(f.name, f.units);
    // Any failed read fails the whole sample.
    if (!v) return err(v.error());
    *f.into = *v;
  }
  w.precip = round_saturating<std::uint8_t>(precip);
  return w;
}

std::int64_t zulu_difference_secs(const ZuluClock& holder, const ZuluClock& own) {
  const std::int64_t years = std::int64_t{holder.year} - std::int64_t{own.year};
  const std::int64_t days = std::int64_t{holder.day} - std::int64_t{own.day};
  const std::int64_t secs = std::int64_t{holder.secs} - std::int64_t{own.secs};
  // Each year of difference counts as 366 days: a holder one year ahead, with the same day and
  // time, gives 366 × 86400 = 31,622,400 s.
  return (years * 366 + days) * 86400 + secs;
}

bool clock_correction_due(std::int64_t diff_secs, const ZuluClock& holder) {
  const std::int64_t mag = diff_secs < 0 ? -diff_secs : diff_secs;
  // Gaps of 20 s or less are ignored. From 21 to 59 s, a correction is made only in the first 4 s
  // of the holder's minute: with secs 122 it is due, with secs 125 it is not. At 60 s or more it
  // is due at any time.
  return mag > 20 && (holder.secs % 60 < 4 || mag >= 60);
}

// Seconds are not written. For secs 45296 this gives hours 12 and minutes 34.
std::vector<ClockWrite> clock_correction_writes(const ZuluClock& holder) {
  return {
      {"K:ZULU_YEAR_SET", static_cast<double>(holder.year)},
      {"K:ZULU_DAY_SET", static_cast<double>(holder.day)},
      {"K:ZULU_HOURS_SET", static_cast<double>(holder.secs / 3600)},
      {"K:ZULU_MINUTES_SET", static_cast<double>((holder.secs % 3600) / 60)},
  };
}

// Four bands: below 1600 m, below 5000 m, up to 10000 m, and above.
int visibility_band(double metres) {
  if (metres < 1600) return 0;
  if (metres < 5000) return 1;
  if (metres <= 10000) return 2;
  return 3;
}

std::vector<WxField> compare_weather(const WeatherSample& own, const WeatherSample& holder) {
  std::vector<WxField> out;
  bool wind = std::abs(own.wind_speed - holder.wind_speed) > 10;
  if (!wind) {
    // x − 180 is the signed direction gap: for 350° and 10°, x is 160 and the gap is 20°, so this
    // is no mismatch. fmod keeps the sign of its operand, hence the fix-up below.
    double x = std::fmod(own.wind_direction - holder.wind_direction + 540.0, 360.0);
    if (x < 0) x += 360.0;
    wind = std::abs(x - 180.0) > 30;
  }
  if (wind) out.push_back(WxField::Wind);
  if (std::abs(own.pressure - holder.pressure) > 2) out.push_back(WxField::Pressure);
  if (visibility_band(own.visibility) != visibility_band(holder.visibility)) {
    out.push_back(WxField::Visibility);
  }
  if (own.precip != holder.precip) out.push_back(WxField::Precip);
  return out;
}

SimResult<void> receive_clock(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                              const ZuluClock& holder) {
  auto first = read_zulu_clock(source);
  if (!first) return err(first.error());
  e.zulu_drift = zulu_difference_secs(holder, *first);
  // The second reading decides: the first may straddle a tick of the simulator's clock.
  auto second = read_zulu_clock(source);
  if (!second) return err(second.error());
  const std::int64_t d = zulu_difference_secs(holder, *second);
  // The first reading only sets the drift; the correction also waits at least 1000 ms since the
  // last one.
  if (!clock_correction_due(d, holder) || !period_due(e.last_clock_correction, now, 1000)) {
    return {};
  }
  // Stops at the first failed write, leaving earlier writes applied; the correction time is not
  // recorded, so the next clock message tries again.
  for (const auto& w : clock_correction_writes(holder)) {
    auto r = source.write_var(w.name, "number", w.value);
    if (!r) return err(r.error());
  }
  e.last_clock_correction = now;
  return {};
}

void weather_check(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  if (!period_due(e.last_weather_ms, now, 5000)) return;
  // Set before the reads, so a failed read also waits out the full period.
  e.last_weather_ms = now;
  auto own = read_weather(source, now);
  if (!own || !e.authority_weather) return;
  weather_ring_push(e.own_weather_ring, *own);
  weather_ring_push(e.authority_weather_ring, *e.authority_weather);

  const auto& ar = e.authority_weather_ring;
  // The holder's ring spans more than the window and its values changed, while this station's own
  // values stayed constant.
  if (elapsed_ms(ar.back().t_ms, ar.front().t_ms) > kWeatherWindowMs &&
      !weather_ring_all_equal(ar) && weather_ring_all_equal(e.own_weather_ring)) {
    e.wx = WxCheck{WxCheck::PeerStatic{}};
    return;
  }
  auto fields = compare_weather(*own, *e.authority_weather);
  if (fields.empty()) {
    e.wx = WxCheck{WxCheck::Match{}};
  } else {
    e.wx = WxCheck{WxCheck::Mismatch{std::move(fields)}};
  }
}

}  // namespace crewcore
