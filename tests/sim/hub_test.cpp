#include "sim/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "airports/airports.hpp"

namespace tre::sim {
namespace {

// A link that does nothing on its own: the test sends through the sender the hub gave it.
struct FakeLink {
  std::mutex mutex;
  std::vector<SimSender> senders;  // one per start
  std::vector<rt::StopSignal> stops;
  int starts = 0;

  LinkStarter starter() {
    return [this](SimSender send, rt::StopSignal stop) {
      std::lock_guard lock(mutex);
      senders.push_back(std::move(send));
      stops.push_back(std::move(stop));
      ++starts;
    };
  }
  SimSender latest() {
    std::lock_guard lock(mutex);
    return senders.back();
  }
  // The hub's channel closes when every link has let go of its sender.
  void release_all() {
    std::lock_guard lock(mutex);
    senders.clear();
  }
};

// Everything the hub hands out, in order, with a way to wait for the hub task to get there.
struct Recorder : SampleSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SimView> views;
  std::vector<std::pair<SimKind, bool>> connections;
  std::vector<SimState> samples;
  int pushes = 0;

  void on_link_connection(SimKind sim, bool connected) override {
    std::lock_guard lock(mutex);
    connections.emplace_back(sim, connected);
  }
  void on_sample(SimKind, const SimState& sample) override {
    std::lock_guard lock(mutex);
    samples.push_back(sample);
  }
  void on_sample_push() override {
    std::lock_guard lock(mutex);
    ++pushes;
  }
  void view(const SimView& v) {
    std::lock_guard lock(mutex);
    views.push_back(v);
    changed.notify_all();
  }
  // Blocks until a view satisfying `pred` was published (the hub task has handled everything sent
  // before the message that produced it).
  template <class P>
  SimView wait_view(P pred) {
    std::unique_lock lock(mutex);
    std::size_t seen = 0;
    for (;;) {
      for (; seen < views.size(); ++seen) {
        if (pred(views[seen])) return views[seen];
      }
      changed.wait(lock);
    }
  }
  std::size_t view_count() {
    std::lock_guard lock(mutex);
    return views.size();
  }
};

SimMessage status(SimKind sim, LinkState state, std::string text) {
  return StatusMessage{sim, state, std::move(text)};
}

SimMessage sample(SimKind sim, std::int64_t at_ms, double lat = 52.3086, double lon = 4.7639) {
  SimState s;
  s.at_ms = at_ms;
  s.lat = lat;
  s.lon = lon;
  s.on_ground = true;
  return SampleMessage{sim, s};
}

// A status the test sends last and waits for: once its view is out, everything sent before it
// has been handled.
SimView fence(Recorder& rec, const SimSender& send, SimKind sim, const std::string& marker) {
  send(status(sim, LinkState::Blocked, marker));
  return rec.wait_view([&](const SimView& v) {
    for (const auto& s : v.statuses) {
      if (s.message == marker) return true;
    }
    return false;
  });
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = std::make_shared<Recorder>();
    hub = std::make_unique<Hub>(runtime, HubLinks{msfs.starter(), xplane.starter()}, recorder);
    set_sim_view_emitter(*hub, [r = recorder](const SimView& v) { r->view(v); });
  }
  void TearDown() override { hub.reset(); }

  FakeLink msfs;
  FakeLink xplane;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<Hub> hub;
  rt::Runtime runtime{2, 1};
};

TEST_F(HubTest, ChoiceStartsItsLinksAndPublishesAnEmptyView) {
  struct Case {
    SimChoice choice;
    int msfs_starts;
    int xplane_starts;
  };
  const Case cases[] = {{SimChoice::Auto, 1, 1}, {SimChoice::Msfs, 2, 1}, {SimChoice::Xplane, 2, 2}};
  for (const auto& c : cases) {
    apply_sim_setting(*hub, c.choice);
    EXPECT_EQ(msfs.starts, c.msfs_starts);
    EXPECT_EQ(xplane.starts, c.xplane_starts);
  }
  // Each new choice stopped the links of the one before.
  EXPECT_TRUE(msfs.stops[0].stop_requested());
  EXPECT_TRUE(msfs.stops[1].stop_requested());
  EXPECT_TRUE(xplane.stops[0].stop_requested());
  EXPECT_FALSE(xplane.stops[1].stop_requested());
  ASSERT_EQ(recorder->view_count(), 3u);
  EXPECT_EQ(json::write_compact(get_sim(*hub)),
            R"({"active":null,"statuses":[],"info":null,"lat":null,"lon":null,"onGround":null,)"
            R"("nearestIcao":null,"nearestNm":null})");
}

