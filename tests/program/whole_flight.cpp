// A whole flight through the whole program: the pilot, signed in from an earlier session, flies a
// bid from Home through Flight setup; a stand-in simulator replays a recorded gate-to-gate flight
// much faster than real time through the real link; the live view follows the phases. From the
// approach on the airline refuses every connection: the pilot files from the report view, is told
// the report will be filed automatically, and once the airline is back the client sends what it
// queued meanwhile, files, and the filed screen shows. The fake airline must then hold every
// event and position the client made, in order, and the filed report. Once with the stand-in
// X-Plane, once with the stand-in SimConnect server, which the program reaches through its own
// libSimConnect.so on the default address and port.
//
// The stand-ins take their simulators' fixed ports on loopback, so the wrapper runs this test in a
// network of its own (run-whole-flight.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "fakes/simconnect/show_sample.hpp"
#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "program/gate_to_gate.hpp"
#include "program/program_page.hpp"
#include "program/xplane_stand_in.hpp"
#include "simconnect/endpoint.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;
using fake::Json;

// The stand-in simulator's side of the test: holds the aircraft at the gate until told to fly,
// replays the flight, then holds the last sample until the test ends.
class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual void fly() = 0;
  // The program's link asks for samples.
  virtual bool linked() const = 0;
};

// X-Plane: the stand-in X-Plane on its fixed port.
class XplaneSimulator final : public Simulator {
 public:
  XplaneSimulator(const testing::FlightScript& script, double rate) : stand_in_(script, rate) {}
  void fly() override { stand_in_.fly(); }
  bool linked() const override { return stand_in_.linked(); }

 private:
  XplaneStandIn stand_in_;
};

// Microsoft Flight Simulator: the stand-in SimConnect server in this process, on the port our
// client tries without a SimConnect.cfg; each sample of the script becomes the simulation
// variables the flight link asks for, in the units it asks for them. Its clock runs as fast as the
// replay, so that the link's per-second requests come once per simulated second.
class MsfsSimulator final : public Simulator {
 public:
  MsfsSimulator(const testing::FlightScript& script, double rate) : script_(script), rate_(rate) {
    ok_ = fake_sc::serve_simconnect(simconnect::kDefaultPort) == simconnect::kDefaultPort;
    fake_sc::set_clock_rate(rate);
    // A simulator that does not know one of the variables the link asks for: the flight must go on
    // without it, as with a missing X-Plane dataref.
    fake_sc::forget_var("TRANSPONDER STATE:1");
    show(script_.samples.front());
    thread_ = std::thread([this] { run(); });
  }
  ~MsfsSimulator() override {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return ok_; }
  void fly() override { fly_ = true; }
  bool linked() const override {
    for (const auto& call : fake_sc::calls()) {
      if (call.rfind("RequestDataOnSimObject 1 1 0", 0) == 0) return true;
    }
    return false;
  }

 private:
  void show(const sim::SimState& s) { fake_sc::show_sample(s, rate_); }
  void run() {
    using clock = std::chrono::steady_clock;
    while (!stop_ && !fly_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = clock::now();
    const auto& ms = script_.sample_ms;
    for (std::size_t i = 0; i < script_.samples.size() && !stop_; ++i) {
      const auto due = start + std::chrono::duration_cast<clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(ms[i] - ms[0]) / 1000.0 / rate_));
      while (!stop_ && clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      show(script_.samples[i]);
    }
  }
  const testing::FlightScript& script_;
  double rate_;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, fly_{false};
  std::thread thread_;
};

// The phases of a flight from the stand to the stand, in the order they come.
const std::vector<std::string> kPhaseOrder = {
    "Preflight", "Boarding", "Pushback", "Taxi out", "Takeoff", "Climb", "Cruise", "Descent",
    "Approach",  "Landing",  "Taxi in",  "On block", "Deboarding"};

std::size_t phase_rank(const std::string& label) {
  return static_cast<std::size_t>(std::find(kPhaseOrder.begin(), kPhaseOrder.end(), label) - kPhaseOrder.begin());
}

// The same for the phase's name on the wire ("TAXI_OUT" for "Taxi out").
std::size_t phase_rank_of_name(const std::string& name) {
  for (std::size_t i = 0; i < kPhaseOrder.size(); ++i) {
    std::string upper;
    for (char c : kPhaseOrder[i]) upper += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == name) return i;
  }
  return kPhaseOrder.size();
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

