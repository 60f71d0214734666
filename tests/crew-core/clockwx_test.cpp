/*
 * Tests how a station that follows the controls holder checks its clock and weather against the
 * holder. The clock tests feed Clock packets to handle_packet through the Follower fixture. The
 * fixture first sets the cockpit's own zulu variables, so the engine can compute the drift and
 * decide whether to write the holder's time. Other tests pin the raw difference arithmetic and how
 * clock readings are rounded and clamped. The weather tests cover read_weather's read order and
 * limits, compare_weather's per-field rules, the verdict that run_tick publishes in engine_status,
 * and the time-trimmed rings the verdicts are built from.
 */
#include "crewcore/clockwx.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "crewcore/engine.hpp"
#include "support/test_profile.hpp"

namespace crewcore {
namespace {

using testing::CockpitCall;
using testing::FakeCockpit;

// Station 1 in the copilot seat. The constructor wires the fake cockpit, and set_clock then
// overwrites just the three zulu variables that the engine reads as this station's own clock.
struct Follower {
  FakeCockpit cockpit;
  CrewEngine engine = new_engine(testing::test_profile(), 1, Seat::Copilot);
  Follower() { testing::wire_test_cockpit(cockpit); }

  void set_clock(std::uint16_t year, std::uint16_t day, std::uint32_t secs) {
    cockpit.vars["A:ZULU YEAR"] = year;
    cockpit.vars["A:ZULU DAY OF YEAR"] = day;
    cockpit.vars["A:ZULU TIME"] = secs;
  }
  PacketsOrError clock(std::uint64_t now, std::uint16_t year, std::uint16_t day,
                       std::uint32_t secs) {
    // Every Clock packet comes from station 0. now is in milliseconds, which the spacing test
    // below relies on (1999 versus 2000 after a correction at 1000).
    return handle_packet(engine, 0, cockpit, now, CrewPacket{CrewPacket::Clock{year, day, secs}});
  }
};

TEST(ClockCheck, DifferenceUsesWideSignedArithmetic) {
  struct Case {
    ZuluClock holder, own;
    std::int64_t want;
  };
  // The expected values count every year as 366 days. In the fourth case one year forward adds 366
  // days and day 1 minus day 366 takes 365 back, leaving one day less 86399 s, so the holder is 1
  // s ahead. The last case sets every field of own to its maximum against all zeros, and the
  // result needs 64-bit signed room.
  const Case cases[] = {
      {{2024, 100, 43202}, {2024, 100, 43170}, 32},
      {{2024, 100, 10}, {2024, 100, 50}, -40},
      {{2024, 100, 0}, {2024, 101, 86399}, -86400 - 86399},
      {{2025, 1, 0}, {2024, 366, 86399}, (366 - 365) * 86400 - 86399},
      {{0, 0, 0}, {65535, 65535, 4294967295u}, (-65535LL * 366 - 65535) * 86400 - 4294967295LL},
  };
  for (const auto& c : cases) EXPECT_EQ(zulu_difference_secs(c.holder, c.own), c.want);
}

TEST(ClockCheck, CorrectionRules) {
  struct Case {
    const char* name;
    std::uint32_t holder_secs;
    std::uint32_t own_secs;
    bool corrected;
    std::int64_t drift;
  };
  // Drift is holder minus own, in seconds. A drift over 20 s is corrected only while the holder's
  // seconds within the minute are small (43202 % 60 is 2, 43230 % 60 is 30). A drift of 60 s is
  // corrected at any second, and the same rules apply in both directions.
  const Case cases[] = {
      {"32 s behind, holder in the first seconds of a minute", 43202, 43170, true, 32},
      {"32 s behind, holder mid-minute", 43230, 43198, false, 32},
      {"a minute or more is corrected at any second", 43230, 43170, true, 60},
      {"exactly 20 s is left alone", 43201, 43181, false, 20},
      {"21 s ahead of the holder", 43202, 43223, true, -21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    f.set_clock(2024, 100, c.own_secs);
    auto r = f.clock(5000, 2024, 100, c.holder_secs);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.engine.zulu_drift, c.drift);
    EXPECT_EQ(engine_status(f.engine).zulu_drift_secs, c.drift);
    // Only year, day, hours and minutes are written. For 43202 that gives hour 12 (43202 / 3600)
    // and minute 0 ((43202 % 3600) / 60 = 2 / 60).
    if (c.corrected) {
      const auto writes = f.cockpit.calls(CockpitCall::Op::Write);
      ASSERT_EQ(writes.size(), 4u);
      EXPECT_EQ(writes[0].name, "K:ZULU_YEAR_SET");
      EXPECT_EQ(writes[1].name, "K:ZULU_DAY_SET");
      EXPECT_EQ(writes[2].name, "K:ZULU_HOURS_SET");
      EXPECT_EQ(writes[2].value, c.holder_secs / 3600);
      EXPECT_EQ(writes[3].name, "K:ZULU_MINUTES_SET");
      EXPECT_EQ(writes[3].value, (c.holder_secs % 3600) / 60);
    } else {
      EXPECT_EQ(f.cockpit.count(CockpitCall::Op::Write), 0u);
    }
  }
}

TEST(ClockCheck, CorrectionsAreASecondApartAndFailuresReported) {
  Follower f;
  f.set_clock(2024, 100, 43100);
  ASSERT_TRUE(f.clock(1000, 2024, 100, 43202).ok());
  EXPECT_EQ(f.cockpit.count(CockpitCall::Op::Write), 4u);
  f.set_clock(2024, 100, 43100);  // the simulator did not take it
  // At 999 ms after the last correction nothing is written, although the clock is still off. At
  // 1000 ms the four writes repeat.
  ASSERT_TRUE(f.clock(1999, 2024, 100, 43202).ok());
  EXPECT_EQ(f.cockpit.count(CockpitCall::Op::Write), 4u);
  ASSERT_TRUE(f.clock(2000, 2024, 100, 43202).ok());
  EXPECT_EQ(f.cockpit.count(CockpitCall::Op::Write), 8u);

  Follower g;
  g.set_clock(2024, 100, 43100);
  // The day write fails right after the year write. That leaves two write calls, an error passed
  // back from the cockpit, and no recorded correction time.
  g.cockpit.failing.insert("K:ZULU_DAY_SET");
  auto r = g.clock(1000, 2024, 100, 43202);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "simulator error: link busy");
  EXPECT_EQ(g.cockpit.count(CockpitCall::Op::Write), 2u) << "the first failing write stops it";
  EXPECT_FALSE(g.engine.last_clock_correction.has_value());

