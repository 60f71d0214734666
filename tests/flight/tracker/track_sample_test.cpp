// Direct tests of track_sample for rules that flight scripts cannot reach: sample intervals over 5 s,
// exact touchdown interpolation, boundaries of the landing figures, numbers that are not numbers and
// a wall clock set back.
#include "flight/tracker/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "airports/airports.hpp"

namespace tre::flight {
namespace {

using sim::SimState;

constexpr std::int64_t kEpoch = 1'746'093'600'000;

SimState at_ehamp(double t) {
  SimState s;
  s.t = t;
  s.at_ms = kEpoch + static_cast<std::int64_t>(t * 1000);
  s.lat = 52.3086;
  s.lon = 4.7639;
  s.on_ground = true;
  s.parking_brake = true;
  s.fuel_kg = 5000;
  s.weight_kg = 55000;
  s.engine_count = 2;
  s.engines_running = 2;
  return s;
}

// An aircraft on approach at `agl_ft` over EBBR (elevation taken as 0).
SimState on_approach(double t, double agl_ft, double vs_fpm) {
  SimState s = at_ehamp(t);
  s.lat = 50.9014;
  s.lon = 4.4844;
  s.on_ground = agl_ft <= 0;
  s.parking_brake = false;
  s.alt_ft = s.press_alt_ft = s.ind_alt_ft = s.agl_ft = std::max(agl_ft, 0.0);
  s.gs_kt = 0;  // the position stays put, so nothing counts as a jump
  s.ias_kt = 140;
  s.vs_fpm = vs_fpm;
  s.gear_down = true;
  s.landing_lights = true;
  s.heading_true = 187;
  return s;
}

Tracker approach_tracker(const SimState& first) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  track_sample(t, first);
  t.phase = FlightPhase::Approach;
  t.oooi.out = Mark{1, 6000, 58000, 52.3, 4.76};
  t.oooi.off = Mark{2, 6000, 58000, 52.3, 4.76};
  return t;
}

std::vector<std::string> codes(const std::vector<FlightEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_code_name(e.code));
  return out;
}

// Two more samples, one second apart, after `s`: the events they raise.
std::vector<FlightEvent> two_more_samples(Tracker& t, SimState s) {
  std::vector<FlightEvent> events;
  for (int i = 1; i <= 2; ++i) {
    s.t += 1;
    s.at_ms += 1000;
    for (auto& e : track_sample(t, s)) events.push_back(e);
  }
  return events;
}

TEST(TrackSample, FirstSampleOnlyPrimes) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  SimState s = at_ehamp(100);
  s.crashed = true;
  s.paused = true;
  s.flaps = 0.4;
  s.vs_fpm = 120;
  EXPECT_TRUE(track_sample(t, s).empty());
  EXPECT_EQ(t.clock, 0);
  EXPECT_EQ(t.last, s);
  EXPECT_EQ(t.pause_anchor, s);
  EXPECT_TRUE(t.flags.crashed);
  EXPECT_TRUE(t.flags.paused);
  EXPECT_FALSE(t.flags.rate);
  EXPECT_EQ(t.stable_flaps, 0.4);
  EXPECT_EQ(t.vs_smooth, 120);
  EXPECT_EQ(t.max_alt_ft, std::numeric_limits<double>::lowest());  // on the ground
  EXPECT_TRUE(t.log.empty());
}

TEST(TrackSample, ClockAdvance) {
  struct Case {
    double dt;
    double rate;
    double advance;
  };
  const Case cases[] = {
      {1, 1, 1},       {10, 1, 5},    {10, 4, 20},  {5, 1, 5},    {0.5, 2, 1},
      {10, 0, 5},      {3, -2, 3},    {-30, 1, 0},  {0, 1, 0},
      {std::nan(""), 1, 0},  // a broken sample time adds no time (and does not poison the clock)
      {1, std::numeric_limits<double>::infinity(), 1},
  };
  for (const auto& c : cases) {
    Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
    track_sample(t, at_ehamp(100));
    SimState s = at_ehamp(100);
    s.t = 100 + c.dt;
    s.sim_rate = c.rate;
    track_sample(t, s);
    EXPECT_DOUBLE_EQ(t.clock, c.advance) << "dt " << c.dt << " rate " << c.rate;
  }
}

