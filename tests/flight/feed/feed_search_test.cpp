// Reading a network feed: filed altitude texts to flight levels, callsign matching, which documents
// read and which do not, and the first matching pilot of a realistic document.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/feeds/feed_documents.hpp"
#include "flight/service/feed.hpp"

namespace tre::flight {
namespace {

using fake::FeedJson;

TEST(FeedLevel, AltitudeTextsGiveFlightLevels) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> level;
  };
  const Case cases[] = {
      {"FL350", 350},  {"35000", 350},  {"F350", 350},  {"A045", 45},     {"350", 350},
      {"35050", 351},  {"35049", 350},  {"1000", 10},   {"fl 350", 350},  {" FL350\t", 350},
      {"\u00a0FL350\u3000", 350},       {"F-350", 350}, {"999", 999},     {"99949", 999},
      {"M1100", std::nullopt},          {"S1130", std::nullopt},          {"s1130", std::nullopt},
      {"VFR", std::nullopt},            {"", std::nullopt},               {"   ", std::nullopt},
      {"0", std::nullopt},              {"FL000", std::nullopt},          {"FL1000", std::nullopt},
      {"99950", std::nullopt},          {"garbage", std::nullopt},        {"FL", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flight_level_from_altitude(c.text), c.level) << '"' << c.text << '"';
  }
}

TEST(FeedCallsign, KeyAndMatchRules) {
  EXPECT_EQ(callsign_key("  abc123 "), "ABC123");
  EXPECT_EQ(callsign_key("\u2003tvr123\u00a0"), "TVR123");
  struct Case {
    const char* pilot;
    bool matches;
  };
  const Case cases[] = {
      {"ABC123", true},   {"abc123", true},  {" AbC123  ", true}, {"ABC1234", false},
      {"ABC12", false},   {"XABC123", false}, {"ABC 123", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callsign_matches(c.pilot, callsign_key(" abc123 ")), c.matches) << '"' << c.pilot << '"';
  }
  for (const char* pilot : {"", "  ", "ABC123"}) {
    EXPECT_FALSE(callsign_matches(pilot, callsign_key(" "))) << '"' << pilot << '"';
  }
}

// A flight without a callsign takes no level from a pilot whose callsign is missing or empty.
TEST(FeedSearch, AnEmptyCallsignMatchesNobody) {
  const std::string body =
      R"({"pilots":[{"cid":1,"flight_plan":{"altitude":"FL100"}},{"callsign":" ","flight_plan":{"altitude":"FL120"}},)"
      R"({"callsign":"TVR123","flight_plan":{"altitude":"FL350"}}]})";
  for (const char* callsign : {"", " \t"}) {
    const auto r = find_feed_pilot(body, callsign_key(callsign));
    ASSERT_TRUE(r.ok()) << '"' << callsign << '"';
    EXPECT_FALSE(r->has_value()) << '"' << callsign << '"';
    EXPECT_EQ(feed_flight_level(body, callsign), std::nullopt) << '"' << callsign << '"';
  }
  EXPECT_EQ(feed_flight_level(body, "TVR123"), 350);
}

std::string doc_with(const std::vector<FeedJson>& pilots) {
  FeedJson doc = FeedJson::object();
  doc["pilots"] = pilots;
  return doc.dump();
}

