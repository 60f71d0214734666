// Replayed flights through the simulator hub: the gate-to-gate flight on VATSIM, whose filed level
// comes from the loopback feed and decides its top of climb; and a guest seat whose presence
// reports reach the fake airline at the one-minute cadence and end when the seat goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "../service/hub_fixture.hpp"
#include "../service/service_fixture.hpp"
#include "api/fixture.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "fakes/feeds/feed_documents.hpp"
#include "fakes/feeds/feed_server.hpp"
#include "flight/service/feed_task.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/service/presence.hpp"
#include "flight_script.hpp"
#include "sim/hub.hpp"
#include "tracker_script.hpp"

namespace tre::flight {
namespace {

// The hub fed by the stand-in link; `expected` counts what the sink must have handled.
struct HubReplay {
  void connect(std::string icao) {
    link(sim::StatusMessage{sim::SimKind::Msfs, sim::LinkState::Connected, "Connected."});
    link(sim::AircraftMessage{sim::SimKind::Msfs, {std::move(icao), "G-TVRA", "Boeing 737-800"}});
    sink->wait_for(++expected);
  }
  void sample(const sim::SimState& s) {
    link(sim::SampleMessage{sim::SimKind::Msfs, s});
    ++expected;
  }
  void caught_up() { sink->wait_for(expected); }