TEST(TrackSample, PositionJumps) {
  struct Case {
    bool on_ground;
    double gs_kt;
    double rate;
    double move_nm;
    bool jump;
    double dt = 1;  // seconds between the two samples' times
  };
  const Case cases[] = {
      {false, 100, 1, 0.6, true},    // 2160 kt implied against a limit of 150 kt
      {false, 100, 1, 0.499, false}, // up to 0.5 NM is never a jump
      {true, 30, 1, 0.6, true},      // limit 45 kt on the ground at 30 kt
      {true, 0, 1, 0.51, true},      // at a standstill the limit is still 45 kt
      {false, 1500, 1, 0.6, false},  // 2250 kt limit at 1500 kt
      {false, 100, 8, 0.6, true},    // 8x: limit 1200 kt, implied 2160 kt
      {false, 200, 8, 0.6, false},   // 8x: limit 2400 kt
      // Samples built 50 ms apart, as when a busy client reads a burst of them
      {true, 150, 20, 1.0, false, 0.05},  // 20x on the takeoff roll: limit 4500 kt, 1 NM judged over 1 s
      {true, 150, 20, 1.5, true, 0.05},   // farther than 20x can go in a second
      {true, 30, 1, 0.6, true, 0.05},     // at 1x a burst changes nothing
  };
  for (const auto& c : cases) {
    SimState a = on_approach(100, 3000, 0);
    a.on_ground = c.on_ground;
    a.gs_kt = c.gs_kt;
    a.sim_rate = c.rate;
    Tracker t = new_tracker({"EHAM", "KJFK", std::nullopt}, std::nullopt);
    track_sample(t, a);
    SimState b = a;
    b.t += c.dt;
    b.at_ms += static_cast<std::int64_t>(c.dt * 1000);
    // Due east by move_nm.
    b.lon += c.move_nm / (60.04 * std::cos(a.lat * 0.017453292519943295));
    const double d = airports::great_circle_nm(a.lat, a.lon, b.lat, b.lon);
    auto events = track_sample(t, b);
    const bool jumped = !events.empty() && events.front().code == EventCode::Teleport;
    EXPECT_EQ(jumped, c.jump) << c.gs_kt << " kt, x" << c.rate << ", " << d << " NM in " << c.dt << " s";
    if (jumped) {
      EXPECT_EQ(std::get<double>(events.front().data->at("impliedKt")), std::round(d * 3600 / std::max(c.dt, 1.0)));
    }
  }
}

// A vertical speed that is not a number must not stay in the smoothed value for good, and a
// smoothed value restored as NaN recovers at the next sample.
TEST(TrackSample, NonFiniteInputsDoNotPoisonTheFilters) {
  Tracker t = new_tracker({"EHAM", "KJFK", std::nullopt}, std::nullopt);
  SimState s = on_approach(100, 3000, -800);
  s.gs_kt = 240;
  track_sample(t, s);
  auto step = [&](double vs, double move_lat) {
    s.t += 1;
    s.at_ms += 1000;
    s.lat -= move_lat;
    s.vs_fpm = vs;
    track_sample(t, s);
  };
  step(-800, 1.0 / 60 / 15);  // 240 kt
  ASSERT_DOUBLE_EQ(t.vs_smooth, -800);
  const double before = t.distance_nm;
  step(std::nan(""), 1.0 / 60 / 15);
  EXPECT_DOUBLE_EQ(t.vs_smooth, -800);
  EXPECT_NEAR(t.distance_nm - before, 1.0 / 15, 1e-3);
  step(-400, 1.0 / 60 / 15);
  EXPECT_TRUE(std::isfinite(t.vs_smooth));
  EXPECT_LT(t.vs_smooth, -400);

  t.vs_smooth = std::nan("");
  t.distance_nm = std::nan("");
  step(-500, 1.0 / 60 / 15);
  EXPECT_EQ(t.vs_smooth, -500);
  EXPECT_NEAR(t.distance_nm, 1.0 / 15, 1e-3);
}

