// The disk that holds acars.db fills up in the middle of a flight and is freed again, through the
// whole program: the stand-in X-Plane replays the recorded gate-to-gate flight; once the live view
// shows the climb, the test fills the 3 MiB file system that the wrapper (run-small-disk.sh)
// mounts on the program's data folder. The live view must name the full disk at once and the
// reporting line must stop claiming success; once the filler is deleted the notice goes, the
// flight goes on to the report and is filed, and the fake airline holds every event the flight
// made exactly once, in order, and every position once, in time order.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "flight_script.hpp"
#include "program/gate_to_gate.hpp"
#include "program/program_page.hpp"
#include "program/xplane_stand_in.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;
using fake::Json;

// The text of the live view's alert, or "" without one.
const char* kAlert = R"JS(
  const a = document.querySelector('[role="alert"]');
  return a ? a.textContent.trim() : '';)JS";

// Writes `path` until the file system has no byte left; the bytes it took.
std::size_t fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  const std::string chunk(4096, 'x');
  std::size_t taken = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return taken;
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    disk_ = env("TRELON_SMALL_DISK_DIR");
    ASSERT_FALSE(config.empty() || disk_.empty()) << "run through run-small-disk.sh";
    ASSERT_EQ(prepare_gate_to_gate(airline_, config, "xplane", script_), "");
    simulator_ = std::make_unique<XplaneStandIn>(script_, kRate);
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(disk_ / "filler", ec);
  }

  bool click(const std::string& label) { return driver_.execute(kClickButton, json::array({label})).get<bool>(); }
  bool enabled(const std::string& label) { return driver_.execute(kButtonEnabled, json::array({label})).get<bool>(); }
  bool seen(const std::string& phase) {
    const json phases = driver_.execute("return window.seenPhases || []");
    return std::any_of(phases.begin(), phases.end(), [&](const json& p) { return p.get<std::string>() == phase; });
  }
  std::string alert() { return driver_.execute(kAlert).get<std::string>(); }
  json flight_view() {
    const json answer = driver_.execute_async(kInvoke, json::array({"get_flight", "{}"}));
    if (answer.size() != 2 || answer[0] != "ok") return json();
    return json::parse(answer[1].get<std::string>());
  }

  // The recorded flight at 20 times its speed, as in the whole-flight test.
  static constexpr double kRate = 20;
  fs::path disk_;
  fake::AirlineServer airline_;
  testing::FlightScript script_;
  std::unique_ptr<XplaneStandIn> simulator_;
  WebDriver driver_;
};

TEST_F(SmallDisk, FilledMidFlightAndFreedLosesNothing) {
  ASSERT_TRUE(page_shows(driver_, "Ana Lima")) << page_text(driver_);
  ASSERT_TRUE(eventually([&] { return simulator_->linked(); })) << "the simulator link did not ask for samples";
  ASSERT_TRUE(driver_.execute(R"JS(
    const b = document.querySelector('button[aria-label="Fly TVR442 from EGLL to EHAM"]');
    if (!b) return false;
    b.click();
    return true;)JS").get<bool>()) << page_text(driver_);
  ASSERT_TRUE(eventually([&] { return enabled("Start flight"); })) << page_text(driver_);
  ASSERT_TRUE(click("Start flight"));
  ASSERT_TRUE(page_shows(driver_, "Flight log")) << page_text(driver_);
  const std::string pirep = flight_view()["ctx"]["pirepId"].get<std::string>();
  driver_.execute(kWatchPhases);
  simulator_->fly();

  // The climb: the disk fills.
  ASSERT_TRUE(within(std::chrono::minutes(3), [&] { return seen("Climb"); })) << page_text(driver_);
  EXPECT_EQ(alert(), "");
  ASSERT_GT(fill(disk_ / "filler"), 0u);
  // The pilot reads why at once, and reporting no longer looks fine.
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return alert().find("is full") != std::string::npos; }))
      << page_text(driver_);
  const std::string said = alert();
  EXPECT_NE(said.find(disk_.string()), std::string::npos) << said;
  EXPECT_NE(said.find("Free some space on that disk"), std::string::npos) << said;
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] {
    return page_text(driver_).find("Reporting paused: Some updates of this flight cannot be stored yet") !=
           std::string::npos;
  })) << page_text(driver_);
  // The flight goes on meanwhile, its updates held in memory.
  ASSERT_TRUE(within(std::chrono::minutes(2), [&] { return seen("Cruise"); })) << page_text(driver_);
  EXPECT_NE(alert().find("is full"), std::string::npos) << page_text(driver_);

  // Space again: the notice goes and the flight ends as any other.
  fs::remove(disk_ / "filler");
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return alert().empty(); })) << page_text(driver_);
  ASSERT_TRUE(within(std::chrono::minutes(4), [&] { return enabled("Review and file"); })) << page_text(driver_);
  const json view = flight_view();
  ASSERT_TRUE(view.is_object());
  EXPECT_TRUE(view["storeError"].is_null()) << view["storeError"];
  ASSERT_TRUE(click("Review and file"));
  ASSERT_TRUE(eventually([&] { return enabled("File report"); })) << page_text(driver_);
  ASSERT_TRUE(click("File report"));
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return page_text(driver_).find("TVR442 is filed") != std::string::npos; }))
      << page_text(driver_);

  // Every event once, in the order of the client's log; the filed report repeats none. The log
  // as it stood on block is where the airline's begins: the aircraft at the stand goes on making
  // events until the report is filed (a door opened after IN), and those follow it.
  const fake::FlightLog log = airline_.flight_log(pirep);
  ASSERT_TRUE(log.completed.has_value());
  ASSERT_TRUE(view["events"].is_array());
  ASSERT_LT(view["events"].size(), 150u) << "the view holds the whole log";
  Json received = log.events;
  for (const auto& e : (*log.completed)["events"]) received.push_back(e);
  ASSERT_LE(view["events"].size(), received.size()) << received.dump(1);
  for (std::size_t i = 0; i < view["events"].size(); ++i) {
    EXPECT_EQ(json::parse(received[i].dump()), view["events"][i]) << i;
  }
  for (std::size_t i = 0; i < received.size(); ++i) {
    for (std::size_t j = i + 1; j < received.size(); ++j) EXPECT_NE(received[i], received[j]) << i << " and " << j;
  }
  // Every position once, in time order, from the gate to the stand.
  ASSERT_GE(log.positions.size(), 4u);
  for (std::size_t i = 1; i < log.positions.size(); ++i) {
    EXPECT_LT(log.positions[i - 1]["at"].get<std::string>(), log.positions[i]["at"].get<std::string>()) << i;
  }
  EXPECT_NEAR(log.positions.front()["lat"].get<double>(), 51.47, 0.05);
  EXPECT_NEAR(log.positions.back()["lat"].get<double>(), 52.31, 0.05);
}

}  // namespace
}  // namespace tre::test
