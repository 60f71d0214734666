// Presence reports: the report body, the one-minute cadence on sample time, the placeholder and
// the 180 s expiry as the listener sees them, the airline's answer, and what reaches the fake
// airline (and what does not: no report during a flight, none without a signed-in pilot).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/fixture.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "flight/service/presence.hpp"
#include "flight/service/presence_task.hpp"
#include "../service/service_fixture.hpp"

namespace tre::flight {
namespace {

using testing::kEpochMs;

// Every value the listener received, in order (none as nullopt).
struct ListenerLog {
  std::mutex mutex;
  std::vector<std::optional<CrewPresenceAck>> seen;
  void attach(FlightService& service) {
    set_presence_listener(service, [this](std::optional<CrewPresenceAck> ack) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(ack));
    });
  }
  std::vector<std::optional<CrewPresenceAck>> values() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

sim::SimState seat_sample(std::int64_t at_ms, std::optional<sim::SharedSeat> seat, bool paused = false) {
  sim::SimState s = testing::parked_at_egll(at_ms);
  s.shared_seat = seat;
  s.paused = paused;
  return s;
}

constexpr sim::SharedSeat kGuestPilot{true, 0};

struct PresenceFixture : ::testing::Test {
  testing::TempStore temp;
  FakeClock clock;
  std::unique_ptr<FlightService> service = testing::make_service(temp.store(), clock);
  ListenerLog log;
  void SetUp() override { log.attach(*service); }

  // Runs the per-sample decision and gives the sample times (seconds after the epoch) that reported.
  std::vector<std::int64_t> run(const std::vector<sim::SimState>& samples, std::string_view icao) {
    std::vector<std::int64_t> reported;
    for (const auto& s : samples) {
      if (presence_step(*service, s, icao)) reported.push_back((s.at_ms - kEpochMs) / 1000);
    }
    return reported;
  }
};

TEST(PresenceReportBody, ExactBodyFromTheSample) {
  sim::SimState s = testing::parked_at_egll(kEpochMs + 1234);
  s.lat = 95.5;
  s.lon = -200;
  s.ind_alt_ft = 35000.5;
  const PresenceReport r = build_presence_report(s, "B738-800", presence_role_of(2));
  EXPECT_EQ(json::write_compact(presence_report_json(r)),
            R"({"at":"2025-05-01T10:00:01.234Z","lat":90.0,"lon":-180.0,"altitudeFt":35001,"aircraftIcao":"B738","role":"JUMPSEAT"})");
  s.lat = 51.5;
  s.lon = -0.25;
  s.ind_alt_ft = -12.5;
  EXPECT_EQ(json::write_compact(presence_report_json(build_presence_report(s, "A3", presence_role_of(1)))),
            R"({"at":"2025-05-01T10:00:01.234Z","lat":51.5,"lon":-0.25,"altitudeFt":-13,"aircraftIcao":"A3","role":"COPILOT"})");
  EXPECT_EQ(presence_role_of(7), PresenceRole::Jumpseat);
}

TEST_F(PresenceFixture, CadenceOnSampleTime) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> seconds;  // guest-seat samples at these seconds
    std::string icao;
    bool paused;
    std::vector<std::int64_t> reports;
  };
  std::vector<std::int64_t> every_second;
  for (std::int64_t t = 0; t <= 120; ++t) every_second.push_back(t);
  const std::vector<Case> cases = {
      {"every second for two minutes", every_second, "A320", false, {0, 60, 120}},
      {"59.999 s is not yet a minute", {0, 59, 61}, "A320", false, {0, 61}},
      {"empty type", every_second, "", false, {}},
      {"one-byte type", every_second, "A", false, {}},
      {"two-byte type", {0, 30, 90}, "A3", false, {0, 90}},
      {"paused", every_second, "A320", true, {}},
  };
  for (const auto& c : cases) {
    testing::TempStore store;
    service = testing::make_service(store.store(), clock);
    log.seen.clear();
    log.attach(*service);
    std::vector<sim::SimState> samples;
    for (auto t : c.seconds) samples.push_back(seat_sample(kEpochMs + t * 1000, kGuestPilot, c.paused));
    EXPECT_EQ(run(samples, c.icao), c.reports) << c.name;
    // The seat alone, once, whatever was reported.
    const CrewPresenceAck placeholder{"Pilot", std::nullopt, std::nullopt, std::nullopt, 0};
    EXPECT_EQ(log.values(), (std::vector<std::optional<CrewPresenceAck>>{placeholder})) << c.name;
    EXPECT_EQ(serialize_crew_presence(read_presence_context(*service)),
              R"({"role":"Pilot","pirepId":null,"callsign":null,"flightNumber":null,"seenMinutes":0})");
  }
}

