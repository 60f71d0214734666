// docs/formats/xplane-web-api.md: the capabilities, lookup, result and update documents on the page
// read as the link reads them, and the lookup address and the subscription are the link's own bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "format_page.hpp"
#include "sim/xplane/xplane_datarefs.hpp"

namespace tre::testing {
namespace {

namespace xp = sim::xplane;
constexpr const char* kXplaneWebApiPage = "xplane-web-api.md";

TEST(XplaneWebApiPage, Capabilities) {
  auto caps = xp::read_capabilities(format_example(kXplaneWebApiPage, "capabilities"));
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_EQ(xp::choose_api_version(*caps), "v2");
  EXPECT_EQ(xp::connected_text(caps->xplane_version), "Connected to X-Plane 12.1.4");
}

TEST(XplaneWebApiPage, LookupAndSubscription) {
  const std::vector<std::string> names = {"sim/flightmodel/position/latitude", "sim/flightmodel/position/longitude"};
  EXPECT_EQ(xp::lookup_url("localhost:8086", "v2", names), example_line(kXplaneWebApiPage, "lookup-url"));

  auto ids = xp::read_dataref_list(format_example(kXplaneWebApiPage, "dataref-list"));
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->size(), 8u);
  EXPECT_EQ(xp::build_subscription(*ids).message, example_line(kXplaneWebApiPage, "subscription"));
}

TEST(XplaneWebApiPage, UpdateMessage) {
  auto ids = xp::read_dataref_list(format_example(kXplaneWebApiPage, "dataref-list"));
  ASSERT_TRUE(ids);
  const auto sub = xp::build_subscription(*ids);
  xp::XplaneValues values;
  EXPECT_EQ(xp::apply_message(format_example(kXplaneWebApiPage, "update"), sub.fields_by_id, values), "dataref_update_values");
  const sim::SimState s = xp::convert_datarefs(values, 0, 0);
  const sim::AircraftIdentity id = xp::identity_of(values);
  EXPECT_EQ(fmt::format("lat={} lon={} alt_ft={} engines={} running={} icao={} tail={} title={}", s.lat, s.lon,
                        std::lround(s.alt_ft), s.engine_count, s.engines_running, id.icao, id.tail, id.title),
            example_line(kXplaneWebApiPage, "update-taken"));
}

TEST(XplaneWebApiPage, RefusedSubscription) {
  auto answer = xp::read_result(example_line(kXplaneWebApiPage, "result-refused"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->req_id, 1u);
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->error_code, "invalid_dataref_id");
  EXPECT_EQ(answer->error_message, "Dataref id 1001 doesn't exist");
}

}  // namespace
}  // namespace tre::testing