TEST(FeedSearch, DocumentsThatReadAndThoseThatDoNot) {
  struct Case {
    const char* name;
    std::string body;
    bool readable;
    bool found;
  };
  const Case cases[] = {
      {"no pilots key", R"({"general":{"version":3}})", true, false},
      {"empty pilots", R"({"pilots":[]})", true, false},
      {"pilot without callsign or plan", R"({"pilots":[{"cid":1}]})", true, false},
      {"plan null", R"({"pilots":[{"callsign":"TVR123","flight_plan":null}]})", true, true},
      {"plan without altitude", R"({"pilots":[{"callsign":"TVR123","flight_plan":{"route":"DCT"}}]})", true, true},
      {"other keys of any type skipped", R"({"x":[1,{"pilots":5}],"pilots":[{"callsign":"TVR123","altitude":3,"flight_plan":{"altitude":"FL350","alt":[{}]}}],"y":null})", true, true},
      {"altitude a number", R"({"pilots":[{"callsign":"TVR123","flight_plan":{"altitude":35000}}]})", false, false},
      {"altitude a number after the match", R"({"pilots":[{"callsign":"TVR123","flight_plan":{"altitude":"FL350"}},{"callsign":"X","flight_plan":{"altitude":350}}]})", false, false},
      {"callsign null", R"({"pilots":[{"callsign":null}]})", false, false},
      {"pilots an object", R"({"pilots":{}})", false, false},
      {"pilots null", R"({"pilots":null})", false, false},
      {"pilot a text", R"({"pilots":["TVR123"]})", false, false},
      {"plan a text", R"({"pilots":[{"callsign":"TVR123","flight_plan":"FL350"}]})", false, false},
      {"document an array", R"([{"pilots":[]}])", false, false},
      {"cut short", R"({"pilots":[{"callsign":"TVR123")", false, false},
      {"text after the document", R"({"pilots":[]} {})", false, false},
      {"empty body", "", false, false},
      {"callsign twice", R"({"pilots":[{"callsign":"X","callsign":"TVR123"}]})", false, false},
  };
  for (const auto& c : cases) {
    auto r = find_feed_pilot(c.body, "TVR123");
    EXPECT_EQ(r.ok(), c.readable) << c.name;
    if (r) {
      EXPECT_EQ(r->has_value(), c.found) << c.name;
    }
  }
}

TEST(FeedSearch, FirstMatchWinsEvenWithoutAPlan) {
  const std::string body = doc_with({fake::feed_pilot("TVR123", std::nullopt, false), fake::feed_pilot("TVR123", "FL370")});
  auto r = find_feed_pilot(body, "TVR123");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE((*r)->has_plan);
  EXPECT_EQ(feed_flight_level(body, "tvr123"), std::nullopt);
}

TEST(FeedSearch, RealisticDocumentFindsThePilotAmongThousands) {
  fake::FeedDocumentOptions options;
  options.generated_pilots = 5000;
  options.pilots = {fake::feed_pilot("TVR1234", "FL390"), fake::feed_pilot(" tvr123 ", "FL350")};
  // A prefiled plan with the same callsign is not a connected pilot.
  options.prefiles = {fake::feed_pilot("TVR123", "FL410")};
  const std::string body = fake::feed_document(options);
  EXPECT_EQ(feed_flight_level(body, " TVR123"), 350);
  EXPECT_EQ(feed_flight_level(body, "TVR1234"), 390);
  EXPECT_EQ(feed_flight_level(body, "TVR999"), std::nullopt);
}

TEST(FeedSearch, BrokenUtf8ReadsAsReplacementCharacters) {
  // A stray byte in a name elsewhere must not make the whole feed unreadable.
  const std::string body = std::string(R"({"pilots":[{"callsign":"X","name":"J)") + "\xff\xfe" +
                           R"("},{"callsign":"TVR123","flight_plan":{"altitude":"FL350"}}]})";
  EXPECT_EQ(feed_flight_level(body, "TVR123"), 350);
}

TEST(FeedUrl, NetworksAndHosts) {
  FeedHosts hosts;
  hosts.fsdn = "feed.example:8443";
  EXPECT_EQ(feed_url(NetworkKind::Vatsim, hosts), "https://data.vatsim.net/v3/vatsim-data.json");
  EXPECT_EQ(feed_url(NetworkKind::Fsdn, hosts), "https://feed.example:8443/api/v1/data/openfsd-data.json");
  EXPECT_EQ(feed_url(NetworkKind::Offline, hosts), std::nullopt);
  EXPECT_EQ(feed_url(NetworkKind::Pilotedge, hosts), std::nullopt);
  for (const char* bad : {"", "evil.example/x?", "user@host", "a b", "host#frag"}) {
    hosts.vatsim = bad;
    EXPECT_EQ(feed_url(NetworkKind::Vatsim, hosts), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tre::flight
