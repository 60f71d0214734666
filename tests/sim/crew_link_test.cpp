// The crew link and the plain cockpit source against the stand-in simulator and its in-sim
// module. The link's time rules run on an injected clock; the tests only wait for the link thread
// to catch up with what they asked of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "crewcore/engine.hpp"
#include "crewcore/interp.hpp"
#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "fake_sc_waits.hpp"
#include "sim/crew/crew_source.hpp"

namespace tre::sim::crew {
namespace {

using tre::sim::testing::count_calls;
using tre::sim::testing::CountedClock;
using tre::sim::testing::eventually;
using tre::sim::testing::has_call;

using crewcore::SimError;

// set is copied from get, so a write goes to the same name the variable is read from.
crewcore::ProfileVar var(std::string get, std::string units, crewcore::VarClass c = crewcore::VarClass::State) {
  crewcore::ProfileVar v;
  v.get = std::move(get);
  v.units = std::move(units);
  v.var_class = c;
  v.set = v.get;
  return v;
}

// Three variables with the L:, A: and P: prefixes; the title is the one the test at 354 waits to
// see reported by the fake simulator.
crewcore::Profile test_profile() {
  crewcore::Profile p;
  p.name = "standin";
  p.label = "Stand-in";
  p.version = 1;
  p.titles = {"Trelon Stand-in Airliner"};
  p.vars = {var("L:SWITCH", "number"), var("A:LIGHT LANDING", "bool"), var("P:FIELD", "number")};
  return p;
}

class CrewLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the fake's calls, connections and cockpit values so nothing carries over from an
    // earlier test.
    fake_sc::reset();
    options.load = [] { return load_simconnect_from({SIMCONNECT_CLIENT_PATH}); };
    // The lambda copies the shared_ptr, so every link reads the same clock the test advances, and
    // the clock lives as long as any copy of the options.
    options.now = [clock = clock] { return (*clock)(); };
  }
  void TearDown() override {
    // Destroying the sources ends their links; the wait makes sure every fake connection is closed
    // before the next test resets the fake.
    sources.clear();
    eventually([] { return fake_sc::open_connections() == 0; });
  }

  // The source stays alive in sources until TearDown; the returned reference is valid until then.
  crewcore::CockpitSource& start(const crewcore::Profile& profile = test_profile()) {
    auto source = start_crew_sim(profile, options);
    EXPECT_TRUE(source.ok());
    sources.push_back(std::move(*source));
    return *sources.back();
  }
  // A source is healthy exactly when it reports no status text.
  bool healthy(crewcore::CockpitSource& s) { return !s.status_text().has_value(); }

