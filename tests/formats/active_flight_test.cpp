// docs/formats/active-flight.md: the page's document is what the flight service stores for the
// flight it describes, key for key and in order, and it reads back as that flight.
#include <gtest/gtest.h>

#include <string>

#include "flight/service/active_flight.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

// The page's flight: started, nothing flown yet.
flight::ActiveFlight page_flight() {
  flight::ActiveFlight f;
  f.ctx.pirep_id = "p-1001";
  f.ctx.callsign = "TVR123";
  f.ctx.flight_number = "123";
  f.ctx.dep_icao = "EGLL";
  f.ctx.arr_icao = "EHAM";
  f.ctx.alt_icao = "EBBR";
  f.ctx.aircraft = api::AircraftRef{42, "G-TRLN", "A320", "A320-200", std::string("EGLL"), std::nullopt};
  f.ctx.simulator = sim::SimKind::Msfs;
  f.ctx.sim_aircraft = "Airbus A320neo";
  f.ctx.network = flight::NetworkKind::Vatsim;
  f.ctx.sched_out = "2025-05-01T10:00:00Z";
  f.ctx.planned_fuel_kg = 5400;
  f.ctx.cruise_level = 350;
  f.ctx.started_at_ms = 1746093600000;
  f.tracker = flight::new_tracker(flight::PlanInfo{"EGLL", "EHAM", std::string("EBBR")}, 350);
  return f;
}

TEST(ActiveFlightPage, DocumentIsWhatTheServiceStores) {
  const std::string example = format_example("active-flight.md", "document");
  const flight::ActiveFlight flight = page_flight();
  auto doc = json::parse_strict(example);
  ASSERT_TRUE(doc) << doc.error().message << "\nthe code writes\n"
                   << json::write_pretty(flight::active_flight_to_json(flight));
  EXPECT_EQ(json::write_compact(*doc), flight::serialize_active_flight(flight))
      << "the code writes\n" << json::write_pretty(flight::active_flight_to_json(flight));
  auto back = flight::read_active_flight(*doc);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == flight);
}

}  // namespace
}  // namespace tre::testing
