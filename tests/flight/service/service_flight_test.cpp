// The flight service: installing and ending the active flight (with its mends: a second start never
// replaces the flight in progress, a late clear never deletes a newer flight's document), the
// per-sample step's cadence and saves, the connection events, and the percent-encoded paths.
#include <gtest/gtest.h>

#include <chrono>

#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/tracker/tracker_json.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using namespace std::chrono_literals;

class FlightServiceTest : public ::testing::Test {
 protected:
  FlightServiceTest() : clock_(testing::kEpochMs + 3600000) {
    service_ = testing::make_service(temp_.store(), clock_);
    service_->set_flight_view_listener([this](std::optional<FlightView> view) {
      // The listener may read the flight, as the shell's tray text does.
      (void)service_->flight_active();
      views_.push_back(std::move(view));
    });
  }

  // Whether the uploader's signal was raised since the last look (takes the permit).
  bool woken() {
    rt::ManualTimers timers;
    return rt::block_on(runtime_, timers.wait_until(timers.now() - 1s, nullptr, &service_->wake_signal())) ==
           rt::WaitEnd::Woken;
  }

  std::vector<std::string> codes_in_outbox(const std::string& pirep) {
    std::vector<std::string> out;
    for (const auto& [kind, text] : temp_.outbox(pirep)) {
      if (kind == "event") out.push_back(json::parse_strict(text)->at("code").get<std::string>());
      if (kind == "position") out.push_back("position");
    }
    return out;
  }

  rt::Runtime runtime_{1, 1};
  testing::TempStore temp_;
  FakeClock clock_;
  std::unique_ptr<FlightService> service_;
  std::vector<std::optional<FlightView>> views_;
};

TEST_F(FlightServiceTest, BeginSavesInstallsWakesAndPublishes) {
  EXPECT_FALSE(service_->flight_active());
  const ActiveFlight flight = testing::test_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(flight));
  EXPECT_TRUE(service_->flight_active());
  EXPECT_EQ(temp_.document(), serialize_active_flight(flight));
  EXPECT_TRUE(woken());
  ASSERT_EQ(views_.size(), 1u);
  ASSERT_TRUE(views_[0]);
  EXPECT_EQ(views_[0]->ctx.pirep_id, "P-1");
}

