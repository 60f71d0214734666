// docs/formats/floor-deliveries.md: the page's deliveries file is what the bench writes for the
// recording it describes, and the floor reads it back into those deliveries.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "floor_deliveries.h"
#include "floor_deliveries_file.hpp"
#include "format_page.hpp"
#include "shell/page_scripts.hpp"

namespace tre::testing {
namespace {

TEST(FloorDeliveriesPage, WrittenAndRead) {
  const std::string file = format_example("floor-deliveries.md", "deliveries");
  using nlohmann::json;
  auto delivery = [](double at, const char* name, const char* payload) {
    return json{{"at", at}, {"events", json::array({json::array({name, payload})})}};
  };
  const json recording = {{"duration", 1000.2},
                          {"deliveries", json::array({delivery(0, "sim", R"({"connected":true})"),
                                                      delivery(412.4, "flight", R"({"phase":"cruise"})")})}};
  EXPECT_EQ(bench::deliveries_file(recording), file);

  gint64 round_us = 0;
  GArray* list = g_array_new(FALSE, FALSE, sizeof(Delivery));
  ASSERT_TRUE(floor_parse_deliveries(file.data(), file.size(), &round_us, list));
  EXPECT_EQ(round_us, 1'000'000);
  ASSERT_EQ(list->len, 2u);
  const Delivery& first = g_array_index(list, Delivery, 0);
  const Delivery& second = g_array_index(list, Delivery, 1);
  EXPECT_EQ(first.at_us, 0);
  EXPECT_EQ(std::string(first.script, first.length), shell::event_script("sim", R"({"connected":true})") + "\n");
  EXPECT_EQ(second.at_us, 412'000);
  EXPECT_EQ(std::string(second.script, second.length),
            shell::event_script("flight", R"({"phase":"cruise"})") + "\n");
  g_array_free(list, TRUE);

  // An offset outside the round breaks the form.
  GArray* refused = g_array_new(FALSE, FALSE, sizeof(Delivery));
  EXPECT_FALSE(floor_parse_deliveries("1000\n1000 1\nx", 13, &round_us, refused));
  g_array_free(refused, TRUE);
}

}  // namespace
}  // namespace tre::testing