// The running extremes (highest altitude, lowest approach height, lowest fuel in flight, landing g)
// and the jump limit skip a value that is not a number instead of keeping it: one odd sample must
// not switch off top of climb, the go-around, the refuel check or the landing g for the rest of the
// flight.
TEST(TrackSample, RunningExtremesSkipValuesThatAreNotNumbers) {
  const double nan = std::nan("");
  {
    SCOPED_TRACE("highest altitude after a first sample without one");
    Tracker t = new_tracker({"EHAM", "KJFK", std::nullopt}, std::nullopt);
    SimState s = on_approach(100, 3000, 0);
    s.press_alt_ft = nan;
    track_sample(t, s);
    s.t += 1;
    s.at_ms += 1000;
    s.press_alt_ft = 5000;
    track_sample(t, s);
    EXPECT_EQ(t.max_alt_ft, 5000);
  }
  {
    SCOPED_TRACE("lowest approach height after an approach begun without one");
    SimState s = on_approach(100, 2000, -700);
    Tracker t = approach_tracker(s);
    t.approach_min_agl = nan;
    s.t += 1;
    s.at_ms += 1000;
    s.agl_ft = 800;
    track_sample(t, s);
    EXPECT_EQ(t.approach_min_agl, 800);
  }
  {
    SCOPED_TRACE("lowest fuel in flight after a sample without fuel");
    SimState s = on_approach(100, 3000, 0);
    Tracker t = approach_tracker(s);
    t.phase = FlightPhase::Cruise;
    std::vector<std::string> raised;
    for (double fuel : {nan, 6000.0, 6060.0}) {
      s.t += 1;
      s.at_ms += 1000;
      s.fuel_kg = fuel;
      for (const auto& e : track_sample(t, s)) raised.emplace_back(event_code_name(e.code));
    }
    EXPECT_EQ(raised, std::vector<std::string>{"REFUEL_AIRBORNE"});
  }
  {
    SCOPED_TRACE("landing g after a touchdown sample without one");
    Tracker t = approach_tracker(on_approach(100, 20, -300));
    SimState s = on_approach(101, 0, -300);
    s.g_force = nan;
    track_sample(t, s);
    s.g_force = 1.6;
    const std::vector<FlightEvent> events = two_more_samples(t, s);
    ASSERT_EQ(codes(events), std::vector<std::string>{"TOUCHDOWN"});
    EXPECT_EQ(t.landing->g, 1.6);
    EXPECT_EQ(events[0].message, "Touchdown -300 fpm, 1.60 G, pitch 0.0\u00b0");
  }
  {
    SCOPED_TRACE("flap setting after a first sample without one");
    Tracker t = new_tracker({"EHAM", "KJFK", std::nullopt}, std::nullopt);
    SimState s = at_ehamp(100);
    s.flaps = nan;
    track_sample(t, s);
    std::vector<std::string> raised;
    for (double flaps : {0.25, 0.25, 0.25, 0.25, 0.5, 0.5, 0.5, 0.5}) {
      s.t += 1;
      s.at_ms += 1000;
      s.flaps = flaps;
      for (const auto& e : track_sample(t, s)) raised.emplace_back(e.message);
    }
    // The first known setting is taken as it stands, like the first sample's; the next is reported.
    EXPECT_EQ(raised, std::vector<std::string>{"Flap handle 50%"});
  }
  {
    SCOPED_TRACE("jump limit after a sample without ground speed");
    SimState s = on_approach(100, 3000, 0);
    Tracker t = new_tracker({"EHAM", "KJFK", std::nullopt}, std::nullopt);
    track_sample(t, s);
    s.t += 1;
    s.at_ms += 1000;
    s.gs_kt = nan;
    track_sample(t, s);
    s.t += 1;
    s.at_ms += 1000;
    s.gs_kt = 100;
    s.lon += 0.6 / (60.04 * std::cos(s.lat * 0.017453292519943295));
    EXPECT_EQ(codes(track_sample(t, s)), std::vector<std::string>{"TELEPORT"});
  }
}