TEST_F(FlightServiceTest, SecondStartIsRefusedAndKeepsTheFlightInProgress) {
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  (void)woken();
  const auto document = temp_.document();
  auto second = service_->begin_flight(testing::test_flight("P-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A flight is already in progress.");
  EXPECT_EQ(service_->with_flight([](const std::optional<ActiveFlight>& f) { return f->ctx.pirep_id; }), "P-1");
  EXPECT_EQ(temp_.document(), document);
  EXPECT_FALSE(woken());
  EXPECT_EQ(views_.size(), 1u);
}

TEST_F(FlightServiceTest, ClearRemovesRowsDocumentAndFlight) {
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  ASSERT_TRUE(temp_.store()->insert_outbox("P-1", OutboxKind::Event, "{}"));
  ASSERT_TRUE(temp_.store()->insert_outbox("P-0", OutboxKind::Event, "{}"));
  service_->clear_active_flight("P-1");
  EXPECT_FALSE(service_->flight_active());
  EXPECT_TRUE(temp_.outbox("P-1").empty());
  EXPECT_EQ(temp_.outbox("P-0").size(), 1u);
  EXPECT_FALSE(temp_.document());
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_FALSE(views_[1]);  // the page shows no flight
  // Publishing after the clear hands none again.
  service_->publish_flight_view();
  EXPECT_FALSE(views_.back());
}

TEST_F(FlightServiceTest, ClearOfAnotherIdKeepsTheActiveFlightAndItsDocument) {
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  ASSERT_TRUE(temp_.store()->insert_outbox("P-1", OutboxKind::Event, "{}"));
  ASSERT_TRUE(temp_.store()->insert_outbox("OLD", OutboxKind::Event, "{}"));
  const auto document = temp_.document();
  service_->clear_active_flight("OLD");
  EXPECT_TRUE(service_->flight_active());
  EXPECT_TRUE(temp_.outbox("OLD").empty());
  EXPECT_EQ(temp_.outbox("P-1").size(), 1u);
  EXPECT_EQ(temp_.document(), document);
  ASSERT_EQ(views_.size(), 2u);
  ASSERT_TRUE(views_[1]);  // the unchanged view is published still
  EXPECT_EQ(views_[1]->ctx.pirep_id, "P-1");
}

TEST_F(FlightServiceTest, LateClearOfAReplacedFlightLeavesTheNewOneWhole) {
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-2")));
  const auto document = temp_.document();
  service_->clear_active_flight("P-1");  // e.g. an upload pass of P-1 that ended late
  EXPECT_TRUE(service_->flight_active());
  ASSERT_TRUE(temp_.document());
  EXPECT_EQ(temp_.document(), document);
  EXPECT_EQ(deserialize_active_flight(*temp_.document())->ctx.pirep_id, "P-2");
}

TEST(FlightPath, PirepIdIsOnePercentEncodedSegment) {
  EXPECT_EQ(flight_path("P-1"), "/flights/P-1");
  EXPECT_EQ(flight_path("P-1", "reports"), "/flights/P-1/reports");
  EXPECT_EQ(flight_path("a/b?c#d e", "complete"), "/flights/a%2Fb%3Fc%23d%20e/complete");
  EXPECT_EQ(flight_path("..", "cancel"), "/flights/%2E%2E/cancel");
}

TEST(PositionCadence, ByPhaseAndOff) {
  Tracker t;
  const std::pair<FlightPhase, std::int64_t> table[] = {
      {FlightPhase::Preflight, 30000}, {FlightPhase::TaxiOut, 30000}, {FlightPhase::Takeoff, 30000},
      {FlightPhase::RejectedTakeoff, 30000}, {FlightPhase::Climb, 15000}, {FlightPhase::Cruise, 15000},
      {FlightPhase::Descent, 15000}, {FlightPhase::Approach, 15000}, {FlightPhase::GoAround, 15000},
      {FlightPhase::Landing, 30000}, {FlightPhase::TaxiIn, 30000}, {FlightPhase::Deboarding, 30000},
  };
  for (auto [phase, interval] : table) {
    t.phase = phase;
    EXPECT_EQ(position_interval_ms(t), interval) << phase_name(phase);
  }
  t.phase = FlightPhase::Takeoff;
  t.oooi.off = Mark{};
  EXPECT_EQ(position_interval_ms(t), 15000);
}

// A level cruise sample at FL240 over the North Sea.
sim::SimState cruising(std::int64_t at_ms) {
  sim::SimState s;
  s.t = static_cast<double>(at_ms) / 1000.0;
  s.at_ms = at_ms;
  s.lat = 52.0;
  s.lon = 3.0;
  s.alt_ft = s.press_alt_ft = s.ind_alt_ft = 24000;
  s.agl_ft = 24000;
  s.heading_true = 75;
  s.gs_kt = 0;  // standing still keeps the position constant between samples
  s.ias_kt = 250;
  s.fuel_kg = 5000;
  s.weight_kg = 57000;
  s.engine_count = 2;
  s.engines_running = 2;
  s.gear_down = false;
  s.beacon = s.strobe = true;
  s.transponder_on = true;
  return s;
}

ActiveFlight cruise_flight(std::int64_t t0) {
  ActiveFlight f = new_active_flight(testing::test_request(), testing::test_started("P-1"),
                                     sim::SimKind::Msfs, "A320", cruising(t0), t0);
  f.tracker.phase = FlightPhase::Cruise;
  f.tracker.cruise_alt_ft = 24000;
  f.tracker.oooi.out = Mark{};
  f.tracker.oooi.off = Mark{};
  return f;
}

TEST_F(FlightServiceTest, StepQueuesPositionsAtTheCadenceAndSavesEvery5s) {
  const std::int64_t t0 = testing::kEpochMs;
  ASSERT_TRUE(service_->begin_flight(cruise_flight(t0)));
  (void)woken();
  views_.clear();

  // The first sample queues a position at once and saves (5000 ms since lastPersistMs 0).
  service_->flight_step(cruising(t0 + 1000));
  EXPECT_EQ(codes_in_outbox("P-1"), std::vector<std::string>{"position"});
  EXPECT_TRUE(woken());
  EXPECT_EQ(views_.size(), 1u);

  // 14999 ms later: nothing queued; no save before 5000 ms passed.
  service_->flight_step(cruising(t0 + 1000 + 4999));
  EXPECT_EQ(views_.size(), 1u);
  EXPECT_FALSE(woken());
  service_->flight_step(cruising(t0 + 1000 + 5000));
  EXPECT_EQ(views_.size(), 2u);  // saved and published
  service_->flight_step(cruising(t0 + 1000 + 14999));
  EXPECT_EQ(codes_in_outbox("P-1").size(), 1u);
  EXPECT_FALSE(woken());
  service_->flight_step(cruising(t0 + 1000 + 15000));
  EXPECT_EQ(codes_in_outbox("P-1").size(), 2u);
  EXPECT_TRUE(woken());

  // A sample from before the last position (the wall clock set back) never queues one.
  service_->flight_step(cruising(t0 + 100));
  EXPECT_EQ(codes_in_outbox("P-1").size(), 2u);

  const ActiveFlight now = *service_->with_flight([](const std::optional<ActiveFlight>& f) { return f; });
  EXPECT_EQ(now.last_position_ms, t0 + 16000);
  EXPECT_EQ(now.last_persist_ms, t0 + 15999);
  EXPECT_EQ(now.last_sample->at_ms, t0 + 100);
  // The document is as of the last save (15999), not the position after it.
  auto stored = deserialize_active_flight(*temp_.document());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_position_ms, t0 + 1000);
  EXPECT_EQ(stored->last_persist_ms, t0 + 15999);
}

