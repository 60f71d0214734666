// Whole flights through the simulator hub's sample sink: a bid's flight started against the fake
// airline with the stand-in link's samples, then tracked gate to gate into the store; the same
// flight with a client restart in the middle; and the start's refusals that come from the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "api/fixture.hpp"
#include "core/runtime.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/tracker/events.hpp"
#include "flight_script.hpp"
#include "hub_fixture.hpp"
#include "service_fixture.hpp"
#include "sim/hub.hpp"
#include "tracker_script.hpp"

namespace tre::flight {
namespace {

using json::Json;

const std::vector<std::string> kViewKeys = {
    "ctx", "phase", "phaseLabel", "out", "off", "on", "in", "live", "distanceNm", "cruiseLevel",
    "landingRateFpm", "landingG", "touchdownPitch", "bounces", "actualArrIcao", "diverted", "zfwKg",
    "towKg", "ldwKg", "blockMinutes", "airMinutes", "fuelUsedKg", "delayMinutes", "score", "events",
    "inbox", "queued", "lastReportOkAt", "lastError", "canFile", "filing", "filingError", "storeError"};

// What the flight-view listener received: null views (before the start), views whose keys differ
// from the table, the last view of every phase and the last of all.
struct ViewLog {
  std::mutex mutex;
  int null_views = 0;
  int views_with_other_keys = 0;
  std::map<std::string, Json> last_of_phase;
  Json last;

  void take(const std::optional<FlightView>& v) {
    Json view = flight_view_json(v);
    std::lock_guard lock(mutex);
    if (view.is_null()) {
      ++null_views;
      return;
    }
    std::vector<std::string> keys;
    for (const auto& [k, x] : view.items()) keys.push_back(k);
    if (keys != kViewKeys) ++views_with_other_keys;
    last_of_phase[view["phase"].get<std::string>()] = view;
    last = std::move(view);
  }
};

// One program run: a flight service over the store, a hub feeding it, the stand-in link.
struct ProgramRun {
  ProgramRun(std::shared_ptr<Store> store, const Clock& clock,
             std::optional<ActiveFlight> restored = std::nullopt) {
    service = testing::make_service(std::move(store), clock, std::move(restored));
    service->set_flight_view_listener([log = views](std::optional<FlightView> v) { log->take(v); });
    sink = std::make_shared<CountingSink>(service);
    hub = std::make_unique<sim::Hub>(sim::HubLinks{link.starter(), {}}, sink);
    sim::apply_sim_setting(*hub, SimChoice::Msfs);
  }
  ~ProgramRun() { hub.reset(); }

  void connect() {
    link(sim::StatusMessage{sim::SimKind::Msfs, sim::LinkState::Connected, "Connected."});
    link(sim::AircraftMessage{sim::SimKind::Msfs, {"A20N", "G-TVRA", "Airbus A320neo"}});
    sink->wait_for(++expected);
  }
  void feed(const sim::SimState& s) {
    link(sim::SampleMessage{sim::SimKind::Msfs, s});
    ++expected;
  }
  void settle() { sink->wait_for(expected); }
  // The simulator goes away; once the hub has told the service, everything sent before (the last
  // sample's view included) has been handled.
  void disconnect() {
    link(sim::StatusMessage{sim::SimKind::Msfs, sim::LinkState::Waiting, "Waiting."});
    ++expected;
    settle();
  }

