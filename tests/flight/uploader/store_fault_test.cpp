// A store that stops taking writes in the middle of a flight (full disk, read-only file, another
// failure) and then takes them again: the pilot is told at once, with the cause, what the flight
// produced meanwhile waits in memory, the uploader claims no success while it does, and once the
// store writes again every position and event reaches the airline once and in queue order.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "uploader_fixture.hpp"

namespace tre::flight {
namespace {

using json::Json;
using testing::UploaderTest;
using StoreFaultTest = UploaderTest;

// Parked at EGLL, 10 s apart from the start, the beacon switched at every sample: one event per
// sample and a position every third sample (30 s on the ground).
sim::SimState sample(int i) {
  sim::SimState s = testing::parked_at_egll(testing::kEpochMs + 1000 + std::int64_t{i} * 10000);
  s.beacon = i % 2 == 0;
  return s;
}

// The last view handed to the listener, as the page would get it.
struct LastView {
  std::mutex mutex;
  std::optional<FlightView> view;
  int published = 0;
};

struct Case {
  int code;
  std::string_view says;  // part of the sentence that names the cause
};

TEST_F(StoreFaultTest, HeldInMemoryAndDeliveredOnceInOrderOnceTheStoreWritesAgain) {
  const Case cases[] = {
      {SQLITE_FULL, "The disk that holds the flight store ("},
      {SQLITE_READONLY, ") is read-only: "},
      {SQLITE_IOERR, ") cannot be written (disk I/O error): "},
  };
  std::atomic<int> fault{0};
  temp_.store()->set_write_fault([&fault] { return fault.load(); });
  auto seen = std::make_shared<LastView>();
  service_->set_flight_view_listener([seen](std::optional<FlightView> v) {
    std::lock_guard lock(seen->mutex);
    seen->view = std::move(v);
    ++seen->published;
  });
  auto last_view = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->view;
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "SQLite result " << c.code);
    const std::string pirep = fmt::format("P-{}", c.code);
    service_->clear_active_flight(service_->with_flight([](const std::optional<ActiveFlight>& f) {
      return f ? f->ctx.pirep_id : std::string();
    }));
    ASSERT_TRUE(service_->begin_flight(testing::test_flight(pirep)));
    for (int i = 0; i < 3; ++i) service_->flight_step(sample(n++));
    ASSERT_TRUE(pass());
    const auto ok_before = flight().last_report_ok_ms;
    ASSERT_TRUE(ok_before);

    // The store refuses: the step's rows and document stay in memory and the pilot reads why.
    fault = c.code;
    const int published = seen->published;
    service_->flight_step(sample(n++));
    auto view = last_view();
    ASSERT_TRUE(view && view->store_error);
    EXPECT_GT(seen->published, published) << "shown at once, not at the next save";
    EXPECT_NE(view->store_error->find(c.says), std::string::npos) << *view->store_error;
    EXPECT_NE(view->store_error->find(temp_.path().string()), std::string::npos) << *view->store_error;
    EXPECT_NE(view->store_error->find("keep Trelon ACARS running"), std::string::npos) << *view->store_error;
    for (int i = 0; i < 5; ++i) service_->flight_step(sample(n++));

    // A pass while rows wait in memory sends what the store holds but is no success.
    auto held = pass();
    ASSERT_FALSE(held);
    EXPECT_EQ(api::api_error_text(held.error()), kUpdatesHeld);
    EXPECT_EQ(flight().last_report_ok_ms, ok_before);
    view = last_view();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->store_error);
    EXPECT_EQ(view->queued, 6 + 2) << "six events and two positions wait in memory";

