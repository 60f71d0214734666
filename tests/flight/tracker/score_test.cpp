#include "flight/tracker/score.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tre::flight {
namespace {

std::vector<FlightEvent> log_of(std::initializer_list<std::pair<EventCode, int>> counts) {
  std::vector<FlightEvent> log;
  for (const auto& [code, n] : counts) {
    for (int i = 0; i < n; ++i) log.push_back(FlightEvent{"x", code, FlightPhase::Cruise, "m", {}});
  }
  return log;
}

TEST(FlightScore, Table) {
  using E = EventCode;
  struct Case {
    const char* name;
    double rate, g;
    std::vector<FlightEvent> log;
    std::optional<std::int64_t> used, planned;
    std::int64_t score;
  };
  const Case cases[] = {
      {"smooth", -180, 1.2, {}, 4800, 5000, 100},
      {"firm with bounce and overspeeds", -450, 1.9,
       log_of({{E::Bounce, 1}, {E::Overspeed, 2}}), std::nullopt, std::nullopt, 57},
      {"four slews count three", -100, 1.0, log_of({{E::Slew, 4}}), std::nullopt, std::nullopt, 25},
      {"crash", -100, 1.0, log_of({{E::Crash, 1}}), std::nullopt, std::nullopt, 0},
      {"-600.4 rounds to 600", -600.4, 1.0, {}, std::nullopt, std::nullopt, 85},
      {"-600.5 rounds to 601", -600.5, 1.0, {}, std::nullopt, std::nullopt, 70},
      {"-400 is the 95 band's end", -400, 1.0, {}, std::nullopt, std::nullopt, 95},
      {"-250 is still 100", -250, 1.0, {}, std::nullopt, std::nullopt, 100},
      {"climbing 300 counts like sinking", 300, 1.0, {}, std::nullopt, std::nullopt, 95},
      {"g 1.805 shows 1.81", -100, 1.805, {}, std::nullopt, std::nullopt, 85},
      {"g 1.804 shows 1.80", -100, 1.804, {}, std::nullopt, std::nullopt, 100},
      {"fuel 15.02 % over", -100, 1.0, {}, 5751, 5000, 95},
      {"fuel 15 % over", -100, 1.0, {}, 5750, 5000, 100},
      {"no planned fuel", -100, 1.0, {}, 9000, std::nullopt, 100},
      {"planned fuel 0", -100, 1.0, {}, 9000, 0, 100},
      {"no fuel used", -100, 1.0, {}, 0, 5000, 100},
      {"free codes", -100, 1.0,
       log_of({{E::RunwayVacated, 5}, {E::ParkingBrakeSet, 3}, {E::Diversion, 1},
               {E::SimConnected, 2}, {E::SimDisconnected, 2}, {E::Paused, 4}, {E::Resumed, 4},
               {E::SimReset, 3}, {E::GroundReposition, 3}, {E::LightsStrobe, 3}, {E::Out, 1},
               {E::Touchdown, 2}}),
       std::nullopt, std::nullopt, 100},
      {"every weight", -100, 1.0,
       log_of({{E::SimRate, 1}, {E::Teleport, 1}, {E::RefuelAirborne, 1}, {E::Stall, 1},
               {E::SpeedBelow10k, 1}, {E::LightsLandingBelow10k, 1}, {E::Tailstrike, 1},
               {E::HardLanding, 1}}),
       std::nullopt, std::nullopt, 0},
      {"light penalties", -100, 1.0,
       log_of({{E::SpeedBelow10k, 2}, {E::LightsLandingBelow10k, 5}}), std::nullopt, std::nullopt,
       91},
  };
  for (const auto& c : cases) {
    const Landing landing{c.rate, c.g, 5.0, 0, 0, std::nullopt};
    EXPECT_EQ(flight_score(landing, c.log, c.used, c.planned), c.score) << c.name;
  }
}

TEST(FlightScore, FromTheTracker) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  EXPECT_EQ(flight_score(t, 5000), std::nullopt);
  t.landing = Landing{-300, 1.3, 5, 0, 0, "EBBR"};
  EXPECT_EQ(flight_score(t, 5000), 95);
  t.oooi.out = Mark{0, 11000.4, 0, 0, 0};
  t.oooi.in = Mark{0, 5249.0, 0, 0, 0};  // 5751 kg used: more than 15 % over 5000
  EXPECT_EQ(flight_score(t, 5000), 90);
  t.oooi.in->fuel_kg = 5250.5;  // 5749.9 rounds to 5750: not over
  EXPECT_EQ(flight_score(t, 5000), 95);
  t.oooi.in->fuel_kg = 12000;  // refuelled on the ground: no fuel used
  EXPECT_EQ(flight_score(t, 5000), 95);
}

}  // namespace
}  // namespace tre::flight
