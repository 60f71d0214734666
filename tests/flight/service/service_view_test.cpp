// The flight view: its keys in order, the figures it computes, and what it shows with parts of the
// flight missing.
#include <gtest/gtest.h>

#include "flight/service/filing.hpp"
#include "flight/service/flight_view.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using json::Json;

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

Mark mark_at(std::int64_t at_ms, double fuel, double weight = 0) {
  return Mark{static_cast<std::uint64_t>(at_ms), fuel, weight, 0, 0};
}

FlightEvent event(EventCode code) {
  return FlightEvent{"2025-05-01T10:00:00.000Z", code, FlightPhase::Cruise, "x", std::nullopt};
}

TEST(FlightView, JustStartedFlight) {
  const ActiveFlight f = testing::test_flight();
  const Json v = flight_view_to_json(flight_view_of(f, 3));
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"ctx", "phase", "phaseLabel", "out", "off", "on", "in", "live",
                                      "distanceNm", "cruiseLevel", "landingRateFpm", "landingG",
                                      "touchdownPitch", "bounces", "actualArrIcao", "diverted", "zfwKg",
                                      "towKg", "ldwKg", "blockMinutes", "airMinutes", "fuelUsedKg",
                                      "delayMinutes", "score", "events", "inbox", "queued",
                                      "lastReportOkAt", "lastError", "canFile", "filing", "filingError", "storeError"}));
  EXPECT_EQ(v["ctx"], serialize_flight_context(f.ctx));
  EXPECT_EQ(v["phase"], "PREFLIGHT");
  EXPECT_EQ(v["phaseLabel"], "Preflight");
  for (const char* mark : {"out", "off", "on", "in"}) {
    EXPECT_EQ(json::write_compact(v[mark]), R"({"at":null,"fuelKg":null})") << mark;
  }
  EXPECT_EQ(json::write_compact(v["live"]),
            R"({"altitudeFt":83,"flightLevel":1,"gsKt":0,"iasKt":0,"vsFpm":0,"fuelKg":7000,)"
            R"("heading":75,"onGround":true,"paused":false})");
  for (const char* key : {"blockMinutes", "airMinutes", "fuelUsedKg", "delayMinutes", "score",
                          "landingG", "towKg", "lastReportOkAt", "lastError"}) {
    EXPECT_TRUE(v[key].is_null()) << key;
  }
  EXPECT_EQ(v["bounces"], 0);
  EXPECT_EQ(v["canFile"], false);
  EXPECT_EQ(v["filing"], false);
  EXPECT_EQ(v["queued"], 3);
}

TEST(FlightView, CompletedFlightFigures) {
  ActiveFlight f = testing::test_flight();
  Tracker& t = f.tracker;
  const std::int64_t out = testing::kEpochMs + 14 * 60000 + 29999;  // 10:14:29.999Z
  t.oooi.out = mark_at(out, 7000);
  t.oooi.off = mark_at(out + 10 * 60000, 6850, 58850.4);
  t.oooi.on = mark_at(out + 70 * 60000 + 30000, 5700, 57700.5);
  t.oooi.in = mark_at(out + 76 * 60000, 5620);
  t.landing = Landing{-180.4, 1.805, 4.45, 0, 2, std::string("EHAM")};
  t.cruise_alt_ft = 23950;
  t.zfw_kg = 52000.5;
  t.distance_nm = 197.5;
  t.actual_arr_icao = "EHAM";
  f.last_report_ok_ms = testing::kEpochMs;
  f.last_error = "Reporting paused.";
  const FlightView v = flight_view_of(f, 0);
  EXPECT_EQ(v.block_minutes, 76);
  EXPECT_EQ(v.air_minutes, 61);  // 60.5 minutes, half away from zero
  EXPECT_EQ(v.fuel_used_kg, 1380);
  EXPECT_EQ(v.delay_minutes, 14);
  EXPECT_EQ(v.tow_kg, 58850);
  EXPECT_EQ(v.ldw_kg, 57701);
  EXPECT_EQ(v.zfw_kg, 52001);
  EXPECT_EQ(v.cruise_level, 240);
  EXPECT_EQ(v.distance_nm, 198);
  EXPECT_EQ(v.landing_rate_fpm, -180);
  EXPECT_EQ(v.landing_g, 1.81);
  EXPECT_EQ(v.touchdown_pitch, 4.5);
  EXPECT_EQ(v.bounces, 2u);
  // 100 for the rate, 15 for g 1.81, no fuel penalty (1380 kg of 5000 planned).
  EXPECT_EQ(v.score, 85);
  EXPECT_TRUE(v.can_file);
  EXPECT_EQ(v.last_report_ok_at, "2025-05-01T10:00:00.000Z");
  EXPECT_EQ(v.last_error, "Reporting paused.");
  const Json j = flight_view_to_json(v);
  EXPECT_EQ(json::write_compact(j["out"]), R"({"at":"2025-05-01T10:14:29.999Z","fuelKg":7000})");
  EXPECT_EQ(json::write_compact(j["landingG"]), "1.81");
}