  std::shared_ptr<FlightService> service;
  StandInLink link;
  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<sim::Hub> hub;
  int expected = 0;
  std::shared_ptr<ViewLog> views = std::make_shared<ViewLog>();
};

class WholeFlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ::tre::testing::load_flight_script(::tre::testing::fixture_path("flights/gate_to_gate.flight"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    script_ = std::move(*loaded);
    airline_.sign_in_earlier();
    airline_.server.set_bids(Json::array({Json{{"bidId", 601}, {"flightId", 9100}, {"flightNumber", "TVR401"},
                                               {"callsign", "TVR401"}, {"depIcao", "EGLL"}, {"arrIcao", "EHAM"},
                                               {"altIcao", "EBBR"}}}));
  }

  StartRequest request() const {
    StartRequest r;
    r.bid_id = 601;
    r.aircraft = testing::test_aircraft();
    r.network = "OFFLINE";
    r.dep_icao = "egll";
    r.alt_icao = "EBBR";
    r.cruise_level = 240;
    r.planned_fuel_kg = 1250;  // the flight uses 1564 kg: more than 15 % over
    r.sched_out = "2025-05-01T10:00:00Z";
    r.gate = "B12";
    return r;
  }

  // Starts the flight from the bid with the script's first sample in the hub.
  Result<FlightView> start(ProgramRun& run) {
    run.connect();
    run.feed(script_.samples[0]);
    run.settle();
    return start_flight(*run.service, *run.hub, airline_.api, request(), "0.3.13");
  }

  ::tre::testing::FlightScript script_;
  api::testing::Client airline_;
  testing::TempStore temp_;
  FakeClock clock_{testing::kEpochMs};
};

std::vector<std::string> event_codes(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& [kind, text] : rows) {
    if (kind == "event") out.push_back(json::parse_strict(text)->at("code").get<std::string>());
  }
  return out;
}

bool fast_phase(const std::string& phase) {
  static const std::set<std::string> fast = {"CLIMB", "CRUISE", "DESCENT", "APPROACH", "GO_AROUND"};
  return fast.count(phase) != 0;
}

TEST_F(WholeFlightTest, GateToGateThroughTheHubIntoTheStore) {
  ProgramRun run(temp_.store(), clock_);
  auto started = start(run);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->ctx.pirep_id, "pirep-1");
  EXPECT_EQ(started->ctx.sim_aircraft, "A20N Airbus A320neo");
  for (std::size_t i = 1; i < script_.samples.size(); ++i) run.feed(script_.samples[i]);
  run.disconnect();

  // Every event of the flight, in order, then the lost connection.
  const auto tracked = ::tre::testing::run_tracker_script(script_);
  std::vector<std::string> golden = ::tre::testing::raised_codes(tracked);
  golden.push_back("SIM_DISCONNECTED");
  const auto rows = temp_.outbox("pirep-1");
  EXPECT_EQ(event_codes(rows), golden);

  // Positions: the first at once, then at the phase's cadence, early only on the sample that
  // raised OUT, OFF, ON or IN (which always gets one), and never a report missed.
  std::set<std::int64_t> immediate;
  for (const auto& raised : tracked.raised) {
    for (const auto& e : raised.events) {
      if (e.code == EventCode::Out || e.code == EventCode::Off || e.code == EventCode::On ||
          e.code == EventCode::In) {
        immediate.insert(script_.epoch_ms + raised.time_ms);
      }
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> positions;
  for (const auto& [kind, text] : rows) {
    if (kind != "position") continue;
    const Json p = *json::parse_strict(text);
    auto read = read_position(p);
    ASSERT_TRUE(read) << text;
    positions.emplace_back(*parse_rfc3339_ms(read->at), p["phase"].get<std::string>());
  }
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front().first, script_.samples[1].at_ms);
  std::size_t immediate_seen = 0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    const auto [at, phase] = positions[i];
    const std::int64_t gap = at - positions[i - 1].first;
    const std::int64_t interval = fast_phase(phase) ? 15000 : 30000;
    if (immediate.count(at) != 0) {
      ++immediate_seen;
      continue;
    }
    EXPECT_GE(gap, interval) << "position at " << at << " in " << phase;
    EXPECT_LE(gap, interval + 5000) << "report missed before " << at << " in " << phase;
  }
  EXPECT_EQ(immediate_seen, immediate.size());

  // The view after each phase: every key, and the figures that phase has.
  EXPECT_EQ(run.views->views_with_other_keys, 0);
  auto& last_view_of_phase = run.views->last_of_phase;
  for (const char* phase : {"PREFLIGHT", "BOARDING", "PUSHBACK", "TAXI_OUT", "TAKEOFF", "CLIMB", "CRUISE",
                            "DESCENT", "APPROACH", "LANDING", "TAXI_IN", "ON_BLOCK", "DEBOARDING"}) {
    EXPECT_EQ(last_view_of_phase.count(phase), 1u) << "no view in " << phase;
  }
  EXPECT_TRUE(last_view_of_phase["BOARDING"]["out"]["at"].is_null());
  EXPECT_FALSE(last_view_of_phase["PUSHBACK"]["out"]["at"].is_null());
  EXPECT_TRUE(last_view_of_phase["TAXI_OUT"]["towKg"].is_null());
  EXPECT_FALSE(last_view_of_phase["CLIMB"]["off"]["at"].is_null());
  EXPECT_TRUE(last_view_of_phase["CRUISE"]["score"].is_null());
  EXPECT_EQ(last_view_of_phase["CRUISE"]["cruiseLevel"], 240);
  EXPECT_EQ(last_view_of_phase["LANDING"]["landingRateFpm"], -225);
  EXPECT_FALSE(last_view_of_phase["LANDING"]["canFile"].get<bool>());
  EXPECT_TRUE(last_view_of_phase["ON_BLOCK"]["canFile"].get<bool>());