    // The store writes again: the next step puts the waiting rows in first, and a pass delivers.
    fault = 0;
    service_->flight_step(sample(n++));
    view = last_view();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->store_error);
    while (true) {
      auto sent = pass();
      ASSERT_TRUE(sent);
      if (!*sent) break;
    }
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(flight().last_error);

    // Every event of the flight's log once, in order; every position once, in sample order.
    const auto log = airline_.server.flight_log(pirep);
    const ActiveFlight f = flight();
    ASSERT_EQ(log.events.size(), f.tracker.log.size());
    for (std::size_t i = 0; i < log.events.size(); ++i) {
      EXPECT_EQ(log.events[i], event_to_json(f.tracker.log[i])) << i;
    }
    std::vector<std::string> times;
    for (const auto& p : log.positions) times.push_back(p["at"].get<std::string>());
    EXPECT_EQ(times.size(), 4u);  // the three first samples give one, the fault's five and the last three
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
    // The document went in with the rows: a restart now resumes from the last sample.
    auto stored = load_active_flight(*temp_.store());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->last_sample, f.last_sample);
  }
}

TEST_F(StoreFaultTest, PastTheLimitNewRowsAreDroppedAndTheSentenceSaysSo) {
  FlightServiceOptions o;
  o.api = airline_.api;
  o.store = temp_.store();
  o.clock = &clock_;
  o.held_rows_limit = 3;
  service_ = std::make_shared<FlightService>(std::move(o));
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  temp_.store()->set_write_fault([] { return SQLITE_FULL; });
  for (int i = 0; i < 4; ++i) service_->flight_step(sample(i));  // four events, two positions
  auto view = build_flight_view(*service_);
  ASSERT_TRUE(view && view->store_error);
  EXPECT_EQ(view->queued, 3);
  EXPECT_NE(view->store_error->find("Memory keeps at most 3 of them: 3 later ones are lost."), std::string::npos)
      << *view->store_error;

  temp_.store()->set_write_fault({});
  service_->flight_step(sample(4));
  view = build_flight_view(*service_);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->store_error);
  // The three kept, in order, then the new sample's event.
  const auto rows = temp_.outbox("P-1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "event");
  EXPECT_EQ(rows[1].first, "position");
  EXPECT_EQ(rows[2].first, "event");
  EXPECT_EQ(rows[3].first, "event");
}

TEST_F(StoreFaultTest, RowsTheAirlineTookWhoseDeleteFailedAreNotSentAgain) {
  queue_positions(3);
  queue_event("Pushback started");
  temp_.store()->set_write_fault([] { return SQLITE_FULL; });
  ASSERT_TRUE(pass());
  // The flight's document, saved after that pass, is held now: the next passes are no success.
  for (int i = 0; i < 2; ++i) {
    auto again = pass();
    ASSERT_FALSE(again);
    EXPECT_EQ(api::api_error_text(again.error()), kUpdatesHeld);
  }
  auto log = airline_.server.flight_log("P-1");
  EXPECT_EQ(log.positions.size(), 3u);
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(queued(), 4u) << "still in the store";
  auto view = build_flight_view(*service_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->queued, 0) << "but sent";

  // Space again: the delete goes in and what follows goes out, each row once.
  temp_.store()->set_write_fault({});
  queue_positions(1, "P-1", 3);
  ASSERT_TRUE(pass());
  EXPECT_EQ(queued(), 0u);
  log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.positions.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(log.positions[static_cast<std::size_t>(i)]["altitudeFt"], i);
  EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(StoreFaultTest, AFilingWaitsForTheHeldRowsAndGoesOutAfterThem) {
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(testing::on_block()));
  std::atomic<int> fault{SQLITE_FULL};
  temp_.store()->set_write_fault([&fault] { return fault.load(); });
  service_->connection_event(sim::SimKind::Msfs, false);

  auto filed = rt::block_on(runtime_, file_flight(*service_, runtime_, std::nullopt, std::nullopt));
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().message, kReportQueued);
  EXPECT_FALSE(airline_.server.flight_log("P-1").completed);

  fault = 0;
  auto again = rt::block_on(runtime_, file_report(*service_, runtime_));
  ASSERT_TRUE(again) << api::api_error_text(again.error());
  const auto log = airline_.server.flight_log("P-1");
  ASSERT_TRUE(log.completed);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0]["message"], "Lost connection to Microsoft Flight Simulator");
}

}  // namespace
}  // namespace tre::flight