  // Starts at 100000 ms; reads made on the test thread that built it are not counted, only those
  // of link threads.
  std::shared_ptr<CountedClock> clock = std::make_shared<CountedClock>(100'000);
  CrewLinkOptions options;
  std::vector<std::unique_ptr<crewcore::CockpitSource>> sources;
};

TEST_F(CrewLinkTest, ConnectsWithItsOwnAreasAndWatchesTheRegistry) {
  auto& s = start();
  ASSERT_TRUE(eventually([&] { return healthy(s); })) << s.status_text().value_or("");
  // Areas 1 to 3 are 8192 bytes each; area 4 is 104 bytes, the pose block of an 8-byte stamp and
  // twelve 8-byte values, defined as one 104-byte entry.
  for (const char* line : {"Open Trelon ACARS Crew", "CreateClientData 1 8192 0", "CreateClientData 2 8192 0",
                           "CreateClientData 3 8192 0", "CreateClientData 4 104 0",
                           "AddToClientDataDefinition 4 0 104", "RequestClientData 2 1 2 3 1",
                           "RequestDataOnSimObject 2 1 0 4 0"}) {
    EXPECT_TRUE(has_call(line)) << line;
  }
  const auto watched = fake_sc::cockpit_watched(0);
  // The L: and A: profile variables come first (P:FIELD is not watched), then 15 and 9 names the
  // link adds itself, from A:PLANE LATITUDE to A:AMBIENT PRECIP STATE: 2 + 15 + 9 = 26.
  ASSERT_EQ(watched.size(), 2u + 15u + 9u);
  EXPECT_EQ(watched[0], "L:SWITCH");
  EXPECT_EQ(watched[2], "A:PLANE LATITUDE");
  EXPECT_EQ(watched.back(), "A:AMBIENT PRECIP STATE");
  EXPECT_TRUE(eventually([&] { return s.aircraft_title() == "Trelon Stand-in Airliner"; }));
}

TEST_F(CrewLinkTest, ReadsAndWritesThroughTheModule) {
  // Set before the link starts, so the first values block already carries it.
  fake_sc::set_cockpit_var(0, "L:SWITCH", 1);
  auto& s = start();
  ASSERT_TRUE(eventually([&] { return healthy(s); }));
  // read_var fails until the first values block has arrived, hence the wait for ok.
  ASSERT_TRUE(eventually([&] { return s.read_var("L:SWITCH", "number").ok(); }));
  EXPECT_EQ(s.read_var("L:SWITCH", "number").value(), 1);
  // The cockpit lacks it: the module writes NaN.
  EXPECT_EQ(s.read_var("A:LIGHT LANDING", "bool").error(), SimError::unavailable("A:LIGHT LANDING"));
  EXPECT_EQ(s.read_var("P:FIELD", "number").error(), SimError::unavailable("P:FIELD"));

  // Writes return ok at once and reach the cockpit later, so the read-backs below wait; the codes
  // show an event without value and an L: write with value and units.
  ASSERT_TRUE(s.write_var("L:SWITCH", "number", 2.5).ok());
  ASSERT_TRUE(s.write_var("A:LIGHT LANDING", "bool", 1).ok());
  ASSERT_TRUE(s.execute("K:XPNDR_IDENT_ON").ok());
  EXPECT_TRUE(eventually([&] {
    auto r = s.read_var("L:SWITCH", "number");
    return r.ok() && r.value() == 2.5;
  }));
  EXPECT_TRUE(eventually([&] {
    auto r = s.read_var("A:LIGHT LANDING", "bool");
    return r.ok() && r.value() == 1;
  }));
  const auto codes = fake_sc::cockpit_codes(0);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "(>K:XPNDR_IDENT_ON)"), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), "2.5 (>L:SWITCH, number)"), codes.end());
}

TEST_F(CrewLinkTest, PoseAndPeerModeReachTheSimulator) {
  auto& s = start();
  ASSERT_TRUE(eventually([&] { return healthy(s); }));
  // Peer mode makes the fake cockpit follow, and the freeze codes are sent to it.
  s.set_peer_mode(true);
  EXPECT_TRUE(eventually([] { return fake_sc::cockpit_following(0); }));
  // Index 0 is latitude; indices 1 to 11 get 0.25 × i, so the last, A:ROTATION VELOCITY BODY Z,
  // gets 0.25 × 11 = 2.75.
  ASSERT_TRUE(s.write_var("A:PLANE LATITUDE", "degrees", -41.5).ok());
  for (std::size_t i = 1; i < 12; ++i) {
    ASSERT_TRUE(s.write_var(crewcore::PHYSICS_VARS[i].name, crewcore::PHYSICS_VARS[i].units, 0.25 * double(i)).ok());
  }
  EXPECT_TRUE(eventually([] { return fake_sc::cockpit_var(0, "A:PLANE LATITUDE") == -41.5; }));
  // Only latitude is waited for: once it has arrived, the last pose value must already be there
  // too, as both travel in the same pose block.
  EXPECT_EQ(fake_sc::cockpit_var(0, "A:ROTATION VELOCITY BODY Z"), 2.75);
  const auto codes = fake_sc::cockpit_codes(0);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "1 (>K:FREEZE_ALTITUDE_SET)"), codes.end());
  s.set_peer_mode(false);
  EXPECT_TRUE(eventually([] { return !fake_sc::cockpit_following(0); }));
}

TEST_F(CrewLinkTest, ASilentModuleIsOutOfDateAfter3001Ms) {
  // With the module off, no values block ever answers the link.
  fake_sc::set_module(false);
  auto& s = start();
  // The pages go out once the connection stands.
  ASSERT_TRUE(eventually([] { return has_call("SetClientData 1 1 8192 0"); }));
  EXPECT_EQ(s.status_text(), kWaitingForSim);
  // At 3000 ms after the start the link still waits; one more millisecond, 3001 in all, turns the
  // status to out of date.
  clock->advance(3000);
  EXPECT_EQ(s.status_text(), kWaitingForSim);
  // While waiting, reads fail with the waiting text as their error.
  EXPECT_EQ(s.read_var("L:SWITCH", "number").error(), SimError::failed(kWaitingForSim));
  clock->advance(1);
  EXPECT_EQ(s.status_text(), kModuleOutOfDate);
}