  // The end: all figures, the score with the fuel penalty, nothing acknowledged yet.
  const Json end = run.views->last;
  EXPECT_EQ(end["phase"], "DEBOARDING");
  EXPECT_EQ(end["score"], 95);
  EXPECT_EQ(end["fuelUsedKg"], 1564);
  EXPECT_EQ(end["distanceNm"], 198);
  EXPECT_EQ(end["actualArrIcao"], "EHAM");
  EXPECT_EQ(end["queued"], static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(end["events"].back()["code"], "SIM_DISCONNECTED");
  EXPECT_EQ(end["ctx"]["depGate"], "B12");

  // And the stored document is the flight in memory.
  const auto stored = load_active_flight(*temp_.store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(active_flight_to_json(*stored),
            run.service->with_flight([](const std::optional<ActiveFlight>& f) { return active_flight_to_json(*f); }));
}

TEST_F(WholeFlightTest, RestartMidFlightContinuesTheSameFlight) {
  const std::size_t restart_at = script_.samples.size() / 2;  // in the cruise
  std::vector<std::pair<std::string, std::string>> rows_before;
  FlightPhase phase_before{};
  {
    ProgramRun run(temp_.store(), clock_);
    ASSERT_TRUE(start(run));
    for (std::size_t i = 1; i < restart_at; ++i) run.feed(script_.samples[i]);
    run.disconnect();
    // The flight step saves at least every 5 s: what a crash would leave is what a clean stop
    // leaves after one more save.
    run.service->with_flight([&](std::optional<ActiveFlight>& f) {
      save_active_flight(run.service->store(), *f);
      phase_before = f->tracker.phase;
    });
    rows_before = temp_.outbox("pirep-1");
  }
  // A new program run on the same file.
  auto restored = load_active_flight(*temp_.reopen());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->tracker.phase, phase_before);
  EXPECT_EQ(temp_.outbox("pirep-1"), rows_before);
  {
    ProgramRun run(temp_.store(), clock_, std::move(restored));
    EXPECT_TRUE(run.service->flight_active());
    run.connect();
    for (std::size_t i = restart_at; i < script_.samples.size(); ++i) run.feed(script_.samples[i]);
    run.disconnect();
    EXPECT_EQ(run.views->last["phase"], "DEBOARDING");
    EXPECT_EQ(run.views->last["score"], 95);
  }
  // The same events as without a restart, around the simulator leaving and coming back.
  std::vector<std::string> golden = ::tre::testing::raised_codes(::tre::testing::run_tracker_script(script_));
  auto codes = event_codes(temp_.outbox("pirep-1"));
  const std::vector<std::string> around = {"SIM_DISCONNECTED", "SIM_CONNECTED"};
  auto gap = std::search(codes.begin(), codes.end(), around.begin(), around.end());
  ASSERT_NE(gap, codes.end());
  codes.erase(gap, gap + 2);
  ASSERT_EQ(codes.back(), "SIM_DISCONNECTED");
  codes.pop_back();
  EXPECT_EQ(codes, golden);
}

TEST_F(WholeFlightTest, StartRefusalsComeBeforeTheAirline) {
  ProgramRun run(temp_.store(), clock_);
  const std::string flights = api::testing::api_path("/flights");
  // No simulator sample yet.
  EXPECT_EQ(check_departure_position(*run.hub, "EGLL"),
            (DepartureCheck{false, false, std::nullopt, "Connect your simulator to start."}));
  auto none = start_flight(*run.service, *run.hub, airline_.api, request(), "0.3.13");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Connect your simulator to start.");

  // Away from the departure airport.
  run.connect();
  sim::SimState away = script_.samples[0];
  away.lat += 0.5;
  run.feed(away);
  run.settle();
  auto far = start_flight(*run.service, *run.hub, airline_.api, request(), "0.3.13");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message.rfind("Move the aircraft to EGLL to start. It is 30 nm away.", 0), 0u)
      << far.error().message;
  EXPECT_EQ(airline_.server.count("POST", flights), 0u);

  // With a flight active the start fails before anything else.
  run.feed(script_.samples[0]);
  run.settle();
  ASSERT_TRUE(start_flight(*run.service, *run.hub, airline_.api, request(), "0.3.13"));
  auto second = start_flight(*run.service, *run.hub, airline_.api, request(), "0.3.13");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A flight is already in progress.");
  EXPECT_EQ(airline_.server.count("POST", flights), 1u);
}

}  // namespace
}  // namespace tre::flight
