// docs/formats/flight-scripts.md: the page's script parses and holds every expectation it states
// when run through the tracker.
#include <gtest/gtest.h>

#include <string>

#include "flight_script.hpp"
#include "format_page.hpp"
#include "tracker_script.hpp"

namespace tre::testing {
namespace {

TEST(FlightScriptsPage, ExampleHolds) {
  auto script = parse_flight_script(format_example("flight-scripts.md", "script"), "flight-scripts.md");
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(script->dep_icao, "EHAM");
  EXPECT_EQ(script->arr_icao, "EBBR");
  EXPECT_EQ(script->sample_ms.back(), 99000);
  const ScriptRun run = run_tracker_script(*script);
  for (const auto& failure : run.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(raised_codes(run), (std::vector<std::string>{"OUT", "TAXI_START", "TAKEOFF_ROLL", "OFF"}));
}

}  // namespace
}  // namespace tre::testing