class WholeFlight : public ::testing::TestWithParam<const char*> {
 protected:
  bool msfs() const { return std::string(GetParam()) == "msfs"; }
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.empty()) << "run through run-whole-flight.sh";
    ASSERT_EQ(prepare_gate_to_gate(airline_, config, GetParam(), script_), "");

    if (msfs()) {
      auto stand_in = std::make_unique<MsfsSimulator>(script_, kRate);
      ASSERT_TRUE(stand_in->listening()) << "the stand-in SimConnect server cannot take its port";
      simulator_ = std::move(stand_in);
    } else {
      simulator_ = std::make_unique<XplaneSimulator>(script_, kRate);
    }
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }

  bool click(const std::string& label) { return driver_.execute(kClickButton, json::array({label})).get<bool>(); }
  bool enabled(const std::string& label) { return driver_.execute(kButtonEnabled, json::array({label})).get<bool>(); }
  json seen_phases() { return driver_.execute("return window.seenPhases || []"); }
  // Where the flight stands as the client holds it, for a wait that gives up: its phase and log.
  std::string flight_state() {
    const json answer = driver_.execute_async(kInvoke, json::array({"get_flight", "{}"}));
    if (answer.size() != 2 || answer[0] != "ok") return "the client did not say: " + answer.dump();
    const json view = json::parse(answer[1].get<std::string>());
    if (view.is_null()) return "no flight";
    std::string out = "phase " + view["phase"].dump() + "; events:";
    for (const auto& e : view["events"]) out += "\n  " + e["at"].dump() + " " + e["code"].get<std::string>();
    return out;
  }

  // The 47-minute flight in about 140 s. Faster, a busy machine running the sanitizer build samples
  // the 31-second takeoff roll too seldom to see it (at 60x it lasts half a second).
  static constexpr double kRate = 20;
  fake::AirlineServer airline_;
  testing::FlightScript script_;
  std::unique_ptr<Simulator> simulator_;
  WebDriver driver_;
};