TEST_F(PresenceFixture, ExpiresOnlyMoreThan180SecondsAfterTheLastGuestSeat) {
  // Paused guest-seat samples still count as the seat being there.
  run({seat_sample(kEpochMs, kGuestPilot), seat_sample(kEpochMs + 10000, kGuestPilot, true)}, "A320");
  const std::vector<sim::SimState> after = {
      seat_sample(kEpochMs + 100000, std::nullopt),
      seat_sample(kEpochMs + 190000, sim::SharedSeat{false, 0}),  // a host's own seat
      seat_sample(kEpochMs + 190000, sim::SharedSeat{true, 3}),   // a seat the reports ignore
  };
  EXPECT_TRUE(run(after, "A320").empty());
  ASSERT_TRUE(read_presence_context(*service).has_value());
  run({seat_sample(kEpochMs + 190001, std::nullopt)}, "A320");
  EXPECT_FALSE(read_presence_context(*service).has_value());
  auto seen = log.values();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].has_value());
  // With nothing held, samples without a seat change nothing.
  run({seat_sample(kEpochMs + 500000, std::nullopt)}, "A320");
  EXPECT_EQ(log.values().size(), 2u);
}

TEST_F(PresenceFixture, NothingDuringAFlightOfOurOwn) {
  ASSERT_TRUE(service->begin_flight(testing::test_flight()).ok());
  EXPECT_TRUE(run({seat_sample(kEpochMs, kGuestPilot)}, "A320").empty());
  EXPECT_FALSE(read_presence_context(*service).has_value());
  EXPECT_TRUE(log.values().empty());
}

TEST_F(PresenceFixture, ContextChangesReachTheListenerOnce) {
  const CrewPresenceAck ack{"Copilot", std::string("P-9"), std::string("TVR9"), std::nullopt, 3};
  update_presence_context(*service, ack);
  update_presence_context(*service, ack);
  update_presence_context(*service, std::nullopt);
  update_presence_context(*service, std::nullopt);
  EXPECT_EQ(log.values(), (std::vector<std::optional<CrewPresenceAck>>{ack, std::nullopt}));
}