TEST_F(CrewLinkTest, AnOldModuleIsOutOfDateAtOnce) {
  // A module reporting version 1.5 is too old: the status turns without the clock moving.
  fake_sc::set_crew_module_version(1.5);
  auto& s = start();
  EXPECT_TRUE(eventually([&] { return s.status_text() == kModuleOutOfDate; }));
}

TEST_F(CrewLinkTest, ReconnectsAfterTheSimulatorDropsTheConnection) {
  fake_sc::set_cockpit_var(0, "L:SWITCH", 4);
  auto& s = start();
  ASSERT_TRUE(eventually([&] { return healthy(s); }));
  // After the drop the link reports waiting and closes its own side before the reconnect
  // countdown.
  fake_sc::close_connections();
  ASSERT_TRUE(eventually([&] { return s.status_text() == kWaitingForSim; }));
  ASSERT_TRUE(eventually([] { return fake_sc::open_connections() == 0; }));
  // Nothing before the five seconds of the reconnect wait are up, though the link has seen them
  // all but a millisecond gone.
  clock->advance(4999);
  // Two reads by the link thread after the advance mean it has seen 4999 ms and decided not to
  // reconnect yet.
  ASSERT_TRUE(clock->wait_for_reads(2));
  EXPECT_EQ(fake_sc::open_connections(), 0);
  // 4999 + 1 = 5000 ms: the reconnect wait is over and a single new connection opens.
  clock->advance(1);
  ASSERT_TRUE(eventually([&] { return healthy(s); }));
  EXPECT_EQ(fake_sc::open_connections(), 1);
  // A value changed after the reconnect proves values flow over the new connection.
  fake_sc::set_cockpit_var(0, "L:SWITCH", 5);
  EXPECT_TRUE(eventually([&] {
    auto r = s.read_var("L:SWITCH", "number");
    return r.ok() && r.value() == 5;
  }));
}

TEST_F(CrewLinkTest, ReleasingTheSourceEndsTheLink) {
  auto& s = start();
  ASSERT_TRUE(eventually([&] { return healthy(s); }));
  // The vector held the only owner, so clearing it destroys the source and ends its link.
  sources.clear();
  EXPECT_TRUE(eventually([] { return fake_sc::open_connections() == 0; }));
}

TEST_F(CrewLinkTest, WithoutSimConnectTheSourceWaitsForTheSimulator) {
  // Without a library the start still succeeds: the source reports waiting and writes still return
  // ok.
  options.load = [] { return std::optional<SimConnectLibrary>{}; };
  auto& s = start();
  EXPECT_EQ(s.status_text(), kWaitingForSim);
  EXPECT_TRUE(s.write_var("L:SWITCH", "number", 1).ok());
}

TEST_F(CrewLinkTest, TooManyVariablesStartNothing) {
  crewcore::Profile p = test_profile();
  p.vars.clear();
  // 997 profile variables plus the 24 the link adds make 1021, one over the limit; after pop_back,
  // 996 + 24 = 1020 fits.
  for (int i = 0; i < 997; ++i) p.vars.push_back(var("L:V" + std::to_string(i), "number"));
  auto r = start_crew_sim(p, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "profile has 1021 variables; the sim link carries at most 1020");
  p.vars.pop_back();
  auto fits = start_crew_sim(p, options);
  EXPECT_TRUE(fits.ok());
}

// A source owns its link: once it is destroyed, the link has ended and closed its connection,
// whether it was running or still connecting, however often links are started.
TEST_F(CrewLinkTest, DestroyingASourceEndsItsLinkBeforeItReturns) {
  // Two rounds show that links started after earlier ones were destroyed end just the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto running = start_crew_sim(test_profile(), options);
    ASSERT_TRUE(running.ok());
    ASSERT_TRUE(eventually([&] { return healthy(**running); }));
    auto starting = start_crew_sim(test_profile(), options);
    ASSERT_TRUE(starting.ok());
    // One source is destroyed after its link is healthy, the other possibly still connecting; the
    // check right after, with no wait, needs destruction to have closed both connections.
    running->reset();
    starting->reset();
    EXPECT_EQ(fake_sc::open_connections(), 0);
  }
}