TEST_F(HubTest, ViewListsStatusesInKeyOrderWithTheirSentences) {
  apply_sim_setting(*hub, SimChoice::Auto);
  xplane.latest()(status(SimKind::Xplane, LinkState::Waiting, "X-Plane is not running."));
  msfs.latest()(status(SimKind::Msfs, LinkState::Unavailable, "No library."));
  recorder->wait_view([](const SimView& v) { return v.statuses.size() == 2; });
  EXPECT_EQ(json::write_compact(get_sim(*hub)),
            R"({"active":null,"statuses":[{"sim":"MSFS","state":"unavailable","message":"No library."},)"
            R"({"sim":"XPLANE","state":"waiting","message":"X-Plane is not running."}],"info":null,)"
            R"("lat":null,"lon":null,"onGround":null,"nearestIcao":null,"nearestNm":null})");
}

TEST_F(HubTest, FirstConnectedSimulatorStaysActiveUntilItsLinkLeaves) {
  apply_sim_setting(*hub, SimChoice::Auto);
  auto m = msfs.latest();
  auto x = xplane.latest();
  m(status(SimKind::Msfs, LinkState::Connected, "Connected to Microsoft Flight Simulator"));
  m(AircraftMessage{SimKind::Msfs, {"A20N", "D-AXYZ", "Airbus A320neo"}});
  x(status(SimKind::Xplane, LinkState::Connected, "Connected to X-Plane"));
  x(AircraftMessage{SimKind::Xplane, {"B738", "N1", "Boeing 737-800"}});
  x(sample(SimKind::Xplane, 1'000'000));  // not the active simulator: dropped
  fence(*recorder, x, SimKind::Xplane, "fence 1");
  EXPECT_EQ(read_hub_sim(*hub), std::nullopt);

  m(sample(SimKind::Msfs, 2'000'000));
  x(status(SimKind::Xplane, LinkState::Connected, "Connected to X-Plane"));
  fence(*recorder, x, SimKind::Xplane, "fence 2");
  auto snap = read_hub_sim(*hub);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sim, SimKind::Msfs);
  EXPECT_EQ(snap->state.at_ms, 2'000'000);
  EXPECT_EQ(snap->aircraft.title, "Airbus A320neo");

  // A second "connected" of the active link changes nothing but the sentence.
  m(status(SimKind::Msfs, LinkState::Connected, "Connected again"));
  fence(*recorder, x, SimKind::Xplane, "fence 3");
  ASSERT_TRUE(read_hub_sim(*hub));

  // X-Plane is blocked now (the fences), so losing MSFS leaves no connected simulator.
  x(status(SimKind::Xplane, LinkState::Connected, "Connected to X-Plane"));
  m(status(SimKind::Msfs, LinkState::Waiting, "Microsoft Flight Simulator is not running."));
  auto view = recorder->wait_view([](const SimView& v) {
    return !v.statuses.empty() && v.statuses[0].state == LinkState::Waiting;
  });
  EXPECT_EQ(view.active, SimKind::Xplane);
  EXPECT_EQ(view.info, (AircraftIdentity{"B738", "N1", "Boeing 737-800"}));
  EXPECT_EQ(view.lat, std::nullopt);  // MSFS's sample is forgotten until X-Plane sends one
  EXPECT_EQ(read_hub_sim(*hub), std::nullopt);

  x(sample(SimKind::Xplane, 3'000'000));
  fence(*recorder, m, SimKind::Msfs, "fence 4");
  snap = read_hub_sim(*hub);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sim, SimKind::Xplane);

  // A non-active link going away touches neither the active simulator nor its sample. Connection
  // changes of every link reached the sink; repeated "connected" did not.
  std::lock_guard lock(recorder->mutex);
  const std::vector<std::pair<SimKind, bool>> expected = {
      {SimKind::Msfs, true},  {SimKind::Xplane, true},  {SimKind::Xplane, false},
      {SimKind::Xplane, true}, {SimKind::Xplane, false}, {SimKind::Xplane, true},
      {SimKind::Msfs, false}};
  EXPECT_EQ(recorder->connections, expected);
  ASSERT_EQ(recorder->samples.size(), 2u);  // only samples of the active simulator
}

