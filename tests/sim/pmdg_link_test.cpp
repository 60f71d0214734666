// The PMDG 777 link against the stand-in simulator playing the aircraft's side: its areas mapped
// and requested, the state block held, control events written one at a time, the reconnection,
// and a crew engine with the PMDG 777 profile reading fields and firing events through it. Time
// rules run on an injected clock; the tests only wait for the thread to catch up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "crewcore/builtin_profiles.hpp"
#include "crewcore/engine.hpp"
#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "fake_sc_waits.hpp"
#include "sim/crew/crew_source.hpp"
#include "sim/pmdg/pmdg_fields.hpp"
#include "sim/pmdg/pmdg_link.hpp"

namespace tre::sim::pmdg {
namespace {

using tre::sim::testing::count_calls;
using tre::sim::testing::CountedClock;
using tre::sim::testing::eventually;
using tre::sim::testing::has_call;

using crewcore::SimError;
using Taken = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::vector<std::uint8_t> block_with_heading(std::uint16_t heading, std::size_t size = kDataBytes) {
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data() + 314, &heading, 2);
  return b;
}

std::optional<double> heading_of(const Block& block) {
  if (!block) return std::nullopt;
  return read_pmdg_element(*find_pmdg_field("MCP_Heading"), 0, *block);
}

bool reads_heading(crewcore::CockpitSource& source, double heading) {
  auto r = source.read_var("P:MCP_Heading", "number");
  return r.ok() && r.value() == heading;
}

class PmdgLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_sc::reset();
    options.load = [] { return load_simconnect_from({SIMCONNECT_CLIENT_PATH}); };
    options.now = [clock = clock] { return (*clock)(); };
  }
  void TearDown() override { EXPECT_TRUE(eventually([] { return fake_sc::open_connections() == 0; })); }

  // Moves the clock on until `done`: the thread takes the start of its wait at a moment the test
  // cannot see, so the last step is taken in small bits.
  bool advance_until(const std::function<bool()>& done) {
    return eventually([&] {
      if (done()) return true;
      clock->advance(10);
      return false;
    });
  }

  std::shared_ptr<CountedClock> clock = std::make_shared<CountedClock>(100'000);
  crew::CrewLinkOptions options;
};

TEST_F(PmdgLinkTest, MapsAndRequestsTheAircraftsAreasWithoutCreatingThem) {
  fake_sc::pmdg_load(true);
  Pmdg777Link link(options);
  ASSERT_TRUE(eventually([] { return has_call("RequestClientData 12 12 12 3 1"); }));
  for (const char* line : {"Open Trelon ACARS PMDG", "MapClientDataNameToID PMDG_777X_Data 11",
                           "AddToClientDataDefinition 11 0 684", "RequestClientData 11 11 11 3 0",
                           "MapClientDataNameToID PMDG_777X_Control 12", "AddToClientDataDefinition 12 0 8"}) {
    EXPECT_TRUE(has_call(line)) << line;
  }
  for (const auto& call : fake_sc::calls()) EXPECT_FALSE(call.starts_with("CreateClientData")) << call;
}

TEST_F(PmdgLinkTest, HoldsTheLatestBlockAndFlagsAWrongSize) {
  fake_sc::pmdg_load(true);
  Pmdg777Link link(options);
  // Connected, and within its first 5 s without a block.
  ASSERT_TRUE(eventually([&] { return !link.status_text().has_value(); }));
  EXPECT_EQ(link.snapshot(), nullptr);
  clock->advance(5001);
  EXPECT_EQ(link.status_text(), kNotSendingData);

  fake_sc::pmdg_publish(block_with_heading(90));
  ASSERT_TRUE(eventually([&] { return heading_of(link.snapshot()) == 90.0; }));
  EXPECT_EQ(link.status_text(), std::nullopt);

  fake_sc::pmdg_publish(block_with_heading(180, kDataBytes - 1));
  ASSERT_TRUE(eventually([&] { return link.status_text() == kLayoutMismatch; }));
  EXPECT_EQ(heading_of(link.snapshot()), 90.0);  // the last good block stays

  fake_sc::pmdg_publish(block_with_heading(270));
  ASSERT_TRUE(eventually([&] { return heading_of(link.snapshot()) == 270.0; }));
  EXPECT_EQ(link.status_text(), std::nullopt);
}