  StandInLink link;
  std::shared_ptr<CountingSink> sink;
  int expected = 0;
};

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ::tre::testing::load_flight_script(::tre::testing::fixture_path("flights/gate_to_gate.flight"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    script_ = std::move(*loaded);
    FlightServiceOptions o;
    o.api = airline_.api;
    o.store = temp_.store();
    o.clock = &clock_;
    service_ = std::make_shared<FlightService>(std::move(o));
    replay_ = std::make_shared<HubReplay>();
    replay_->sink = std::make_shared<CountingSink>(service_);
    hub_ = std::make_shared<sim::Hub>(sim::HubLinks{replay_->link.starter(), {}}, replay_->sink);
    sim::apply_sim_setting(*hub_, SimChoice::Msfs);
  }
  void TearDown() override {
    stop_.request_stop();
    runtime_.stop();
  }

  ::tre::testing::FlightScript script_;
  api::testing::Client airline_;
  testing::TempStore temp_;
  FakeClock clock_{testing::kEpochMs};
  rt::Runtime runtime_{2, 2};
  rt::StopSignal stop_;
  std::shared_ptr<FlightService> service_;
  std::shared_ptr<HubReplay> replay_;
  std::shared_ptr<sim::Hub> hub_;
};

std::optional<std::int64_t> top_of_climb_ms(const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [kind, text] : rows) {
    if (kind != "event") continue;
    auto e = json::parse_strict(text);
    if (e && e->at("code") == "TOP_OF_CLIMB") return parse_rfc3339_ms(e->at("at").get<std::string>());
  }
  return std::nullopt;
}

TEST_F(ReplayTest, FiledLevelFromTheFeedSetsTheTopOfClimb) {
  // Planned at FL350, filed on the network at FL240, where the flight levels off: only the filed
  // level lets the top of climb come after one minute level instead of ten.
  fake::FeedServer feeds;
  feeds.serve(std::string(kVatsimFeedPath),
              fake::FeedReply::document(fake::feed_document_of_size(2u << 20, {fake::feed_pilot("TVR123", "FL240")})));
  net::HttpOptions http_options;
  http_options.extra_ca_file = feeds.ca_file();
  auto http = std::make_shared<net::HttpClient>(runtime_, http_options);
  rt::ManualTimers timers;
  NetworkFeedOptions feed;
  feed.timers = &timers;
  feed.stop = stop_;
  feed.hosts.vatsim = feeds.host();

  StartRequest req = testing::test_request();
  req.cruise_level = 350;
  ASSERT_EQ(req.network, "VATSIM");
  ActiveFlight f = new_active_flight(req, testing::test_started(), sim::SimKind::Msfs, "B738", script_.samples[0],
                                     script_.samples[0].at_ms);
  ASSERT_EQ(f.tracker.target_alt_ft, 35000.0);
  ASSERT_TRUE(service_->begin_flight(std::move(f)).ok());
  rt::spawn(runtime_, run_network_feed(service_, runtime_, http, feed));
  timers.wait_for_sleepers(1);
  EXPECT_EQ(feeds.requests().size(), 0u);  // at the stand: nothing read

  replay_->connect("B738");
  auto phase = [&] { return service_->with_flight([](const std::optional<ActiveFlight>& a) { return a->tracker.phase; }); };
  std::size_t i = 0;
  for (; i < script_.samples.size() && phase() != FlightPhase::Climb; ++i) {
    replay_->sample(script_.samples[i]);
    replay_->caught_up();
  }
  ASSERT_EQ(phase(), FlightPhase::Climb);
  timers.advance(*timers.next_deadline() - timers.now());
  timers.wait_for_sleepers(1);
  EXPECT_EQ(feeds.requests().size(), 1u);
  EXPECT_EQ(service_->with_flight([](const std::optional<ActiveFlight>& a) { return a->tracker.target_alt_ft; }), 24000.0);

  for (; i < script_.samples.size(); ++i) replay_->sample(script_.samples[i]);
  replay_->caught_up();
  const auto golden = ::tre::testing::run_tracker_script(script_);
  std::optional<std::int64_t> golden_toc;
  for (const auto& raised : golden.raised) {
    for (const auto& e : raised.events) {
      if (e.code == EventCode::TopOfClimb) golden_toc = parse_rfc3339_ms(e.at);
    }
  }
  ASSERT_TRUE(golden_toc);
  EXPECT_EQ(top_of_climb_ms(temp_.outbox("P-1")), golden_toc);
}

TEST_F(ReplayTest, GuestSeatReportsReachTheAirlineUntilTheSeatGoes) {
  airline_.sign_in_earlier();
  // Each answer differs from the one before (minutes aboard = reports so far), so each reaches the
  // listener, and the test can wait for them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<CrewPresenceAck>> seen;
  int answered = 0;
  airline_.server.on("POST", api::testing::api_path("/crew/presence"), [&](const fake::Recorded&) {
    std::lock_guard lock(mutex);
    ++answered;
    return fake::Reply::json(200, fake::Json{{"role", "COPILOT"}, {"pirepId", "P-HOST"}, {"callsign", "TVR9"},
                                             {"flightNumber", "TV9"}, {"seenMinutes", answered}});
  });
  set_presence_listener(*service_, [&](std::optional<CrewPresenceAck> ack) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(ack));
    changed.notify_all();
  });
  attach_presence(service_, runtime_, hub_, stop_);

  replay_->connect("B738");
  for (std::size_t i = 0; i <= 150; ++i) {
    sim::SimState s = script_.samples.at(i);
    s.shared_seat = sim::SharedSeat{true, 1};
    replay_->sample(s);
  }
  replay_->caught_up();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= 4; });  // the seat alone, then three answers
  }
  const auto requests = airline_.server.requests_to("POST", api::testing::api_path("/crew/presence"));
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> times;
  for (const auto& request : requests) {
    const auto r = fake::Json::parse(request.body);
    times.push_back(r["at"].get<std::string>());
    EXPECT_EQ(r["aircraftIcao"], "B738");
    EXPECT_EQ(r["role"], "COPILOT");
  }
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<std::string>{format_rfc3339_ms(script_.samples[0].at_ms),
                                             format_rfc3339_ms(script_.samples[60].at_ms),
                                             format_rfc3339_ms(script_.samples[120].at_ms)}));
  EXPECT_EQ(seen.front()->callsign, std::nullopt);
  EXPECT_EQ(read_presence_context(*service_)->pirep_id, "P-HOST");

  // The seat goes; the presence ends with the first sample more than 180 s after the last one.
  for (std::size_t i = 151; i <= 400; ++i) replay_->sample(script_.samples.at(i));
  replay_->caught_up();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen.back().has_value());
  EXPECT_EQ(airline_.server.count("POST", api::testing::api_path("/crew/presence")), 3u);
}

}  // namespace
}  // namespace tre::flight