TEST_F(HubTest, ViewFollowsSamplesAtMostOncePerSecondOfSampleTime) {
  apply_sim_setting(*hub, SimChoice::Msfs);
  auto m = msfs.latest();
  m(status(SimKind::Msfs, LinkState::Connected, "Connected to Microsoft Flight Simulator"));
  fence(*recorder, m, SimKind::Xplane, "before");  // fence on another key: MSFS stays active
  const std::size_t before = recorder->view_count();

  // Every 200 ms for 2 s: the first always pushes, then every fifth.
  const std::int64_t t0 = 1'700'000'000'000;
  for (int i = 0; i <= 10; ++i) m(sample(SimKind::Msfs, t0 + 200 * i));
  // The wall clock set back: nothing until 1000 ms past the last push.
  m(sample(SimKind::Msfs, t0 + 500));
  m(sample(SimKind::Msfs, t0 + 2999));
  m(sample(SimKind::Msfs, t0 + 3000));
  fence(*recorder, m, SimKind::Xplane, "after");

  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->samples.size(), 14u);
  EXPECT_EQ(recorder->pushes, 4);  // t0, +1000, +2000, +3000
  // Pushed views and the fence's view.
  EXPECT_EQ(recorder->views.size() - before, 5u);
}

TEST_F(HubTest, ViewNamesTheNearestAirport) {
  const auto airport = airports::find_airport("EHAM");
  ASSERT_TRUE(airport);
  apply_sim_setting(*hub, SimChoice::Msfs);
  auto m = msfs.latest();
  m(status(SimKind::Msfs, LinkState::Connected, "Connected to Microsoft Flight Simulator"));
  m(sample(SimKind::Msfs, 5'000, airport->lat + 0.1, airport->lon));
  auto view = recorder->wait_view([](const SimView& v) { return v.lat.has_value(); });
  EXPECT_EQ(view.nearest_icao, "EHAM");
  // 0.1 degree of latitude on the tracking side's sphere.
  EXPECT_DOUBLE_EQ(*view.nearest_nm, 6.0);
  EXPECT_EQ(view.on_ground, true);
}

// A link of a replaced choice keeps sending while the pilot switches simulators: nothing it sent
// may reach the new choice's state, the page or the flight service, whatever was in flight.
TEST_F(HubTest, ReplacedChoiceCannotReachTheHub) {
  for (int round = 0; round < 20; ++round) {
    apply_sim_setting(*hub, SimChoice::Msfs);
    auto old_sender = msfs.latest();
    std::atomic<bool> done{false};
    std::thread chatter([&] {
      std::int64_t at = 0;
      while (!done) {
        old_sender(status(SimKind::Msfs, LinkState::Connected, "old"));
        old_sender(sample(SimKind::Msfs, at += 1000));
      }
    });
    // Let some of it be handled first.
    recorder->wait_view([](const SimView& v) { return v.active.has_value(); });

    apply_sim_setting(*hub, SimChoice::Xplane);
    std::size_t samples_at_switch = 0;
    {
      std::lock_guard lock(recorder->mutex);
      samples_at_switch = recorder->samples.size();
      recorder->views.clear();
    }
    auto x = xplane.latest();
    x(status(SimKind::Xplane, LinkState::Waiting, "new"));
    auto view = fence(*recorder, x, SimKind::Xplane, "fence");
    done = true;
    chatter.join();
    EXPECT_EQ(view.active, std::nullopt);
    EXPECT_EQ(read_hub_sim(*hub), std::nullopt);
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->samples.size(), samples_at_switch);
    for (const auto& v : recorder->views) {
      for (const auto& s : v.statuses) EXPECT_EQ(s.sim, SimKind::Xplane);
    }
    recorder->samples.clear();
    recorder->views.clear();
  }
}

TEST_F(HubTest, SendsFailOnceTheChoiceIsReplaced) {
  apply_sim_setting(*hub, SimChoice::Msfs);
  auto old_sender = msfs.latest();
  EXPECT_TRUE(old_sender(status(SimKind::Msfs, LinkState::Waiting, "x")));
  apply_sim_setting(*hub, SimChoice::Msfs);
  EXPECT_FALSE(old_sender(status(SimKind::Msfs, LinkState::Waiting, "x")));
  EXPECT_TRUE(msfs.latest()(status(SimKind::Msfs, LinkState::Waiting, "x")));
}

}  // namespace
}  // namespace tre::sim