TEST_F(PmdgLinkTest, DeliversEventsOneAtATimeInOrderAndDropsQueuedCopies) {
  fake_sc::pmdg_load(true);
  Pmdg777Link link(options);
  ASSERT_TRUE(eventually([] { return has_call("RequestClientData 12 12 12 3 1"); }));
  const Taken order{{0x11074, kLeftClick}, {0x11349, kLeftClick}, {0x110E1, kRightClick}, {0x11074, kRightClick}};
  // The aircraft holds the first until every copy has been asked for, so each copy meets its
  // original still queued or in flight.
  fake_sc::pmdg_taking(false);
  for (const auto& [id, parameter] : order) {
    link.send_event(id, parameter);
    link.send_event(id, parameter);
  }
  fake_sc::pmdg_taking(true);
  ASSERT_TRUE(eventually([&] { return fake_sc::pmdg_taken().size() >= order.size(); }));
  EXPECT_EQ(fake_sc::pmdg_taken(), order);
  // Each record went out only after the aircraft had taken the one before.
  EXPECT_EQ(fake_sc::pmdg_overwrites(), 0);
  // The same event again after it was taken is a new press.
  link.send_event(0x11074, kLeftClick);
  EXPECT_TRUE(eventually([&] { return fake_sc::pmdg_taken().size() == order.size() + 1; }));
}

TEST_F(PmdgLinkTest, AnEventTheAircraftNeverTakesIsGivenUpAfter250Ms) {
  fake_sc::pmdg_load(true);
  fake_sc::pmdg_taking(false);
  Pmdg777Link link(options);
  ASSERT_TRUE(eventually([] { return has_call("RequestClientData 12 12 12 3 1"); }));
  link.send_event(0x11074, kLeftClick);
  link.send_event(0x11349, kLeftClick);
  ASSERT_TRUE(eventually([] { return count_calls("SetClientData 12 12 8 0") == 1; }));
  clock->advance(249);
  ASSERT_TRUE(clock->wait_for_reads(2));
  EXPECT_EQ(count_calls("SetClientData 12 12 8 0"), 1);
  clock->advance(1);
  ASSERT_TRUE(eventually([] { return count_calls("SetClientData 12 12 8 0") == 2; }));
  const auto control = fake_sc::client_area("PMDG_777X_Control");
  std::uint32_t id = 0;
  std::memcpy(&id, control.data(), 4);
  EXPECT_EQ(id, 0x11349u);
}

TEST_F(PmdgLinkTest, ReconnectsFiveSecondsAfterTheSimulatorQuits) {
  fake_sc::pmdg_load(true);
  fake_sc::pmdg_publish(block_with_heading(90));
  Pmdg777Link link(options);
  ASSERT_TRUE(eventually([] { return has_call("RequestClientData 12 12 12 3 1"); }));
  fake_sc::pmdg_publish(block_with_heading(91));
  ASSERT_TRUE(eventually([&] { return link.snapshot() != nullptr; }));

  fake_sc::close_connections();
  ASSERT_TRUE(eventually([&] { return link.status_text() == kWaitingForSimulator; }));
  // The thread's first look at the clock once the drop shows is the start of its wait.
  ASSERT_TRUE(clock->wait_for_reads(1));
  // Events asked for while disconnected are not kept for later.
  link.send_event(0x11074, kLeftClick);
  clock->advance(4999);
  ASSERT_TRUE(clock->wait_for_reads(2));
  EXPECT_EQ(count_calls("Open Trelon ACARS PMDG"), 1);
  clock->advance(1);
  ASSERT_TRUE(eventually([] { return count_calls("Open Trelon ACARS PMDG") == 2; }));
  ASSERT_TRUE(eventually([&] { return !link.status_text().has_value(); }));
  // A new connection starts without a block.
  EXPECT_EQ(link.snapshot(), nullptr);
  fake_sc::pmdg_publish(block_with_heading(120));
  EXPECT_TRUE(eventually([&] { return heading_of(link.snapshot()) == 120.0; }));
  EXPECT_TRUE(fake_sc::pmdg_taken().empty());
}

