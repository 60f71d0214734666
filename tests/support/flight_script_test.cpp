#include "flight_script.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "airports/airports.hpp"

namespace tre::testing {
namespace {

Result<FlightScript> parse(const std::string& body) {
  return parse_flight_script("plan EHAM EBBR\n" + body, "test.flight");
}

TEST(FlightScriptExpander, OneSamplePerStepWithClocks) {
  auto s = parse("epoch 2025-05-01T10:00:00Z\nevery 2\n10 end\n");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->samples.size(), 6u);
  EXPECT_EQ(s->sample_ms.back(), 10'000);
  EXPECT_EQ(s->samples[0].at_ms, 1'746'093'600'000);
  EXPECT_EQ(s->samples[5].at_ms, 1'746'093'610'000);
  EXPECT_DOUBLE_EQ(s->samples[5].t - s->samples[0].t, 10.0);
  EXPECT_EQ(s->sample_at(4000), 2u);
  EXPECT_EQ(s->sample_at(3000), std::nullopt);
}

TEST(FlightScriptExpander, DeadReckoningAndDerivedValues) {
  auto s = parse(
      "init lat=52 lon=4 hdg=90 gs=120 alt=1000 elev=100 pdiff=-200 idiff=50 fuel=1000 burn=3600 "
      "zfw=40000\n"
      "60 set alt~1600\n"
      "120 set ias=80 vs=-500 rate=2\n"
      "121 set vs=auto ias=auto\n"
      "130 end\n");
  ASSERT_TRUE(s) << s.error().message;
  const auto& a = s->samples[0];
  const auto& b = s->samples[60];
  EXPECT_NEAR(airports::great_circle_nm(a.lat, a.lon, b.lat, b.lon), 2.0, 1e-6);  // 60 s at 120 kt
  EXPECT_NEAR(b.heading_true, 90, 1e-9);
  EXPECT_DOUBLE_EQ(b.alt_ft, 1600);
  EXPECT_DOUBLE_EQ(b.agl_ft, 1500);
  EXPECT_DOUBLE_EQ(b.press_alt_ft, 1400);
  EXPECT_DOUBLE_EQ(b.ind_alt_ft, 1650);
  EXPECT_FALSE(b.on_ground);
  EXPECT_DOUBLE_EQ(b.vs_fpm, 600);   // derived from the altitude ramp
  EXPECT_DOUBLE_EQ(b.ias_kt, 120);   // follows the ground speed until set
  EXPECT_DOUBLE_EQ(b.fuel_kg, 940);  // 3600 kg/h for 60 s
  EXPECT_DOUBLE_EQ(b.weight_kg, 40940);
  const auto& c = s->samples[120];
  EXPECT_DOUBLE_EQ(c.ias_kt, 80);
  EXPECT_DOUBLE_EQ(c.vs_fpm, -500);
  EXPECT_DOUBLE_EQ(c.sim_rate, 2);
  const auto& d = s->samples[121];
  EXPECT_DOUBLE_EQ(d.ias_kt, 120);
  EXPECT_DOUBLE_EQ(d.vs_fpm, 0);
  EXPECT_DOUBLE_EQ(c.fuel_kg - d.fuel_kg, 2);  // burn follows simulated time
  // At twice the rate a second of samples covers twice the distance.
  EXPECT_NEAR(airports::great_circle_nm(c.lat, c.lon, d.lat, d.lon), 120.0 / 3600 * 2, 1e-9);
}

TEST(FlightScriptExpander, GroundPausesMovesAndRestarts) {
  auto s = parse(
      "init lat=52 lon=4 hdg=0 gs=60 doors=open seat=guest:2\n"
      "10 pause\n"
      "15 move 1 90\n"
      "20 resume\n"
      "20 set back=1 doors=unknown seat=none\n"
      "30 restart\n"
      "31 clock -60\n"
      "40 end\n");
  ASSERT_TRUE(s) << s.error().message;
  const auto& p9 = s->samples[9];
  const auto& p10 = s->samples[10];
  const auto& p14 = s->samples[14];
  const auto& p15 = s->samples[15];
  EXPECT_TRUE(p9.on_ground);
  EXPECT_FALSE(p9.paused);
  EXPECT_TRUE(p10.paused);
  EXPECT_EQ(p10.doors_open, true);
  EXPECT_EQ(p10.shared_seat, (sim::SharedSeat{true, 2}));
  EXPECT_EQ(p14.lat, p10.lat);  // no motion while paused
  EXPECT_NEAR(airports::great_circle_nm(p14.lat, p14.lon, p15.lat, p15.lon), 1.0, 1e-9);
  const auto& p21 = s->samples[21];
  EXPECT_LT(p21.lat, s->samples[20].lat);  // rolling backwards against heading 0
  EXPECT_EQ(p21.doors_open, std::nullopt);
  EXPECT_EQ(p21.shared_seat, std::nullopt);
  EXPECT_FALSE(s->restart_before[29]);
  EXPECT_TRUE(s->restart_before[30]);
  EXPECT_DOUBLE_EQ(s->samples[30].t, 0.5);
  EXPECT_DOUBLE_EQ(s->samples[31].t, 1.5);
  EXPECT_EQ(s->samples[31].at_ms - s->samples[30].at_ms, -59'000);
}

TEST(FlightScriptExpander, ExpectationsAreCollectedByTime) {
  auto s = parse(
      "5 events OUT TAXI_START\n"
      "5 event OUT at=3 msg=\"OUT, fuel 5000 kg\" fuelKg=5000\n"
      "5 expect phase=TAXI_OUT zfwKg=50000~1\n"
      "7 events -\n"
      "1:00 end\n");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->checks.size(), 2u);
  const auto& c = s->checks[0];
  EXPECT_EQ(c.time_ms, 5000);
  EXPECT_EQ(c.codes, (std::vector<std::string>{"OUT", "TAXI_START"}));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].at_s, 3.0);
  EXPECT_EQ(c.events[0].message, "OUT, fuel 5000 kg");
  EXPECT_EQ(c.events[0].data, (std::vector<std::pair<std::string, std::string>>{{"fuelKg", "5000"}}));
  EXPECT_EQ(c.state.size(), 2u);
  EXPECT_EQ(s->checks[1].codes, std::vector<std::string>{});
  EXPECT_EQ(s->samples.size(), 61u);
}