// A landing made while the client saw nothing: no figures shown, filed or scored.
TEST(FlightView, ALandingNotObservedHasNoFigures) {
  ActiveFlight f = testing::test_flight();
  auto& o = f.tracker.oooi;
  o.out = mark_at(testing::kEpochMs, 7000);
  o.off = mark_at(testing::kEpochMs + 600000, 6900);
  o.on = mark_at(testing::kEpochMs + 3600000, 3100);
  o.in = mark_at(testing::kEpochMs + 3900000, 3000);
  Landing unseen;
  unseen.at_ms = f.tracker.oooi.on->at_ms;
  unseen.observed = false;
  f.tracker.landing = unseen;
  f.tracker.log.push_back(event(EventCode::Overspeed));
  const FlightView v = flight_view_of(f, 0);
  EXPECT_FALSE(v.landing_rate_fpm);
  EXPECT_FALSE(v.landing_g);
  EXPECT_FALSE(v.touchdown_pitch);
  EXPECT_EQ(v.score, 95);  // 100, less the overspeed: the landing neither helps nor costs
  const CompleteFlight r = build_complete_flight(f, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(r.landing_rate_fpm, 0);
  EXPECT_EQ(r.landing_g, 1.0);
  EXPECT_FALSE(r.touchdown_pitch);
}

TEST(FlightView, ScoreFromTheWholeLog) {
  ActiveFlight f = testing::test_flight();
  f.tracker.landing = Landing{-450, 1.9, 3, 0, 1, std::nullopt};
  f.tracker.oooi.on = mark_at(testing::kEpochMs, 5000);
  f.tracker.log.push_back(event(EventCode::Bounce));
  f.tracker.log.push_back(event(EventCode::Overspeed));
  f.tracker.log.push_back(event(EventCode::Overspeed));
  EXPECT_EQ(flight_view_of(f, 0).score, 57);  // 85 - 15 - 3 - 10

  // 400 events: the view keeps entries 251 to 400, the score counts all of them (three SLEWs
  // count, the rest do not).
  f.tracker.log.clear();
  f.tracker.landing = Landing{-100, 1.0, 3, 0, 0, std::nullopt};
  for (int i = 0; i < 400; ++i) {
    FlightEvent e = event(i < 4 ? EventCode::Slew : EventCode::Flaps);
    e.message = std::to_string(i + 1);
    f.tracker.log.push_back(e);
  }
  const FlightView v = flight_view_of(f, 0);
  ASSERT_EQ(v.events.size(), 150u);
  EXPECT_EQ(v.events.front().message, "251");
  EXPECT_EQ(v.events.back().message, "400");
  EXPECT_EQ(v.score, 100 - 75);
}

TEST(FlightView, DelayTable) {
  struct Case {
    const char* sched;
    std::int64_t out_ms;
    std::optional<std::int64_t> delay;
  };
  const std::int64_t t0 = testing::kEpochMs;  // 10:00:00Z
  const Case cases[] = {
      {"2025-05-01T10:00:00Z", t0 + 14 * 60000 + 29999, 14},
      {"2025-05-01T10:00:00Z", t0 - 5 * 60000, -5},
      {"2025-05-01t10:00:00z", t0 + 60000, 1},
      {"2025-05-01 10:00:00.5Z", t0 + 90500, 2},   // 1.5 minutes rounds away from zero
      {"2025-05-01T12:00:00+02:00", t0 + 60000, 1},
      {"2025-05-01T09:30:00-00:30", t0 + 60000, 1},
      {"2025-05-01T10:00:00.123456789Z", t0 + 123, 0},
      {"2025-05-01T10:00:00", t0, std::nullopt},     // no offset
      {"2025-05-01", t0, std::nullopt},
      {"10:00", t0, std::nullopt},
      {"2025-02-30T10:00:00Z", t0, std::nullopt},
      {"2025-05-01T24:00:00Z", t0, std::nullopt},
      {"2025-05-01T10:00:00Zjunk", t0, std::nullopt},
  };
  for (const Case& c : cases) {
    ActiveFlight f = testing::test_flight();
    f.ctx.sched_out = c.sched;
    f.tracker.oooi.out = mark_at(c.out_ms, 7000);
    EXPECT_EQ(flight_view_of(f, 0).delay_minutes, c.delay) << c.sched;
  }
  ActiveFlight no_out = testing::test_flight();
  EXPECT_FALSE(flight_view_of(no_out, 0).delay_minutes);
  EXPECT_EQ(parse_rfc3339_ms("2025-05-01T10:00:00.123456Z"), t0 + 123);
}

TEST(FlightView, LiveHeadingWrapsAndNonFiniteLandingIsNull) {
  ActiveFlight f = testing::test_flight();
  f.last_sample->heading_true = 359.6;
  EXPECT_EQ(flight_view_of(f, 0).live->heading, 0);
  f.last_sample->heading_true = -1.2;
  EXPECT_EQ(flight_view_of(f, 0).live->heading, 359);
  f.last_sample.reset();
  EXPECT_FALSE(flight_view_of(f, 0).live);

  f.tracker.landing = Landing{-100, std::nan(""), 2, 0, 0, std::nullopt};
  EXPECT_TRUE(flight_view_to_json(flight_view_of(f, 0))["landingG"].is_null());
}

TEST(FlightView, BuiltFromTheServiceWithItsQueueCount) {
  testing::TempStore temp;
  FakeClock clock(testing::kEpochMs);
  auto service = testing::make_service(temp.store(), clock);
  EXPECT_FALSE(build_flight_view(*service));
  ASSERT_TRUE(service->begin_flight(testing::test_flight("P-1")));
  ASSERT_TRUE(temp.store()->insert_outbox("P-1", OutboxKind::Event, "{}"));
  ASSERT_TRUE(temp.store()->insert_outbox("P-1", OutboxKind::Position, "{}"));
  ASSERT_TRUE(temp.store()->insert_outbox("P-2", OutboxKind::Position, "{}"));
  EXPECT_EQ(build_flight_view(*service)->queued, 2);
  // A count that fails shows 0 queued; the view is still built.
  temp.exec("DROP TABLE outbox");
  auto view = build_flight_view(*service);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->queued, 0);
}

}  // namespace
}  // namespace tre::flight