TEST_F(PmdgLinkTest, AFailedSetUpClosesAndRetries) {
  fake_sc::pmdg_load(true);
  fake_sc::fail_call("SimConnect_RequestClientData", 1);
  Pmdg777Link link(options);
  ASSERT_TRUE(eventually([] { return has_call("Close"); }));
  // The stand-in sees the connection close once the library drops it on the refusal, a moment
  // before the link's thread has read the refusal and given the connection up.
  ASSERT_TRUE(eventually([&] { return link.status_text() == kWaitingForSimulator; }));
  ASSERT_TRUE(advance_until([] { return fake_sc::open_connections() == 1; }));
  EXPECT_TRUE(eventually([&] { return !link.status_text().has_value(); }));
}

TEST_F(PmdgLinkTest, ReleasingTheLinkEndsItsThreadAndConnection) {
  fake_sc::pmdg_load(true);
  {
    Pmdg777Link link(options);
    ASSERT_TRUE(eventually([] { return fake_sc::open_connections() == 1; }));
  }
  // The handle waits for its thread: the connection is closed by the time it is gone.
  EXPECT_EQ(fake_sc::open_connections(), 0);
  {
    crew::CrewLinkOptions none = options;
    none.load = [] { return std::optional<SimConnectLibrary>{}; };
    Pmdg777Link link(none);
    EXPECT_EQ(link.status_text(), kWaitingForSimulator);
  }
}

// A host's crew engine with the PMDG 777 profile, its cockpit source started as a crew session
// starts it: both the crew link and "crew-pmdg" run against the stand-in.
TEST_F(PmdgLinkTest, ACrewEngineReadsFieldsAndFiresEventsThroughTheStandIn) {
  crewcore::Profile profile = crewcore::find_embedded_profile("PMDG 777-300ER");
  ASSERT_EQ(profile.sdk, crewcore::SdkKind::Pmdg777);
  // The profile's own events are not among the ones this client knows; one that is.
  crewcore::ProfileVar exec;
  exec.get = "E:EVT_CDU_L_EXEC";
  exec.var_class = crewcore::VarClass::Event;
  profile.vars.push_back(exec);
  const auto exec_index = static_cast<std::uint16_t>(profile.vars.size() - 1);
  std::uint16_t heading_index = 0;
  while (profile.vars[heading_index].get != "P:MCP_Heading") ++heading_index;

  fake_sc::pmdg_load(true);
  auto started = crew::start_crew_sim(profile, options);
  ASSERT_TRUE(started.ok());
  auto source = std::move(*started);
  ASSERT_TRUE(eventually([] { return fake_sc::open_connections() == 2; }));
  ASSERT_TRUE(eventually([] { return has_call("RequestClientData 12 12 12 3 1"); }));
  fake_sc::pmdg_publish(block_with_heading(275));
  ASSERT_TRUE(eventually([&] { return reads_heading(*source, 275); }));

  crewcore::CrewEngine engine = crewcore::new_engine(profile, 1, crewcore::Seat::Host);
  ASSERT_TRUE(crewcore::submit_intent(engine, crewcore::Intent{crewcore::Intent::Fire{exec_index}}).ok());
  std::optional<double> heading_sent;
  bool event_sent = false;
  std::uint64_t now = 0;
  const auto tick = [&] {
    for (const auto& packet : crewcore::run_tick(engine, *source, now)) {
      if (const auto* v = std::get_if<crewcore::CrewPacket::StateValue>(&packet.body)) {
        if (v->var == heading_index) heading_sent = v->value;
      } else if (const auto* e = std::get_if<crewcore::CrewPacket::Event>(&packet.body)) {
        event_sent = event_sent || e->var == exec_index;
      }
    }
    now += 1000;
  };
  tick();
  tick();  // the first reading is the engine's baseline
  fake_sc::pmdg_publish(block_with_heading(280));
  ASSERT_TRUE(eventually([&] { return reads_heading(*source, 280); }));
  tick();
  EXPECT_EQ(heading_sent, 280.0);
  EXPECT_TRUE(event_sent);
  EXPECT_TRUE(eventually([] { return fake_sc::pmdg_taken() == Taken{{0x11000 + 349, kLeftClick}}; }));
  const auto status = crewcore::engine_status(engine);
  EXPECT_NE(std::find(status.unavailable.begin(), status.unavailable.end(), "P:MCP_BankLimitSel"),
            status.unavailable.end());
  source.reset();
  EXPECT_TRUE(eventually([] { return fake_sc::open_connections() == 0; }));
}

}  // namespace
}  // namespace tre::sim::pmdg
