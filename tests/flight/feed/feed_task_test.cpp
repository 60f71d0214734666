// The online-network feed task against the loopback feeds on a hand-driven clock: when it reads
// and how long it waits, the level it stores, a late answer for a flight that has ended, and the
// size cap and time limit of a fetch.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "../service/service_fixture.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "fakes/feeds/feed_documents.hpp"
#include "fakes/feeds/feed_server.hpp"
#include "flight/service/feed_task.hpp"

namespace tre::flight {
namespace {

using namespace std::chrono_literals;
using fake::FeedReply;

const std::string kVatsim(kVatsimFeedPath);
const std::string kFsdn(kFsdnFeedPath);
// What the flight's own plan gives before any feed is read (its cruise level 240).
constexpr double kPlannedFt = 24000;

std::string small_feed(const char* altitude = "FL370") {
  fake::FeedDocumentOptions o;
  o.generated_pilots = 20;
  o.pilots = {fake::feed_pilot("TVR123", std::string(altitude))};
  return fake::feed_document(o);
}

class FeedTaskTest : public ::testing::Test {
 protected:
  FeedTaskTest() {
    net::HttpOptions http_options;
    http_options.extra_ca_file = feeds_.ca_file();
    http_ = std::make_shared<net::HttpClient>(runtime_, http_options);
    FlightServiceOptions o;
    o.store = temp_.store();
    o.clock = &clock_;
    service_ = std::make_shared<FlightService>(std::move(o));
    options_.timers = &timers_;
    options_.hosts = FeedHosts{feeds_.host(), feeds_.host()};
    feeds_.serve(kVatsim, FeedReply::document(small_feed()));
    feeds_.serve(kFsdn, FeedReply::document(small_feed("FL290")));
  }
  // The task is stopped and waited for, so that nothing it holds outlives the test.
  ~FeedTaskTest() override {
    options_.stop.request_stop();
    if (ended_.valid()) ended_.wait();
    runtime_.stop();
  }

  void begin(const std::string& pirep, FlightPhase phase, NetworkKind network = NetworkKind::Vatsim) {
    ActiveFlight f = testing::test_flight(pirep);
    f.tracker.phase = phase;
    f.ctx.network = network;
    ASSERT_TRUE(service_->begin_flight(std::move(f)).ok());
  }
  void change(const std::function<void(ActiveFlight&)>& fn) {
    service_->with_flight([&](std::optional<ActiveFlight>& f) { fn(f.value()); });
  }
  std::optional<double> target() const {
    return service_->with_flight([](const std::optional<ActiveFlight>& f) { return f ? f->tracker.target_alt_ft : std::nullopt; });
  }

  void spawn() {
    ended_ = ended_promise_.get_future();
    rt::spawn(runtime_, [](rt::Task<void> task, std::promise<void>* ended) -> rt::Task<void> {
      co_await std::move(task);
      ended->set_value();
    }(run_network_feed(service_, runtime_, http_, options_), &ended_promise_));
  }
  // Starts the task and lets its first cycle run to its wait.
  void start() {
    spawn();
    timers_.wait_for_sleepers(1);
  }
  rt::SteadyDuration wait() const { return *timers_.next_deadline() - timers_.now(); }
  // Lets the current wait run out and the next cycle run up to its own wait.
  void next_cycle() {
    timers_.advance(wait());
    timers_.wait_for_sleepers(1);
  }

