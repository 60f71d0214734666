// Every flight script in tests/fixtures/flights is one table-driven test of the tracker: the script
// names the phase, the events (all of them, in order) and tracker figures at given times.
#include <gtest/gtest.h>

#include <string>

#include "flight/tracker/tracker_json.hpp"
#include "flight_script.hpp"
#include "tracker_script.hpp"

namespace tre::testing {
namespace {

std::vector<std::string> script_names() {
  std::vector<std::string> names;
  for (const auto& path : fixture_files("flights", ".flight")) {
    names.push_back(path.filename().string());
  }
  return names;
}

class FlightScripts : public ::testing::TestWithParam<std::string> {};

TEST_P(FlightScripts, HoldsItsExpectations) {
  auto script = load_flight_script(fixture_path("flights/" + GetParam()));
  ASSERT_TRUE(script) << script.error().message;
  // A client restart restores the tracker from its stored form, as the active flight is.
  RunOptions options;
  options.restart = [](const flight::Tracker& t) {
    auto back = json::parse_strict(json::write_compact(flight::tracker_to_json(t)));
    auto tracker = back ? flight::read_tracker(*back) : Result<flight::Tracker>(back.error());
    EXPECT_TRUE(tracker) << tracker.error().message;
    return tracker ? *tracker : t;
  };
  const ScriptRun run = run_tracker_script(*script, options);
  for (const auto& failure : run.failures) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FlightScripts, ::testing::ValuesIn(script_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.rfind('.'));
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tre::testing
