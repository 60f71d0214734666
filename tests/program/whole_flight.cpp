// A whole flight through the whole program: the pilot, signed in from an earlier session, flies a
// bid from Home through Flight setup; the stand-in X-Plane replays a recorded gate-to-gate flight
// much faster than real time through the real link; the live view follows the phases. From the
// approach on the airline refuses every connection: the pilot files from the report view, is told
// the report will be filed automatically, and once the airline is back the client sends what it
// queued meanwhile, files, and the filed screen shows. The fake airline must then hold every
// event and position the client made, in order, and the filed report.
//
// The stand-in takes X-Plane's own port on loopback, so the wrapper runs this test in a network
// of its own (run-whole-flight.sh).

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
#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "program/program_page.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;
using fake::Json;

// Every phase the live view's strip showed, in order: an observer on the page sees each change
// the view renders, so even a phase that lasts one "flight" event is kept.
const char* kWatchPhases = R"JS(
  window.seenPhases = [];
  const note = () => {
    const tag = document.querySelector('.strip .tag');
    const text = tag ? tag.textContent.trim() : '';
    if (text !== '' && window.seenPhases[window.seenPhases.length - 1] !== text) window.seenPhases.push(text);
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  note();)JS";

// The stand-in simulator's side of the test: holds the aircraft at the gate (the first sample,
// sent again and again as X-Plane does) until told to fly, replays the flight, then holds the
// last sample until the test ends.
class Simulator {
 public:
  explicit Simulator(const testing::FlightScript& script, double rate)
      : script_(script), rate_(rate), server_(8086) {
    server_.set_sample(script_.samples.front());
    thread_ = std::thread([this] { run(); });
  }
  ~Simulator() {
    stop_ = true;
    thread_.join();
  }
  void fly() { fly_ = true; }
  std::size_t subscriptions() const {
    std::size_t n = 0;
    for (const auto& m : server_.received()) n += m.find("dataref_subscribe_values") != std::string::npos;
    return n;
  }

 private:
  void idle() {
    server_.send_update();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void run() {
    while (!stop_ && !fly_) idle();
    fake::ReplayOptions options;
    options.rate = rate_;
    options.stop = &stop_;
    fake::replay_samples(server_, script_.samples, script_.sample_ms, options);
    while (!stop_) idle();
  }
  const testing::FlightScript& script_;
  double rate_;
  fake::XplaneServer server_;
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

class WholeFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.empty()) << "run through run-whole-flight.sh";
    ASSERT_EQ(fake::seed_from_file(airline_, fs::path(TRE_FIXTURES) / "airline" / "gate_to_gate.json"), "");
    auto script = testing::load_flight_script(fs::path(TRE_FIXTURES) / "flights" / "gate_to_gate.flight");
    ASSERT_TRUE(static_cast<bool>(script)) << script.error().message;
    script_ = std::move(*script);

    write_file(config / "org.trelonvorurura.acars" / "settings.json",
               "{\"baseUrlOverride\": \"" + airline_.base_url() + "\", \"sim\": \"xplane\"}\n");
    // Signed in from an earlier session: the airline's refresh token is in the keyring where the
    // program keeps it, so no browser is needed.
    ASSERT_EQ(store_refresh_token(airline_.issue_refresh_token()), 0);

    simulator_ = std::make_unique<Simulator>(script_, kRate);
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }

  bool click(const std::string& label) { return driver_.execute(kClickButton, json::array({label})).get<bool>(); }
  bool enabled(const std::string& label) { return driver_.execute(kButtonEnabled, json::array({label})).get<bool>(); }
  json seen_phases() { return driver_.execute("return window.seenPhases || []"); }

  static constexpr double kRate = 40;  // the 47-minute flight in about 70 s
  fake::AirlineServer airline_;
  testing::FlightScript script_;
  std::unique_ptr<Simulator> simulator_;
  WebDriver driver_;
};

TEST_F(WholeFlight, FromTheBidToTheFiledReport) {
  ASSERT_TRUE(page_shows(driver_, "Ana Lima")) << page_text(driver_);
  EXPECT_EQ(airline_.count("POST", "/api/auth/oauth2/token"), 1u);

  // Flight setup from the bid: the aircraft parked at the gate passes the departure check.
  ASSERT_TRUE(eventually([&] { return simulator_->subscriptions() > 0; })) << "the X-Plane link did not subscribe";
  ASSERT_TRUE(driver_.execute(R"JS(
    const b = document.querySelector('button[aria-label="Fly TVR442 from EGLL to EHAM"]');
    if (!b) return false;
    b.click();
    return true;)JS").get<bool>()) << page_text(driver_);
  ASSERT_TRUE(page_shows(driver_, "Flight setup")) << page_text(driver_);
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
  ASSERT_TRUE(within(std::chrono::minutes(6), [&] { return seen("Approach"); })) << page_text(driver_);
  const std::string reports = "/api/acars/v1/flights/" + pirep + "/reports";
  const std::string complete = "/api/acars/v1/flights/" + pirep + "/complete";
  airline_.script_always("POST", reports, fake::Reply::closed());
  airline_.script_always("POST", complete, fake::Reply::closed());
  ASSERT_TRUE(within(std::chrono::minutes(6), [&] { return enabled("Review and file"); }))
      << "phases seen: " << seen_phases() << "\n" << page_text(driver_);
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

}  // namespace
}  // namespace tre::test