  fake::FeedServer feeds_;
  testing::TempStore temp_;
  FakeClock clock_{testing::kEpochMs};
  rt::Runtime runtime_{2, 2};
  rt::ManualTimers timers_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<FlightService> service_;
  NetworkFeedOptions options_;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
};

TEST_F(FeedTaskTest, ReadsOnlyWhileClimbingAndCruisingOnANetworkWithAFeed) {
  struct Step {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> fetched;  // the path read in this cycle
    rt::SteadyDuration next;
  };
  auto phase = [&](FlightPhase p) { return [this, p] { change([p](ActiveFlight& f) { f.tracker.phase = p; }); }; };
  auto network = [&](NetworkKind n) { return [this, n] { change([n](ActiveFlight& f) { f.ctx.network = n; }); }; };
  const std::vector<Step> steps = {
      {"taxiing out", [&] { begin("P-1", FlightPhase::TaxiOut); }, std::nullopt, 30s},
      {"takeoff", phase(FlightPhase::Takeoff), kVatsim, 60s},
      {"climb", phase(FlightPhase::Climb), kVatsim, 60s},
      {"cruise", phase(FlightPhase::Cruise), kVatsim, 300s},
      {"cruise, feed down", [&] { feeds_.serve(kVatsim, FeedReply::status_only(503)); }, kVatsim, 300s},
      {"cruise, malformed feed", [&] { feeds_.serve(kVatsim, FeedReply::document("{\"pilots\":[")); }, kVatsim, 300s},
      {"cruise, pilot not in the feed", [&] { feeds_.serve(kVatsim, FeedReply::document(R"({"pilots":[]})")); }, kVatsim, 300s},
      {"descent", phase(FlightPhase::Descent), std::nullopt, 30s},
      {"cruise on PilotEdge", [&] { phase(FlightPhase::Cruise)(); network(NetworkKind::Pilotedge)(); }, std::nullopt, 30s},
      {"cruise offline", network(NetworkKind::Offline), std::nullopt, 30s},
      {"climb on FSDN", [&] { network(NetworkKind::Fsdn)(); phase(FlightPhase::Climb)(); }, kFsdn, 60s},
      {"cruise, report being filed", [&] { phase(FlightPhase::Cruise)(); change([](ActiveFlight& f) { f.filing = CompleteFlight{}; }); }, std::nullopt, 30s},
      {"no flight", [&] { service_->clear_active_flight("P-1"); }, std::nullopt, 30s},
  };
  start();  // no flight yet: nothing read
  EXPECT_EQ(wait(), 30s);
  EXPECT_TRUE(feeds_.requests().empty());
  for (const auto& step : steps) {
    step.setup();
    const std::size_t before = feeds_.requests().size();
    next_cycle();
    const auto requests = feeds_.requests();
    if (step.fetched) {
      ASSERT_EQ(requests.size(), before + 1) << step.name;
      EXPECT_EQ(requests.back().path, *step.fetched) << step.name;
      EXPECT_EQ(requests.back().method, "GET") << step.name;
      EXPECT_EQ(requests.back().accept, "application/json") << step.name;
    } else {
      EXPECT_EQ(requests.size(), before) << step.name;
    }
    EXPECT_EQ(wait(), step.next) << step.name;
  }
}

TEST_F(FeedTaskTest, FiledLevelBecomesTheTargetAltitudeAndIsStored) {
  begin("P-1", FlightPhase::Climb);
  start();
  EXPECT_EQ(target(), 37000.0);
  auto doc = temp_.document();
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find(R"("targetAltFt":37000.0)"), std::string::npos);
  // The FSDN flight reads its own network's feed.
  service_->clear_active_flight("P-1");
  begin("P-2", FlightPhase::Cruise, NetworkKind::Fsdn);
  next_cycle();
  EXPECT_EQ(target(), 29000.0);
}

// A flight booked without a callsign is nobody in the feed, not the pilot there who has none.
TEST_F(FeedTaskTest, AFlightWithoutACallsignTakesNoLevel) {
  feeds_.serve(kVatsim, FeedReply::document(R"({"pilots":[{"cid":1,"flight_plan":{"altitude":"FL100"}},)"
                                            R"({"callsign":"","flight_plan":{"altitude":"FL110"}}]})"));
  begin("P-1", FlightPhase::Climb);
  change([](ActiveFlight& f) { f.ctx.callsign = " "; });
  start();
  EXPECT_EQ(feeds_.requests().size(), 1u);
  EXPECT_EQ(target(), kPlannedFt);
}

TEST(FeedLevelApply, StoresOnlyAChangeForTheFlightItWasReadFor) {
  testing::TempStore temp;
  FakeClock clock;
  auto service = testing::make_service(temp.store(), clock);
  ActiveFlight f = testing::test_flight("P-1");
  f.tracker.target_alt_ft = 35000;
  ASSERT_TRUE(service->begin_flight(std::move(f)).ok());
  const auto before = temp.document();

  EXPECT_FALSE(apply_feed_level(*service, "P-1", 350));
  EXPECT_EQ(temp.document(), before);
  EXPECT_FALSE(apply_feed_level(*service, "P-0", 370));  // read for an earlier flight
  EXPECT_EQ(temp.document(), before);
  EXPECT_TRUE(apply_feed_level(*service, "P-1", 370));
  EXPECT_NE(temp.document()->find(R"("targetAltFt":37000.0)"), std::string::npos);
  service->with_flight([](std::optional<ActiveFlight>& a) { a->filing = CompleteFlight{}; });
  EXPECT_FALSE(apply_feed_level(*service, "P-1", 390));
  service->clear_active_flight("P-1");
  EXPECT_FALSE(apply_feed_level(*service, "P-1", 390));
  EXPECT_FALSE(temp.document());
}

TEST_F(FeedTaskTest, LateAnswerForAFlightThatEndedIsDropped) {
  feeds_.serve(kVatsim, FeedReply::held(small_feed("FL390")));
  begin("P-1", FlightPhase::Cruise);
  spawn();
  feeds_.wait_for_requests(1);
  // While the feed is still answering, the flight is cancelled and another one starts.
  service_->clear_active_flight("P-1");
  begin("P-2", FlightPhase::Cruise);
  feeds_.release_held();
  timers_.wait_for_sleepers(1);
  EXPECT_EQ(target(), kPlannedFt);
  feeds_.serve(kVatsim, FeedReply::document(small_feed("FL390")));
  next_cycle();
  EXPECT_EQ(target(), 39000.0);
}

TEST_F(FeedTaskTest, TenMegabyteFeedWithinTheCap) {
  const std::string big = fake::feed_document_of_size(10u << 20, {fake::feed_pilot("TVR123", "FL350")});
  ASSERT_GE(big.size(), 10u << 20);
  feeds_.serve(kVatsim, FeedReply::document(big));
  begin("P-1", FlightPhase::Cruise);
  start();
  EXPECT_EQ(target(), 35000.0);
  EXPECT_TRUE(feeds_.requests().at(0).answered_fully);
}

TEST_F(FeedTaskTest, FeedOverTheCapIsRefusedWithoutReadingItAll) {
  const std::string big = fake::feed_document_of_size(10u << 20, {fake::feed_pilot("TVR123", "FL350")});
  feeds_.serve(kVatsim, FeedReply::document(big));
  options_.max_body_bytes = 1u << 20;
  begin("P-1", FlightPhase::Cruise);
  start();
  EXPECT_EQ(target(), kPlannedFt);
  EXPECT_EQ(wait(), 300s);
  feeds_.wait_for_answers(1);
  const auto answered = feeds_.requests().at(0);
  EXPECT_FALSE(answered.answered_fully);
  // What got out is what the sockets' buffers took before the client hung up, far from all of it.
  EXPECT_LT(answered.body_bytes_sent, big.size() / 2);
}

TEST_F(FeedTaskTest, SlowFeedRunsIntoTheTimeLimit) {
  feeds_.serve(kVatsim, FeedReply::held(small_feed()));
  // The transfer's own limit, enforced by the HTTP client from the start of connecting: on a busy
  // machine it may run out before the request even arrives, which takes the same path.
  options_.timeout = 200ms;
  begin("P-1", FlightPhase::Climb);
  start();  // returns once the fetch has given up
  EXPECT_EQ(target(), kPlannedFt);
  EXPECT_EQ(wait(), 60s);
  EXPECT_LE(feeds_.count(kVatsim), 1u);
}

}  // namespace
}  // namespace tre::flight