  Follower h;
  // When this station's own time can't be read, the packet fails and no drift is stored.
  h.cockpit.unavailable.insert("A:ZULU TIME");
  r = h.clock(1000, 2024, 100, 43202);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "variable A:ZULU TIME is not available in the loaded aircraft");
  EXPECT_FALSE(h.engine.zulu_drift.has_value());
}

TEST(ClockCheck, ReadingRoundsAndLimits) {
  FakeCockpit c;
  // 2024.5 rounds up to 2025, a negative day clamps to 0, and 1e12 seconds clamps to the largest
  // uint32. NaN and -5 both come out as 0.
  c.vars["A:ZULU YEAR"] = 2024.5;
  c.vars["A:ZULU DAY OF YEAR"] = -3;
  c.vars["A:ZULU TIME"] = 1e12;
  auto z = read_zulu_clock(c);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (ZuluClock{2025, 0, 4294967295u}));
  c.vars["A:ZULU YEAR"] = std::nan("");
  c.vars["A:ZULU TIME"] = -5;
  z = read_zulu_clock(c);
  EXPECT_EQ(*z, (ZuluClock{0, 0, 0}));
}

TEST(WeatherCheck, ReadingOrderAndPrecipLimits) {
  struct Case {
    double reading;
    std::uint8_t precip;
  };
  // Precip rounds half up (2.4 gives 2, 2.5 gives 3) and clamps to 0..255, and NaN gives 0. t_ms
  // is the time passed in, not a cockpit reading.
  const Case cases[] = {{2.4, 2}, {2.5, 3}, {300, 255}, {-4, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    FakeCockpit f;
    testing::wire_test_cockpit(f);
    f.vars["A:AMBIENT PRECIP STATE"] = c.reading;
    auto w = read_weather(f, 777);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->precip, c.precip) << c.reading;
    EXPECT_EQ(w->t_ms, 777u);
    EXPECT_EQ(w->pressure, 1013.25);
  }
  FakeCockpit f;
  testing::wire_test_cockpit(f);
  f.log_reads = true;
  f.unavailable.insert("A:AMBIENT PRESSURE");
  auto w = read_weather(f, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), SimError::unavailable("A:AMBIENT PRESSURE"));
  const auto reads = f.calls(CockpitCall::Op::Read);
  // Wind speed, wind direction and temperature are read before pressure. The fourth logged read is
  // the failing pressure, and nothing after it is attempted.
  ASSERT_EQ(reads.size(), 4u) << "the first failure ends the reading";
  EXPECT_EQ(reads[0].name, "A:AMBIENT WIND VELOCITY");
  EXPECT_EQ(reads[1].name, "A:AMBIENT WIND DIRECTION");
  EXPECT_EQ(reads[2].name, "A:AMBIENT TEMPERATURE");
}