TEST_P(WholeFlight, FromTheBidToTheFiledReport) {
  ASSERT_TRUE(page_shows(driver_, "Ana Lima")) << page_text(driver_);
  EXPECT_EQ(airline_.count("POST", "/api/auth/oauth2/token"), 1u);

  // Flight setup from the bid: the aircraft parked at the gate passes the departure check.
  ASSERT_TRUE(eventually([&] { return simulator_->linked(); })) << "the simulator link did not ask for samples";
  ASSERT_TRUE(driver_.execute(R"JS(
    const b = document.querySelector('button[aria-label="Fly TVR442 from EGLL to EHAM"]');
    if (!b) return false;
    b.click();
    return true;)JS").get<bool>()) << page_text(driver_);
  ASSERT_TRUE(page_shows(driver_, "Flight setup")) << page_text(driver_);
  // The simulator card says what the pilot needs to know, a refused variable notwithstanding.
  if (msfs()) {
    EXPECT_TRUE(page_shows(driver_, "Connected to Microsoft Flight Simulator")) << page_text(driver_);
  }
  ASSERT_TRUE(eventually([&] { return enabled("Start flight"); })) << page_text(driver_);
  ASSERT_TRUE(click("Start flight"));
  ASSERT_TRUE(page_shows(driver_, "Flight log")) << page_text(driver_);
  ASSERT_EQ(airline_.count("POST", "/api/acars/v1/flights"), 1u);
  const json started = driver_.execute_async(kInvoke, json::array({"get_flight", "{}"}));
  ASSERT_EQ(started[0], "ok") << started;
  const std::string pirep = json::parse(started[1].get<std::string>())["ctx"]["pirepId"].get<std::string>();

  // The flight: the live view moves through the phases as the samples come.
  driver_.execute(kWatchPhases);
  simulator_->fly();
  auto seen = [&](const std::string& phase) {
    const json phases = seen_phases();
    return std::any_of(phases.begin(), phases.end(), [&](const json& p) { return p.get<std::string>() == phase; });
  };
  // Give-up bounds well past the replay's own time, and under the test's time limit together.
  ASSERT_TRUE(within(std::chrono::minutes(4), [&] { return seen("Approach"); }))
      << "phases seen: " << seen_phases() << "\n" << flight_state() << "\n" << page_text(driver_);
  const std::string reports = "/api/acars/v1/flights/" + pirep + "/reports";
  const std::string complete = "/api/acars/v1/flights/" + pirep + "/complete";
  airline_.script_always("POST", reports, fake::Reply::closed());
  airline_.script_always("POST", complete, fake::Reply::closed());
  ASSERT_TRUE(within(std::chrono::minutes(3), [&] { return enabled("Review and file"); }))
      << "phases seen: " << seen_phases() << "\n" << flight_state() << "\n" << page_text(driver_);
  const json phases = seen_phases();
  std::vector<std::string> shown;
  for (const auto& p : phases) shown.push_back(p.get<std::string>());
  // Each phase of the air and the ground, and never back to an earlier one.
  for (const std::string expected : {"Pushback", "Taxi out", "Takeoff", "Climb", "Cruise", "Descent",
                                     "Approach", "Landing", "Taxi in", "On block"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), expected), shown.end()) << expected << " not in " << joined(shown);
  }
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(),
                             [](const auto& a, const auto& b) { return phase_rank(a) < phase_rank(b); }))
      << joined(shown);
  const std::string live = page_text(driver_);
  EXPECT_NE(live.find("On block at EHAM"), std::string::npos) << live;

  // What the client holds of the flight just before filing.
  const json before = driver_.execute_async(kInvoke, json::array({"get_flight", "{}"}));
  ASSERT_EQ(before[0], "ok") << before;
  const json view = json::parse(before[1].get<std::string>());

  // The report view, then the filed screen.
  ASSERT_TRUE(click("Review and file"));
  ASSERT_TRUE(page_shows(driver_, "Flight report")) << page_text(driver_);
  ASSERT_TRUE(eventually([&] { return enabled("File report"); })) << page_text(driver_);
  ASSERT_TRUE(click("File report"));
  ASSERT_TRUE(page_shows(driver_, "Your report is saved and will be filed automatically")) << page_text(driver_);
  EXPECT_FALSE(airline_.flight_log(pirep).completed.has_value());
  // The airline is back: the uploader, backing off, sends the queued pages and then files; the
  // page shows the result as after a filing by hand.
  airline_.clear_scripts();
  ASSERT_TRUE(within(std::chrono::minutes(2), [&] { return page_text(driver_).find("TVR442 is filed") != std::string::npos; }))
      << page_text(driver_);
  // The airline booked the accepted report's pay: the filed screen shows it, not a wait for acceptance.
  EXPECT_TRUE(page_shows(driver_, "You earned $485 on this flight")) << page_text(driver_);
  EXPECT_TRUE(page_shows(driver_, "Last 30 days: 1 flight, $485 pay")) << page_text(driver_);

  // The airline holds every event in the order the flight made them: the report pages' (a page
  // resent after a lost answer may repeat), then what the filed report carried that no page had.
  // Nothing may be missing or reordered.
  const fake::FlightLog log = airline_.flight_log(pirep);
  ASSERT_TRUE(log.completed.has_value());
  Json received = Json::array();
  for (const auto& e : log.events) {
    if (received.empty() || received.back() != e) received.push_back(e);
  }
  for (const auto& e : (*log.completed)["events"]) received.push_back(e);
  std::vector<std::string> codes;
  for (const auto& e : received) codes.push_back(e["code"].get<std::string>());
  for (const std::string code : {"OUT", "OFF", "ON", "IN"}) {
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 1) << code << " in " << joined(codes);
  }
  EXPECT_LT(std::find(codes.begin(), codes.end(), "OUT"), std::find(codes.begin(), codes.end(), "OFF"));
  EXPECT_LT(std::find(codes.begin(), codes.end(), "OFF"), std::find(codes.begin(), codes.end(), "ON"));
  EXPECT_LT(std::find(codes.begin(), codes.end(), "ON"), std::find(codes.begin(), codes.end(), "IN"));
  // The client's own log, as it stood on block, is where the airline's begins.
  ASSERT_TRUE(view["events"].is_array());
  ASSERT_LE(view["events"].size(), received.size()) << joined(codes);
  for (std::size_t i = 0; i < view["events"].size(); ++i) {
    EXPECT_EQ(view["events"][i], json::parse(received[i].dump())) << i;
  }

  // Positions: from the gate at EGLL to EHAM, in time order, their phases never going back. They
  // follow the wall clock (15 s apart in the air), so the sped-up flight has few besides those
  // sent at once for OUT, OFF, ON and IN.
  ASSERT_GE(log.positions.size(), 4u);
  std::string last_at;
  std::size_t last_rank = 0;
  for (const auto& p : log.positions) {
    const std::string at = p["at"].get<std::string>();
    EXPECT_LE(last_at, at);
    last_at = at;
    const std::string phase = p["phase"].get<std::string>();
    const std::size_t rank = phase_rank_of_name(phase);
    EXPECT_LE(last_rank, rank) << phase;
    last_rank = std::max(last_rank, rank);
  }
  EXPECT_NEAR(log.positions.front()["lat"].get<double>(), 51.47, 0.05);
  EXPECT_NEAR(log.positions.back()["lat"].get<double>(), 52.31, 0.05);
  // Those queued during the outage are there too: the touchdown's and the one on block.
  std::vector<std::string> position_phases;
  for (const auto& p : log.positions) position_phases.push_back(p["phase"].get<std::string>());
  for (const std::string phase : {"LANDING", "ON_BLOCK"}) {
    EXPECT_NE(std::find(position_phases.begin(), position_phases.end(), phase), position_phases.end())
        << phase << " in " << joined(position_phases);
  }
}

INSTANTIATE_TEST_SUITE_P(Simulators, WholeFlight, ::testing::Values("xplane", "msfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tre::test