// A sample whose position is not a number tells nothing about where the aircraft went: no jump, no
// reposition after a pause, no distance, in the air and on the ground alike (the airport distance
// puts such a position half the globe away, which must not read as a 10,800 NM jump).
TEST(TrackSample, APositionThatIsNotANumberIsNoJump) {
  struct Case {
    const char* name;
    bool on_ground;
    bool paused_over_it;
  };
  const Case cases[] = {
      {"in the air", false, false},
      {"on the ground at the departure", true, false},
      {"in the air, a pause begun on it", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t = new_tracker({"EBBR", "KJFK", std::nullopt}, std::nullopt);
    SimState s = on_approach(100, c.on_ground ? 0 : 3000, 0);
    s.gs_kt = c.on_ground ? 10 : 240;
    s.parking_brake = c.on_ground;  // no OUT while it rolls
    track_sample(t, s);
    const double lat = s.lat;
    std::vector<std::string> raised;
    auto step = [&](double to_lat, bool paused) {
      s.t += 1;
      s.at_ms += 1000;
      s.lat = to_lat;
      s.paused = paused;
      for (const auto& e : track_sample(t, s)) raised.emplace_back(event_code_name(e.code));
    };
    const double nm = c.on_ground ? 10.0 / 3600 : 240.0 / 3600;  // a second at the ground speed
    step(lat - nm / 60, false);
    const double before = t.distance_nm;
    step(std::nan(""), false);
    step(std::nan(""), c.paused_over_it);
    step(lat - 4 * nm / 60, false);
    step(lat - 5 * nm / 60, false);
    const std::vector<std::string> expected =
        c.paused_over_it ? std::vector<std::string>{"PAUSED", "RESUMED"} : std::vector<std::string>{};
    EXPECT_EQ(raised, expected);
    EXPECT_NEAR(t.distance_nm - before, c.on_ground ? 0 : nm, 1e-3);
  }
}

// Back on the ground across a gap in the samples: seen only when the last sample came at most
// 10 s before, by the samples' own clock and the wall clock alike; otherwise ON says the landing
// was not observed and no figures are kept.
TEST(Touchdown, AcrossAGapItIsNotObserved) {
  struct Case {
    const char* name;
    double dt_s;          // samples' own clock from the last airborne sample
    std::int64_t wall_s;  // wall clock
    bool seen;
  };
  const Case cases[] = {
      {"one second", 1, 1, true},
      {"ten seconds", 10, 10, true},
      {"the same instant", 0, 0, true},
      {"the link down for 30 s", 30, 30, false},
      {"a restart: the samples' clock starts again", -90, 300, false},
      {"a restart that happens to look short", 2, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimState a = on_approach(100, 50, -771);
    Tracker t = approach_tracker(a);
    SimState s = on_approach(100 + c.dt_s, 0, -100);
    s.at_ms = a.at_ms + c.wall_s * 1000;
    auto events = track_sample(t, s);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(t.landing);
    EXPECT_EQ(t.landing->observed, c.seen);
    EXPECT_EQ(events[0].message == "ON, landing not observed", !c.seen) << events[0].message;
    EXPECT_EQ(t.flags.pending_touchdown, c.seen);
    if (!c.seen) {
      EXPECT_EQ(t.oooi.on->at_ms, static_cast<std::uint64_t>(a.at_ms));
      EXPECT_FALSE(events[0].data->contains("rateFpm"));
    }
  }
}

TEST(Touchdown, Interpolation) {
  struct Case {
    const char* name;
    double a_agl, a_vs, a_pitch;  // the last airborne sample, 10 s (or dt) before
    double dt;
    double s_vs, s_pitch;
    bool without_a;
    double rate, pitch, after_a_s;  // expected: touchdown this many seconds after A
  };
  const Case cases[] = {
      {"halfway", 50, -600, 4, 10, -100, 2, false, -350, 3, 5},
      {"whole interval", 100, -600, 4, 10, -100, 2, false, -100, 2, 10},
      {"slow sink takes A", 50, -3, 4, 10, -100, 2, false, -3, 4, 0},
      {"climbing takes A", 50, 200, 4, 10, -100, 2, false, 200, 4, 0},
      {"same time takes A", 50, -600, 4, 0, -100, 2, false, -600, 4, 0},
      {"without A takes S", 50, -600, 4, 10, -100, 2, true, -100, 2, 10},
      {"A without a height takes A", std::nan(""), -600, 4, 10, -100, 2, false, -600, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimState a = on_approach(100, c.a_agl, c.a_vs);
    a.pitch_deg = c.a_pitch;
    Tracker t = approach_tracker(a);
    ASSERT_TRUE(t.last_airborne);
    if (c.without_a) t.last_airborne.reset();
    SimState s = on_approach(100 + c.dt, 0, c.s_vs);
    s.pitch_deg = c.s_pitch;
    auto events = track_sample(t, s);
    ASSERT_EQ(codes(events), std::vector<std::string>{"ON"});
    ASSERT_TRUE(t.landing);
    EXPECT_DOUBLE_EQ(t.landing->rate_fpm, c.rate);
    EXPECT_DOUBLE_EQ(t.landing->pitch_deg, c.pitch);
    const std::uint64_t expected_ms = static_cast<std::uint64_t>(a.at_ms + c.after_a_s * 1000);
    EXPECT_EQ(t.landing->at_ms, expected_ms);
    EXPECT_EQ(t.oooi.on->at_ms, expected_ms);
    EXPECT_EQ(t.landing->airport, "EBBR");
    EXPECT_EQ(t.phase, FlightPhase::Landing);
  }
}

// The touchdown time is interpolated in signed 64-bit: a wall clock set back between the last
// airborne sample and the touchdown gives a time between the two, never a wrapped one.
TEST(Touchdown, WallClockSetBack) {
  SimState a = on_approach(100, 50, -600);
  Tracker t = approach_tracker(a);
  SimState s = on_approach(110, 0, -100);
  s.at_ms = a.at_ms - 600'000;  // the wall clock went back ten minutes
  track_sample(t, s);
  ASSERT_TRUE(t.landing);
  EXPECT_EQ(t.landing->at_ms, static_cast<std::uint64_t>(a.at_ms - 300'000));
  EXPECT_EQ(t.log.front().at, "2025-05-01T09:56:40.000Z");
}

// A pause between the last airborne sample and the touchdown is no flight time, whichever way the
// link reports it: the MSFS link sends one paused sample and then nothing until the pause ends,
// the X-Plane link a paused sample every second. The figures and the touchdown time are those of
// the same second flown without the pause, and the clock stands still over the pause, the sample
// that ends it included.
TEST(Touchdown, APauseInTheFlareChangesNothing) {
  struct Case {
    const char* name;
    double resume_after_s;         // the first ground sample, after the last airborne one
    std::vector<double> paused_s;  // paused samples, after the last airborne one
    double clock_advance;          // over the ground sample, from the last airborne one
    double rate = 1;               // simulation rate
  };
  const Case cases[] = {
      {"no pause", 1, {}, 1},
      {"15 s, one paused sample (MSFS)", 16, {1}, 0},
      {"15 s, a paused sample every second (X-Plane)", 16,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0},
      {"15 s at 4x, one paused sample", 16, {1}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double rate = c.rate;
    SimState a = on_approach(100, 1.3 * rate, -650);
    a.sim_rate = rate;
    Tracker t = approach_tracker(a);
    const double clock_at_a = t.clock;
    for (double after : c.paused_s) {
      SimState p = a;
      p.t = a.t + after;
      p.at_ms = a.at_ms + static_cast<std::int64_t>(after * 1000);
      p.paused = true;
      track_sample(t, p);
    }
    SimState s = on_approach(100 + c.resume_after_s, 0, 0);
    s.sim_rate = rate;
    track_sample(t, s);
    ASSERT_TRUE(t.landing);
    EXPECT_TRUE(t.landing->observed);
    EXPECT_NEAR(t.landing->rate_fpm, -572, 1e-9);
    EXPECT_EQ(t.landing->at_ms, static_cast<std::uint64_t>(a.at_ms + 120));
    EXPECT_DOUBLE_EQ(t.clock - clock_at_a, c.clock_advance * rate);
  }
}

TEST(Touchdown, HardLandingAndTailstrikeBoundaries) {
  struct Case {
    double rate, g, pitch;
    std::vector<std::string> codes;
    const char* message;
    const char* second = nullptr;  // the second event's message
  };
  const Case cases[] = {
      {-600, 1.5, 5, {"TOUCHDOWN"}, "Touchdown -600 fpm, 1.50 G, pitch 5.0\u00b0"},
      // Figures in messages round like the data beside them, halves away from zero (fmt alone
      // would write "-600 fpm", "1.12 G" and "4.2°").
      {-600.5, 1.125, 4.25, {"TOUCHDOWN", "HARD_LANDING"}, "Touchdown -601 fpm, 1.13 G, pitch 4.3\u00b0",
       "Hard landing, -601 fpm, 1.13 G"},
      {-601, 1.5, 5, {"TOUCHDOWN", "HARD_LANDING"}, "Touchdown -601 fpm, 1.50 G, pitch 5.0\u00b0"},
      {-200, 2.0, 5, {"TOUCHDOWN"}, "Touchdown -200 fpm, 2.00 G, pitch 5.0\u00b0"},
      {-200, 2.01, 5, {"TOUCHDOWN", "HARD_LANDING"}, "Touchdown -200 fpm, 2.01 G, pitch 5.0\u00b0"},
      {-200, 1.2, 11.0, {"TOUCHDOWN"}, "Touchdown -200 fpm, 1.20 G, pitch 11.0\u00b0"},
      {-200, 1.2, 11.1, {"TOUCHDOWN", "TAILSTRIKE"}, "Touchdown -200 fpm, 1.20 G, pitch 11.1\u00b0"},
      {650, 2.5, 12, {"TOUCHDOWN", "HARD_LANDING", "TAILSTRIKE"},
       "Touchdown 650 fpm, 2.50 G, pitch 12.0\u00b0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SimState a = on_approach(100, 20, c.rate);
    a.pitch_deg = c.pitch;
    Tracker t = approach_tracker(a);
    t.last_airborne.reset();
    SimState s = on_approach(101, 0, c.rate);
    s.pitch_deg = c.pitch;
    s.g_force = c.g;
    track_sample(t, s);
    s.g_force = 1;
    const std::vector<FlightEvent> events = two_more_samples(t, s);
    EXPECT_EQ(codes(events), c.codes);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].at, t.log.front().at);  // stamped with the touchdown time
    if (c.second != nullptr) {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[1].message, c.second);
    }
  }
}

// A lift-off above 150 ft before the g window closes: the bounce, then the pending TOUCHDOWN, then
// the touch and go.
TEST(Touchdown, TouchAndGoInsideTheGWindow) {
  SimState a = on_approach(100, 20, -300);
  Tracker t = approach_tracker(a);
  track_sample(t, on_approach(101, 0, -300));
  auto events = track_sample(t, on_approach(102, 200, 1500));
  EXPECT_EQ(codes(events), (std::vector<std::string>{"BOUNCE", "TOUCHDOWN", "GO_AROUND"}));
  EXPECT_EQ(events.back().message, "Touch and go");
  EXPECT_FALSE(t.landing);
  EXPECT_FALSE(t.oooi.on);
  EXPECT_FALSE(t.flags.pending_touchdown);
  EXPECT_EQ(t.phase, FlightPhase::GoAround);
}

// Marks and hold starts take the sample's Unix time; a time before 1970 is stored as 0 rather than
// wrapped, and an event timed at such a hold start reads 1970-01-01.
TEST(Marks, TimeBeforeTheEpochIsStoredAsZero) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  SimState s = at_ehamp(100);
  s.at_ms = -5000;
  s.parking_brake = false;
  track_sample(t, s);
  for (int i = 1; i <= 3; ++i) {
    s.t += 1;
    s.at_ms += 1000;
    s.gs_kt = 5;
    s.lon += 0.00003;
    track_sample(t, s);
  }
  ASSERT_TRUE(t.oooi.out);
  EXPECT_EQ(t.oooi.out->at_ms, 0u);
  EXPECT_EQ(t.log.front().at, "1970-01-01T00:00:00.000Z");
}

TEST(TrackSample, OneSampleRaisesEventsInTheirOrder) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  SimState s = at_ehamp(100);
  track_sample(t, s);
  s.t = 101;
  s.paused = true;
  track_sample(t, s);
  s.t = 102;
  s.at_ms += 2000;
  s.paused = false;
  s.crashed = true;
  s.sim_rate = 2;
  s.beacon = true;
  s.slew = true;
  s.lon += 1.6 / (60.04 * std::cos(s.lat * 0.017453292519943295));
  auto events = track_sample(t, s);
  EXPECT_EQ(codes(events), (std::vector<std::string>{"CRASH", "RESUMED", "SIM_RESET",
                                                     "GROUND_REPOSITION", "SIM_RATE", "BEACON_ON"}));
}

}  // namespace
}  // namespace tre::flight