TEST_F(FlightServiceTest, PausedSamplesQueueNoPosition) {
  const std::int64_t t0 = testing::kEpochMs;
  ASSERT_TRUE(service_->begin_flight(cruise_flight(t0)));
  (void)woken();
  auto paused = cruising(t0 + 1000);
  paused.paused = true;
  service_->flight_step(paused);
  // PAUSED is queued and saved, but no position and no early upload.
  EXPECT_EQ(codes_in_outbox("P-1"), std::vector<std::string>{"PAUSED"});
  EXPECT_FALSE(woken());
}

TEST_F(FlightServiceTest, SamplesWhileFilingChangeNothing) {
  const std::int64_t t0 = testing::kEpochMs;
  ActiveFlight f = cruise_flight(t0);
  f.filing = CompleteFlight{};
  ASSERT_TRUE(service_->begin_flight(f));
  const auto before = temp_.document();
  views_.clear();
  service_->flight_step(cruising(t0 + 10000));
  EXPECT_TRUE(temp_.outbox("P-1").empty());
  EXPECT_EQ(temp_.document(), before);
  EXPECT_TRUE(views_.empty());
  EXPECT_EQ(service_->with_flight([](const std::optional<ActiveFlight>& a) { return a->last_sample->at_ms; }), t0);
}

TEST_F(FlightServiceTest, NoFlightNoStep) {
  service_->flight_step(cruising(testing::kEpochMs));
  service_->connection_event(sim::SimKind::Xplane, true);
  EXPECT_TRUE(views_.empty());
  EXPECT_FALSE(temp_.document());
}

TEST_F(FlightServiceTest, ConnectionEventsAreTimedByTheWallClock) {
  const std::int64_t t0 = testing::kEpochMs;
  ActiveFlight f = cruise_flight(t0);
  f.filing = CompleteFlight{};  // a flight whose report waits still records them
  ASSERT_TRUE(service_->begin_flight(f));
  (void)woken();
  views_.clear();
  service_->connection_event(sim::SimKind::Xplane, true);
  service_->connection_event(sim::SimKind::Msfs, false);
  const auto rows = temp_.outbox("P-1");
  ASSERT_EQ(rows.size(), 2u);
  auto first = *json::parse_strict(rows[0].second);
  EXPECT_EQ(first["code"], "SIM_CONNECTED");
  EXPECT_EQ(first["message"], "Connected to X-Plane");
  EXPECT_EQ(first["at"], format_rfc3339_ms(clock_.now_unix_ms()));
  auto second = *json::parse_strict(rows[1].second);
  EXPECT_EQ(second["code"], "SIM_DISCONNECTED");
  EXPECT_EQ(second["message"], "Lost connection to Microsoft Flight Simulator");
  EXPECT_FALSE(woken());
  EXPECT_EQ(views_.size(), 2u);
  auto stored = deserialize_active_flight(*temp_.document());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tracker.log.size(), 2u);
  EXPECT_EQ(stored->last_persist_ms, 0);
  EXPECT_EQ(stored->last_position_ms, 0);
}

// The flight restored at start-up continues after a restart: its stored sample's clock belongs to
// the earlier run, so the first sample of this run judges no jump against it, however close the
// two clocks read; the sample after it is judged again.
TEST(FlightRestore, FirstSampleAfterTheRestoreIsARestart) {
  testing::TempStore temp;
  FakeClock clock(testing::kEpochMs);
  const std::int64_t t0 = testing::kEpochMs;
  auto service = testing::make_service(temp.store(), clock, cruise_flight(t0));
  auto codes = [&] {
    std::vector<std::string> out;
    for (const auto& [kind, text] : temp.outbox("P-1")) {
      if (kind == "event") out.push_back(json::parse_strict(text)->at("code").get<std::string>());
    }
    return out;
  };
  // Half a minute later by the wall clock, 2 NM on, the new run's clock just past the stored one.
  sim::SimState first = cruising(t0 + 30000);
  first.t = cruising(t0).t + 0.001;
  first.lat += 2.0 / 60.0;
  service->flight_step(first);
  EXPECT_EQ(codes(), std::vector<std::string>{});
  // Within this run, 2 NM in one second is a jump.
  sim::SimState second = first;
  second.t += 1;
  second.at_ms += 1000;
  second.lat += 2.0 / 60.0;
  service->flight_step(second);
  EXPECT_EQ(codes(), std::vector<std::string>{"TELEPORT"});
}

TEST(FlightRestore, StoredFlightOrNothing) {
  testing::TempStore temp;
  EXPECT_FALSE(load_active_flight(*temp.store()));
  const ActiveFlight f = testing::test_flight("P-1");
  save_active_flight(*temp.store(), f);
  EXPECT_EQ(load_active_flight(*temp.reopen()), f);
  // An unreadable document restores no flight and stays where it is.
  temp.exec("UPDATE kv SET json = '{\"ctx\":' WHERE key = 'active_flight'");
  EXPECT_FALSE(load_active_flight(*temp.store()));
  EXPECT_EQ(temp.document(), "{\"ctx\":");
  // A store error restores nothing either.
  temp.exec("DROP TABLE kv");
  EXPECT_FALSE(load_active_flight(*temp.store()));
}

}  // namespace
}  // namespace tre::flight
