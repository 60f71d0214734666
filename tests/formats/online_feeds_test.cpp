// docs/formats/online-feeds.md: the page's feed gives the page's level for its callsign, each filed
// altitude gives the page's level, and the addresses are the feed task's.
#include <gtest/gtest.h>

#include <string>

#include "flight/service/feed.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

constexpr const char* kOnlineFeedsPage = "online-feeds.md";

TEST(OnlineFeedsPage, Feed) {
  const std::string feed = format_example(kOnlineFeedsPage, "feed");
  for (const auto& line : example_lines(format_example(kOnlineFeedsPage, "levels"))) {
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const auto level = flight::feed_flight_level(feed, line.substr(0, arrow));
    EXPECT_EQ(level ? std::to_string(*level) : "none", line.substr(arrow + 4)) << line;
  }
  EXPECT_FALSE(flight::find_feed_pilot(feed.substr(0, feed.rfind('}')), "TRL12K")) << "a document cut short";

  const flight::FeedHosts hosts{"data.vatsim.net", "fsdn.example.org:8443"};
  EXPECT_EQ(flight::feed_url(flight::NetworkKind::Vatsim, hosts),
            std::optional<std::string>("https://data.vatsim.net/v3/vatsim-data.json"));
  EXPECT_EQ(flight::feed_url(flight::NetworkKind::Fsdn, hosts),
            std::optional<std::string>("https://fsdn.example.org:8443/api/v1/data/openfsd-data.json"));
  EXPECT_FALSE(flight::feed_url(flight::NetworkKind::Fsdn, flight::FeedHosts{}));
}

TEST(OnlineFeedsPage, FiledAltitudes) {
  for (const auto& line : example_lines(format_example(kOnlineFeedsPage, "altitudes"))) {
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const auto level = flight::flight_level_from_altitude(line.substr(0, arrow));
    EXPECT_EQ(level ? std::to_string(*level) : "none", line.substr(arrow + 4)) << line;
  }
}

}  // namespace
}  // namespace tre::testing