WeatherSample wx(double speed, double dir, double pressure, double vis, std::uint8_t precip,
                 double temp = 15) {
  // Fields in order are t_ms (always 0 here), wind speed, direction, temperature, pressure,
  // visibility and precip.
  return WeatherSample{0, speed, dir, temp, pressure, vis, precip};
}

TEST(WeatherCheck, FieldComparison) {
  using F = WxField;
  struct Case {
    WeatherSample own, holder;
    std::vector<WxField> want;
  };
  // Direction wraps at 360: 350 to 15 is 25 degrees and passes, while 350 to 25 is 35 and fails.
  // Visibility flips across 5000 and above 10000, but not from 9999 to 10000. Temperature is never
  // compared, and a NaN own speed or pressure flags nothing. Fields come back in a fixed order.
  const Case cases[] = {
      {wx(10, 0, 1013, 20000, 0), wx(21, 0, 1013, 20000, 0), {F::Wind}},
      {wx(10, 350, 1013, 20000, 0), wx(10, 15, 1013, 20000, 0), {}},
      {wx(10, 350, 1013, 20000, 0), wx(10, 25, 1013, 20000, 0), {F::Wind}},
      {wx(10, 0, 1013.0, 20000, 0), wx(10, 0, 1015.5, 20000, 0), {F::Pressure}},
      {wx(10, 0, 1013, 4999, 0), wx(10, 0, 1013, 5000, 0), {F::Visibility}},
      {wx(10, 0, 1013, 9999, 0), wx(10, 0, 1013, 10000, 0), {}},
      {wx(10, 0, 1013, 10000, 0), wx(10, 0, 1013, 10001, 0), {F::Visibility}},
      {wx(10, 0, 1013, 20000, 0, 5), wx(10, 0, 1013, 20000, 0, 25), {}},
      {wx(10, 0, 1013, 20000, 2), wx(10, 0, 1013, 20000, 4), {F::Precip}},
      {wx(std::nan(""), 0, std::nan(""), 20000, 0), wx(10, 0, 1013, 20000, 0), {}},
      {wx(0, 0, 990, 800, 4),
       wx(30, 0, 1013, 20000, 0),
       {F::Wind, F::Pressure, F::Visibility, F::Precip}},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_weather(c.own, c.holder), c.want);
}