TEST(FlightScriptExpander, RefusesBrokenScripts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"plan EHAM EBBR\n10 set gs=5\n", "no end line"},
      {"10 end\n", "no plan line"},
      {"plan EHAM EBBR\n10 set speed=5\n20 end\n", "line 2: unknown key `speed`"},
      {"plan EHAM EBBR\n10 set gs=fast\n20 end\n", "line 2: bad value for `gs`"},
      {"plan EHAM EBBR\n10 set brake~1\n20 end\n", "`brake` cannot ramp"},
      {"plan EHAM EBBR\n10 set lat=5\n20 end\n", "move or moveto"},
      {"plan EHAM EBBR\n20 set gs=5\n10 set gs=1\n30 end\n", "line 3: time goes backwards"},
      {"plan EHAM EBBR\nevery 6\n", "at most 5 seconds"},
      {"plan EHAM EBBR\nevery 2\n3 expect phase=TAXI_OUT\n10 end\n", "line 3: no sample at 0:03"},
      {"plan EHAM EBBR\n10 end\n11 set gs=1\n", "nothing may follow end"},
      {"plan EHAM EBBR\n10 fly\n", "unknown command `fly`"},
      {"plan EHAM EBBR\ninclude missing.inc\n", "cannot read"},
      {"plan EHAM EBBR\nlanding gear\n", "unknown statement `landing`"},
  };
  for (const auto& c : cases) {
    auto s = parse_flight_script(c.text, "bad.flight");
    if (s) {
      ADD_FAILURE() << c.text << " parsed, expected " << c.error;
    } else {
      EXPECT_NE(s.error().message.find(c.error), std::string::npos)
          << c.text << ": " << s.error().message;
    }
  }
}

// A restart may name the new run's sample clock; a muted link leaves samples out while the
// simulator and the sample clock run on.
TEST(FlightScriptExpander, RestartClockAndMutedLink) {
  auto s = parse_flight_script(
      "plan EHAM EBBR\ninit gs=60 hdg=90\n3 mute\n6 unmute\n8 restart 1.25\n9 restart\n10 end\n",
      "gaps.flight");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->sample_ms, (std::vector<std::int64_t>{0, 1000, 2000, 6000, 7000, 8000, 9000, 10000}));
  EXPECT_EQ(s->silence_before, (std::vector<bool>{false, false, false, true, false, false, false, false}));
  EXPECT_DOUBLE_EQ(s->samples[3].t - s->samples[2].t, 4.0);
  EXPECT_NEAR(s->samples[3].lon - s->samples[2].lon, 4 * (s->samples[1].lon - s->samples[0].lon), 1e-9);
  EXPECT_DOUBLE_EQ(s->samples[5].t, 1.25);
  EXPECT_DOUBLE_EQ(s->samples[6].t, 0.5);
  EXPECT_FALSE(parse_flight_script("plan EHAM EBBR\n5 restart soon\n10 end\n", "bad.flight"));
}

TEST(FlightScriptExpander, EveryFixtureParses) {
  const auto files = fixture_files("flights", ".flight");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto s = load_flight_script(path);
    EXPECT_TRUE(s) << path << ": " << (s ? "" : s.error().message);
    if (!s) continue;
    // Never more than 5 s between samples, but across a stop of the client or a muted link,
    // which are the gap.
    for (std::size_t i = 1; i < s->sample_ms.size(); ++i) {
      if (s->restart_before[i] || s->silence_before[i]) continue;
      ASSERT_LE(s->sample_ms[i] - s->sample_ms[i - 1], 5000) << path;
    }
  }
}

}  // namespace
}  // namespace tre::testing