TEST(PresenceAck, ReadingTheAirlinesAnswer) {
  struct Case {
    const char* body;
    std::optional<std::string> written;  // as kept and shown; none: unreadable
  };
  const Case cases[] = {
      {R"({"role":"COPILOT","pirepId":"P-1","callsign":"TVR1","flightNumber":"TV1","seenMinutes":12,"x":[1]})",
       R"({"role":"Copilot","pirepId":"P-1","callsign":"TVR1","flightNumber":"TV1","seenMinutes":12})"},
      {R"({"role":"JUMPSEAT","seenMinutes":0})",
       R"({"role":"Jumpseat","pirepId":null,"callsign":null,"flightNumber":null,"seenMinutes":0})"},
      {R"({"role":"PILOT","callsign":null,"seenMinutes":-1})",
       R"({"role":"Pilot","pirepId":null,"callsign":null,"flightNumber":null,"seenMinutes":-1})"},
      {R"({"role":"PILOT"})", std::nullopt},
      {R"({"role":"PILOT","seenMinutes":1.5})", std::nullopt},
      {R"({"role":"CAPTAIN","seenMinutes":1})", std::nullopt},
      {R"({"role":"pilot","seenMinutes":1})", std::nullopt},
      {R"({"role":"PILOT","seenMinutes":1,"callsign":5})", std::nullopt},
      {R"({"seenMinutes":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_strict(c.body);
    ASSERT_TRUE(doc.ok()) << c.body;
    auto ack = read_crew_presence_ack(*doc);
    EXPECT_EQ(ack.ok(), c.written.has_value()) << c.body;
    if (ack && c.written) {
      EXPECT_EQ(serialize_crew_presence(*ack), *c.written);
    }
  }
}

// Reports sent to the fake airline through the service's own web-API client.
struct PresenceSendFixture : ::testing::Test {
  api::testing::Client client{true};
  testing::TempStore temp;
  FakeClock clock;
  rt::Runtime runtime{2, 2};
  std::shared_ptr<FlightService> service;
  ListenerLog log;

  void SetUp() override {
    FlightServiceOptions o;
    o.api = client.api;
    o.store = temp.store();
    o.clock = &clock;
    service = std::make_shared<FlightService>(std::move(o));
    log.attach(*service);
  }

  void report(const PresenceReport& r) { rt::block_on(runtime, report_presence(service, runtime, r)); }
};

PresenceReport a_report(std::int64_t at_ms = kEpochMs) {
  return build_presence_report(seat_sample(at_ms, kGuestPilot), "A20N", PresenceRole::Copilot);
}

TEST_F(PresenceSendFixture, ReportReachesTheAirlineAndItsAnswerTheListener) {
  client.sign_in_earlier();
  client.server.set_presence_ack(fake::Json{{"role", "PILOT"}, {"pirepId", "P-77"}, {"callsign", "TVR77"},
                                            {"flightNumber", nullptr}, {"seenMinutes", 4}});
  report(a_report());
  auto sent = client.server.requests_to("POST", api::testing::api_path("/crew/presence"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"at":"2025-05-01T10:00:00.000Z","lat":51.4706,"lon":-0.4619,"altitudeFt":83,"aircraftIcao":"A20N","role":"COPILOT"})");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The airline's seat wins over the one reported.
  const CrewPresenceAck expected{"Pilot", std::string("P-77"), std::string("TVR77"), std::nullopt, 4};
  EXPECT_EQ(read_presence_context(*service), expected);
  EXPECT_EQ(log.values(), (std::vector<std::optional<CrewPresenceAck>>{expected}));
}

TEST_F(PresenceSendFixture, FailuresAreDroppedAndChangeNothing) {
  // Signed out: nothing goes to the presence route at all.
  report(a_report());
  EXPECT_EQ(client.server.count("POST", api::testing::api_path("/crew/presence")), 0u);

  client.sign_in_earlier();
  struct Case {
    const char* name;
    fake::Reply reply;
  };
  const Case cases[] = {
      {"server error", fake::Reply::json(500, fake::Json{{"error", "down"}})},
      {"unreadable answer", fake::Reply::json(200, fake::Json{{"role", "PILOT"}})},
      {"connection closed", fake::Reply::closed()},
  };
  for (const auto& c : cases) {
    client.server.script("POST", api::testing::api_path("/crew/presence"), c.reply);
    report(a_report());
    EXPECT_FALSE(read_presence_context(*service).has_value()) << c.name;
  }
  EXPECT_EQ(client.server.count("POST", api::testing::api_path("/crew/presence")), 3u);
  EXPECT_TRUE(log.values().empty());
}

TEST_F(PresenceSendFixture, LateAnswerAfterExpirySetsItAgainUntilTheNextSample) {
  client.sign_in_earlier();
  ASSERT_TRUE(presence_step(*service, seat_sample(kEpochMs, kGuestPilot), "A320").has_value());
  EXPECT_FALSE(presence_step(*service, seat_sample(kEpochMs + 180001, std::nullopt), "A320"));
  EXPECT_FALSE(read_presence_context(*service).has_value());
  report(a_report());  // the answer to the report of the first sample arrives only now
  EXPECT_TRUE(read_presence_context(*service).has_value());
  EXPECT_FALSE(presence_step(*service, seat_sample(kEpochMs + 180002, std::nullopt), "A320"));
  EXPECT_FALSE(read_presence_context(*service).has_value());
  EXPECT_EQ(log.values().size(), 4u);  // seat, none, answer, none
}

}  // namespace
}  // namespace tre::flight