TEST(WeatherCheck, FollowerReportsMatchMismatchAndPeerStatic) {
  Follower f;
  // Before any Weather packet there is no verdict.
  (void)run_tick(f.engine, f.cockpit, 0);
  EXPECT_FALSE(engine_status(f.engine).wx.has_value());

  // Each packet is stamped and received at t. All values except wind speed match what this
  // station's wired cockpit reports, as the first Match shows.
  auto send_weather = [&](std::uint64_t t, double speed) {
    CrewPacket::Weather w{t, speed, 270, 15, 1013.25, 20000, 2};
    ASSERT_TRUE(handle_packet(f.engine, 0, f.cockpit, t, CrewPacket{w}).ok());
  };
  send_weather(4000, 10);
  (void)run_tick(f.engine, f.cockpit, 5000);
  EXPECT_EQ(engine_status(f.engine).wx, WxCheck{WxCheck::Match{}});
  EXPECT_EQ(
      engine_status_json(engine_status(f.engine)).find("\"wx\":\"Match\"") != std::string::npos,
      true);

  // Checks are due 5000 ms apart, so this faster wind is judged only at 10000, not at 9999.
  send_weather(9000, 40);
  (void)run_tick(f.engine, f.cockpit, 9999);  // not yet due
  EXPECT_EQ(engine_status(f.engine).wx, WxCheck{WxCheck::Match{}});
  (void)run_tick(f.engine, f.cockpit, 10000);
  EXPECT_EQ(engine_status(f.engine).wx, (WxCheck{WxCheck::Mismatch{{WxField::Wind}}}));

  // The holder's wind keeps changing for 30 s while ours stays exactly the same.
  for (std::uint64_t t = 15000; t <= 45000; t += 5000) {
    // The holder's speed goes 25, 30 and so on up to 55 across seven checks, and each packet
    // arrives 1 s before its tick.
    send_weather(t - 1000, 10 + static_cast<double>(t) / 1000);
    (void)run_tick(f.engine, f.cockpit, t);
  }
  // Our own samples stayed identical across the whole 30 s window while the holder's kept
  // changing. That gives PeerStatic rather than another Mismatch.
  EXPECT_EQ(engine_status(f.engine).wx, WxCheck{WxCheck::PeerStatic{}});
  EXPECT_NE(engine_status_json(engine_status(f.engine)).find("\"wx\":\"PeerStatic\""),
            std::string::npos);
}

TEST(WeatherCheck, RingsStayBoundedWhenWeatherStops) {
  Follower f;
  CrewPacket::Weather w{1000, 10, 270, 15, 1013.25, 20000, 2};
  ASSERT_TRUE(handle_packet(f.engine, 0, f.cockpit, 1000, CrewPacket{w}).ok());
  // No further Weather for an hour: every check appends the same sample again.
  for (std::uint64_t t = 5000; t <= 3600000; t += 5000) (void)run_tick(f.engine, f.cockpit, t);
  // An hour of checks appends 720 samples to each ring, yet both stay within kWeatherRingCap, and
  // the repeated identical samples still read as Match.
  EXPECT_LE(f.engine.authority_weather_ring.size(), kWeatherRingCap);
  EXPECT_LE(f.engine.own_weather_ring.size(), kWeatherRingCap);
  EXPECT_EQ(engine_status(f.engine).wx, WxCheck{WxCheck::Match{}});
}

TEST(WeatherCheck, RingTrimsToThirtySeconds) {
  WeatherRing ring;
  // Thirteen samples stamped 0 go in first. The timed pushes after them trim those out, so the
  // front ends at 30000, not 0.
  for (std::uint64_t t = 0; t <= 60000; t += 5000) weather_ring_push(ring, wx(10, 0, 1013, 1, 0));
  for (std::uint64_t t = 0; t <= 60000; t += 5000) {
    auto s = wx(10, 0, 1013, 1, 0);
    s.t_ms = t;
    weather_ring_push(ring, s);
  }
  // The last 30 s of samples plus the newest older one.
  EXPECT_EQ(ring.front().t_ms, 30000u);
  EXPECT_EQ(ring.back().t_ms, 60000u);
  // Equality ignores t_ms, since the kept samples differ only in time, and a single changed precip
  // breaks it.
  EXPECT_TRUE(weather_ring_all_equal(ring));
  ring.back().precip = 3;
  EXPECT_FALSE(weather_ring_all_equal(ring));
  WeatherRing nan_ring;
  weather_ring_push(nan_ring, wx(std::nan(""), 0, 1013, 1, 0));
  EXPECT_FALSE(weather_ring_all_equal(nan_ring)) << "a NaN equals nothing";
  // An empty ring counts as all equal.
  EXPECT_TRUE(weather_ring_all_equal(WeatherRing{}));
}

}  // namespace
}  // namespace crewcore
