// The variable finder against the stand-in simulator's in-sim module, on an injected clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "fake_sc_waits.hpp"
#include "sim/finder.hpp"

namespace tre::sim {
namespace {

using tre::sim::testing::count_calls;
using tre::sim::testing::eventually;
using tre::sim::testing::has_call;

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_sc::reset(); }
  void TearDown() override {
    slot.reset();
    eventually([] { return fake_sc::open_connections() == 0; });
  }
  FinderSlot& make(bool with_library = true) {
    crew::CrewLinkOptions options;
    if (with_library) {
      options.load = [] { return load_simconnect_from({SIMCONNECT_CLIENT_PATH}); };
    } else {
      options.load = [] { return std::optional<SimConnectLibrary>{}; };
    }
    // Shared, not the fixture's own: the finder thread may outlive the test that started it.
    options.now = [clock = clock] { return clock->load(); };
    slot = std::make_unique<FinderSlot>(options);
    return *slot;
  }
  bool connected() { return count_calls("SetClientData 5 5 8 0") > 0; }

  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(50'000);
  std::unique_ptr<FinderSlot> slot;
};

TEST_F(FinderTest, PollWithoutAFinderIsTheEmptyView) {
  auto& f = make();
  EXPECT_EQ(json::write_compact(f.poll()),
            R"({"running":false,"health":null,"total":0,"nowMs":0,"overflow":false,"capped":false,"rows":[]})");
  f.stop();
  EXPECT_FALSE(f.poll()["running"].get<bool>());
}

TEST_F(FinderTest, ListsChangedVariablesMostRecentFirst) {
  fake_sc::set_cockpit_var(0, "L:A", 1);
  auto& f = make();
  f.start();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.poll()["rows"].size() == 1; }));
  EXPECT_EQ(count_calls("Open Trelon ACARS Finder"), 1) << "a second start starts nothing";
  EXPECT_TRUE(f.poll()["health"].is_null());

  fake_sc::set_cockpit_var(0, "L:B", 2);
  *clock += 3000;  // the next request goes out three seconds after a reply
  ASSERT_TRUE(eventually([&] { return f.poll()["rows"].size() == 2; }));
  auto rows = f.poll()["rows"];
  EXPECT_EQ(rows[0]["name"], "L:B");
  EXPECT_EQ(rows[0]["lastChangedMs"], 3000);
  EXPECT_EQ(rows[1]["name"], "L:A");

  fake_sc::set_cockpit_var(0, "L:A", 5);
  *clock += 3000;
  ASSERT_TRUE(eventually([&] { return f.poll()["rows"][0]["name"] == "L:A"; }));
  rows = f.poll()["rows"];
  EXPECT_EQ(json::write_compact(rows[0]), R"({"name":"L:A","value":5.0,"previous":1.0,"changes":2,"lastChangedMs":6000})");
  EXPECT_EQ(f.poll()["total"], 2);

  f.stop();
  EXPECT_FALSE(f.poll()["running"].get<bool>());
  // The thread tells the module to stop scanning, then closes its connection.
  EXPECT_TRUE(eventually([] { return fake_sc::open_connections() == 0; }));
  const auto word = fake_sc::client_area("TrelonACARS.CrewScanRequest");
  ASSERT_EQ(word.size(), 8u);
  EXPECT_EQ(word[0] | word[1] | word[2] | word[3], 0) << "counter 0: stop";
}

TEST_F(FinderTest, KeepsThe400MostRecentlyChangedRows) {
  for (int i = 0; i < 200; ++i) fake_sc::set_cockpit_var(0, "L:OLD" + std::to_string(1000 + i), 1);
  auto& f = make();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.poll()["rows"].size() == 200; }));
  for (int i = 0; i < 250; ++i) fake_sc::set_cockpit_var(0, "L:NEW" + std::to_string(1000 + i), 2);
  *clock += 3000;
  ASSERT_TRUE(eventually([&] { return f.poll()["rows"].size() == 400; }));
  const auto rows = f.poll()["rows"];
  EXPECT_EQ(rows[0]["name"], "L:NEW1000");
  EXPECT_EQ(rows[249]["name"], "L:NEW1249");
  EXPECT_EQ(rows[250]["name"], "L:OLD1000");
  EXPECT_EQ(rows[399]["name"], "L:OLD1149");
}

// The page's notice speaks of the first 4,096 variables: the flag comes when the module's total
// reaches that many, not before.
TEST_F(FinderTest, ATotalThatReachesTheWatchLimitIsCapped) {
  ASSERT_EQ(kFinderWatchLimit, 4096u);
  for (std::uint32_t i = 1; i < kFinderWatchLimit; ++i) fake_sc::set_cockpit_var(0, "L:V" + std::to_string(i), 1);
  auto& f = make();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.poll()["total"] == kFinderWatchLimit - 1; }));
  EXPECT_FALSE(f.poll()["capped"].get<bool>());
  fake_sc::set_cockpit_var(0, "L:V0", 1);
  *clock += 3000;
  ASSERT_TRUE(eventually([&] { return f.poll()["total"] == kFinderWatchLimit; }));
  EXPECT_TRUE(f.poll()["capped"].get<bool>());
}

TEST_F(FinderTest, AnOldModuleNeedsVersion3After5000Ms) {
  fake_sc::set_crew_module_version(2.0);
  auto& f = make();
  f.start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  *clock += 5000;
  EXPECT_TRUE(f.poll()["health"].is_null());
  *clock += 1;
  EXPECT_EQ(f.poll()["health"], kFinderNeedsModule);
  EXPECT_TRUE(f.poll()["running"].get<bool>());
}

TEST_F(FinderTest, WithoutSimConnectItWaitsForTheSimulator) {
  auto& f = make(false);
  f.start();
  EXPECT_EQ(f.poll()["health"], crew::kWaitingForSim);
  EXPECT_TRUE(f.poll()["running"].get<bool>());
}

TEST(FinderQueue, KeepsTheNewest256Batches) {
  FinderShared shared;
  for (std::uint32_t i = 0; i < 300; ++i) queue_finder_batch(shared, crew::FinderBatch{{}, 1, i, 0, false});
  ASSERT_EQ(shared.batches.size(), 256u);
  EXPECT_EQ(shared.batches.front().total, 44u);
}

}  // namespace
}  // namespace tre::sim
