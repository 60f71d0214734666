// The golden flight: gate to gate from EGLL to EHAM. The whole event-code sequence, the block and
// air marks, the landing figures and the score are pinned here, so any change in a rule shows up as
// a difference in the flight as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flight/tracker/score.hpp"
#include "flight_script.hpp"
#include "tracker_script.hpp"

namespace tre::testing {
namespace {

TEST(GateToGate, EventSequenceFiguresAndScore) {
  auto script = load_flight_script(fixture_path("flights/gate_to_gate.flight"));
  ASSERT_TRUE(script) << script.error().message;
  const ScriptRun run = run_tracker_script(*script);
  for (const auto& failure : run.failures) ADD_FAILURE() << failure;

  const std::vector<std::string> golden = {
      "DOORS_OPEN",     "BOARDING_START", "DOORS_CLOSED",   "BOARDING_DONE",  "BEACON_ON",
      "OUT",            "PUSHBACK_START", "ENGINE_START",   "ENGINE_START",   "PUSHBACK_DONE",
      "FLAPS",          "TAXI_START",     "TAKEOFF_ROLL",   "OFF",            "GEAR_UP",
      "FLAPS",          "TOP_OF_CLIMB",   "TOP_OF_DESCENT", "APPROACH",       "GEAR_DOWN",
      "FLAPS",          "FLAPS",          "ON",             "TOUCHDOWN",      "RUNWAY_VACATED",
      "PARKING_BRAKE_SET", "ENGINE_SHUTDOWN", "IN",         "BEACON_OFF",     "DOORS_OPEN",
  };
  EXPECT_EQ(raised_codes(run), golden);

  // Each event carries the phase the tracker was in when it was built: the new one right after a
  // phase change (OUT in PUSHBACK, OFF in CLIMB, IN in ON_BLOCK), the old one before it.
  std::vector<std::string> phases;
  for (const auto& r : run.raised) {
    for (const auto& e : r.events) phases.emplace_back(flight::phase_name(e.phase));
  }
  const std::vector<std::string> golden_phases = {
      "PREFLIGHT", "BOARDING", "BOARDING", "BOARDING",  "BOARDING",  "PUSHBACK",
      "PUSHBACK",  "PUSHBACK", "PUSHBACK", "TAXI_OUT",  "TAXI_OUT",  "TAXI_OUT",
      "TAKEOFF",   "CLIMB",    "CLIMB",    "CLIMB",     "CRUISE",    "DESCENT",
      "APPROACH",  "APPROACH", "APPROACH", "APPROACH",  "LANDING",   "LANDING",
      "TAXI_IN",   "TAXI_IN",  "TAXI_IN",  "ON_BLOCK",  "ON_BLOCK",  "ON_BLOCK",
  };
  EXPECT_EQ(phases, golden_phases);

  const flight::Tracker& t = run.tracker;
  EXPECT_EQ(t.phase, flight::FlightPhase::Deboarding);
  ASSERT_TRUE(t.oooi.out && t.oooi.off && t.oooi.on && t.oooi.in);
  EXPECT_EQ(t.oooi.out->at_ms, static_cast<std::uint64_t>(script->unix_ms(140)));
  EXPECT_EQ(t.oooi.off->at_ms, static_cast<std::uint64_t>(script->unix_ms(531)));
  EXPECT_EQ(t.oooi.on->at_ms, static_cast<std::uint64_t>(script->unix_ms(2660)));
  EXPECT_EQ(t.oooi.in->at_ms, static_cast<std::uint64_t>(script->unix_ms(2770)));
  EXPECT_NEAR(t.oooi.out->fuel_kg - t.oooi.in->fuel_kg, 1563.92, 0.01);
  EXPECT_NEAR(t.distance_nm, 198.17, 0.01);  // airborne only: lift-off to touchdown
  EXPECT_EQ(t.cruise_alt_ft, 24000);
  EXPECT_EQ(t.zfw_kg, 52000);
  ASSERT_TRUE(t.landing);
  EXPECT_DOUBLE_EQ(t.landing->rate_fpm, -225);
  EXPECT_DOUBLE_EQ(t.landing->g, 1.2);
  EXPECT_DOUBLE_EQ(t.landing->pitch_deg, 5);
  EXPECT_EQ(t.landing->airport, "EHAM");
  EXPECT_EQ(t.actual_arr_icao, "EHAM");
  EXPECT_FALSE(t.diverted);
  EXPECT_EQ(flight::flight_score(t, script->planned_fuel_kg), 100);
  // The same flight against a plan of 1250 kg: 1564 kg used is more than 15 % over.
  EXPECT_EQ(flight::flight_score(t, 1250), 95);
}

}  // namespace
}  // namespace tre::testing