TEST(CrewValuesStore, LatchKeepsTheFirstUnreadIntermediateValue) {
  CrewLinkShared shared;
  shared.prepare({{"L:PRESS", ""}, {"A:X", ""}});
  // Order: store 0; mark both read; store 1 then 0 unread: the value ends 0 but L:PRESS latches 1;
  // a later 1 leaves the unread latch unchanged.
  store_crew_values(shared, {0, 0});
  shared.changed = {0, 0};  // the source read both
  store_crew_values(shared, {1, 1});
  store_crew_values(shared, {0, 0});
  EXPECT_EQ(shared.values[0], 0);
  EXPECT_EQ(shared.latched[0], 1);
  EXPECT_TRUE(std::isnan(shared.latched[1])) << "only local variables latch";
  store_crew_values(shared, {1, 1});
  EXPECT_EQ(shared.latched[0], 1);
}

// Two stations, each on its own stand-in connection: the host's switch and landing light reach
// the copilot's cockpit through the plain source.
TEST_F(CrewLinkTest, TwoCrewEnginesConvergeACockpit) {
  using namespace crewcore;
  // Cockpit 0 has both on and cockpit 1 both off; the test relies on the first link using cockpit
  // 0 and the second cockpit 1.
  fake_sc::set_cockpit_var(0, "L:SWITCH", 1);
  fake_sc::set_cockpit_var(0, "A:LIGHT LANDING", 1);
  fake_sc::set_cockpit_var(1, "L:SWITCH", 0);
  fake_sc::set_cockpit_var(1, "A:LIGHT LANDING", 0);
  auto& host_source = start();
  ASSERT_TRUE(eventually([&] { return healthy(host_source); }));
  auto& guest_source = start();
  ASSERT_TRUE(eventually([&] { return healthy(guest_source); }));
  // Both links have delivered their cockpit's values before the engines first look.
  ASSERT_TRUE(eventually([&] { return host_source.read_var("A:LIGHT LANDING", "bool").ok(); }));
  ASSERT_TRUE(eventually([&] { return guest_source.read_var("A:LIGHT LANDING", "bool").ok(); }));

  // The host engine is index 0 and the copilot index 1; handle_packet is given the index of the
  // sender.
  CrewEngine host = new_engine(test_profile(), 0, Seat::Host);
  CrewEngine guest = new_engine(test_profile(), 1, Seat::Copilot);
  // The guest's hello, queued for the host, starts the exchange.
  std::vector<CrewPacket> to_host{build_hello(guest)};
  std::vector<CrewPacket> to_guest;
  std::uint64_t now = 0;
  // Delivers every queued packet both ways; replies are queued for the other side and packets that
  // fail to handle are dropped.
  auto route = [&] {
    for (auto& p : std::exchange(to_host, {})) {
      auto r = handle_packet(host, 1, host_source, now, std::move(p));
      if (r.ok()) to_guest.insert(to_guest.end(), r->begin(), r->end());
    }
    for (auto& p : std::exchange(to_guest, {})) {
      auto r = handle_packet(guest, 0, guest_source, now, std::move(p));
      if (r.ok()) to_host.insert(to_host.end(), r->begin(), r->end());
    }
  };
  // Each round advances 50 ms, delivers, runs both ticks, and delivers again, until cockpit 1
  // shows the host's values or eventually's 20 seconds run out.
  const bool converged = eventually([&] {
    now += 50;
    route();
    for (auto& p : run_tick(host, host_source, now)) to_guest.push_back(std::move(p));
    for (auto& p : run_tick(guest, guest_source, now)) to_host.push_back(std::move(p));
    route();
    return fake_sc::cockpit_var(1, "L:SWITCH") == 1.0 && fake_sc::cockpit_var(1, "A:LIGHT LANDING") == 1.0;
  });
  // On failure, both engines' status and the number of codes sent to cockpit 1 are printed.
  EXPECT_TRUE(converged) << engine_status_json(engine_status(guest)) << "\n"
                         << engine_status_json(engine_status(host)) << "\n"
                         << fake_sc::cockpit_codes(1).size();
  EXPECT_TRUE(engine_status(guest).synced);
}

}  // namespace
}  // namespace tre::sim::crew
