// Two pilots fly one aircraft together: two real programs on one machine, each signed in as a
// different pilot of the fake airline and each with the stand-in SimConnect loaded inside it,
// meet through the airline's crew signalling and a real WebRTC link. The host starts a session
// inviting the guest's pilot number, the guest joins with the code the host's window shows, and
// both Crew areas show the crew, the direct link with its round trip and the synchronisation.
// What the host's simulator changes (set through the stand-in's control channel) shows in the
// guest's. Then the host program dies without a word (SIGKILL): the guest notices and tries to
// reconnect, the host's pilot starts the program again and joins with the same code (the airline
// gives the pilot back the host's seat), and the guest links to it and follows its aircraft again.
//
// The wrapper (run-crew-duo.sh) gives the test a network of its own with a veth pair, one X
// server, and per program its own folders, D-Bus session and keyring under $TRELON_STATIONS.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/crew_sessions.hpp"
#include "program/program_page.hpp"
#include "program/stand_in.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;
using fake::Json;

// What the Crew area shows, read from the window: the code, each member's row, the link card's
// facts, the sync tag and the state banner.
const char* kCrewArea = R"JS(
  const text = (e) => (e ? e.textContent.trim() : '');
  const facts = {};
  const dl = document.querySelector('dl.facts');
  if (dl) {
    const dts = [...dl.querySelectorAll('dt')];
    for (const dt of dts) facts[text(dt)] = text(dt.nextElementSibling);
  }
  const syncHead = document.querySelector('#sync-title');
  return {
    code: text(document.querySelector('.session-code')),
    members: [...document.querySelectorAll('ul.members li')].map((li) => ({
      name: text(li.querySelector('.name')),
      seat: text(li.querySelector('.who .muted')),
      tags: [...li.querySelectorAll('.tags .tag')].map(text),
    })),
    connection: facts['Connection'] ?? '',
    roundTrip: facts['Round trip'] ?? '',
    sync: syncHead ? text(syncHead.parentElement.querySelector('.tag')) : '',
    syncNote: syncHead ? text(syncHead.closest('section').querySelector('p.muted')) : '',
    banner: text(document.querySelector('.area .notice')),
  };)JS";

// Types into a field as the pilot would: the value, then the input event the page listens to.
const char* kType = R"JS(
  const [selector, value] = arguments;
  const field = document.querySelector(selector);
  if (!field) return false;
  field.focus();
  field.value = value;
  field.dispatchEvent(new Event('input', {bubbles: true}));
  return true;)JS";

// One program's side: its folders and bus (set up by the wrapper), its settings and stand-in
// simulator, the pilot's sign-in in its keyring, and the program in its window.
class Station {
 public:
  Station(std::string name, const fake::AirlineServer& airline) : dir_(fs::path(env("TRELON_STATIONS")) / name) {
    bus_ = read_file(dir_ / "bus");
    write_file(dir_ / "config" / "org.trelonvorurura.acars" / "settings.json",
               "{\"baseUrlOverride\": \"" + airline.base_url() + "\", \"sim\": \"msfs\"}\n");
    // This station's own simulator, which the program reaches through its SimConnect client.
    port_ = free_loopback_port();
    write_simconnect_cfg(dir_ / "config", port_);
  }

  bool ready() const { return !bus_.empty(); }

  // GStreamer's plugin registry in this station's cache folder, built by this test program run
  // again (GStreamerRegistry below) as the program's first start on a machine would build it.
  std::string build_plugin_registry() {
    enter();
    const int status = launch_again("/proc/self/exe", {"--gtest_filter=GStreamerRegistry.*",
                                                       "--gtest_also_run_disabled_tests"});
    if (status != 0) return "building the GStreamer registry ended with " + std::to_string(status);
    if (!fs::exists(registry())) return "no GStreamer registry in " + registry().string();
    return "";
  }
  void copy_plugin_registry(const Station& from) {
    fs::copy(from.registry(), registry(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // The pilot signed in from an earlier session: the refresh token where the program keeps it.
  int sign_in(const std::string& refresh_token) {
    enter();
    return store_refresh_token(refresh_token);
  }

  // Starts the program in this station's environment (the driver, and through it the program,
  // takes the environment of the moment).
  std::string start() {
    enter();
    if (!server_started_) {
      // The simulator runs on when the program dies, as a real one would.
      if (!server_.start(port_, dir_ / "stand-in.sock")) return "the stand-in SimConnect server did not start";
      server_started_ = true;
    }
    driver_ = std::make_unique<WebDriver>();
    std::string error = driver_->start_session(TRE_PROGRAM, {"--automation"});
    if (!error.empty()) return error;
    driver_->execute_async(kPageReady);
    if (!sim_.connect(dir_ / "stand-in.sock")) return "the stand-in SimConnect server is not listening";
    return "";
  }

  // A variable of this station's cockpit (the first crew station of its stand-in simulator).
  std::optional<double> cockpit(const std::string& name) {
    const std::string answer = sim_.ask("get 0 " + name);
    if (answer.rfind("value ", 0) != 0) return std::nullopt;
    return std::stod(answer.substr(6));
  }
  bool set_cockpit(const std::string& name, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return sim_.ask("set 0 " + name + " " + std::string(text, end)) == "ok";
  }

  // The program dies at once, without a word to anyone.
  bool kill_program() {
    const auto pid = program_pid();
    if (!pid || ::kill(*pid, SIGKILL) != 0) return false;
    // Gone once the process has no entry left (the driver, its parent, reaps it).
    const bool gone = within(std::chrono::seconds(20), [&] { return !fs::exists("/proc/" + std::to_string(*pid) + "/exe"); });
    driver_.reset();
    return gone;
  }

  WebDriver& driver() { return *driver_; }
  std::string text() { return page_text(*driver_); }
  bool shows(const std::string& text) { return page_shows(*driver_, text); }
  bool click(const std::string& label) { return driver_->execute(kClickButton, json::array({label})).get<bool>(); }
  bool enabled(const std::string& label) { return driver_->execute(kButtonEnabled, json::array({label})).get<bool>(); }
  bool type(const std::string& selector, const std::string& value) {
    return driver_->execute(kType, json::array({selector, value})).get<bool>();
  }
  json crew() { return driver_->execute(kCrewArea); }

 private:

  void enter() {
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  }

  // The program of this station: the process running the program's file with this station's
  // runtime folder (the page's web processes run other files).
  std::optional<pid_t> program_pid() const {
    const std::string wanted = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
    const fs::path program = fs::weakly_canonical(TRE_PROGRAM);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      if (fs::read_symlink(entry.path() / "exe", link_error) != program) continue;
      const std::string environ_text = read_file(entry.path() / "environ");
      std::size_t at = 0;
      while (at < environ_text.size()) {
        const std::size_t end = environ_text.find('\0', at);
        if (environ_text.substr(at, end - at) == wanted) return static_cast<pid_t>(std::stol(name));
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return std::nullopt;
  }

  fs::path registry() const { return dir_ / "cache" / "gstreamer-1.0"; }

  fs::path dir_;
  std::string bus_;
  std::uint16_t port_ = 0;
  StandInServer server_;  // outlives the program
  bool server_started_ = false;
  std::unique_ptr<WebDriver> driver_;
  StandIn sim_;
};

std::string member_line(const json& m) {
  std::string tags;
  for (const auto& t : m["tags"]) tags += " [" + t.get<std::string>() + "]";
  return m["name"].get<std::string>() + " / " + m["seat"].get<std::string>() + tags;
}

// The crew rows of an area as "name / seat [tag] ...", in the order shown.
std::vector<std::string> member_lines(const json& area) {
  std::vector<std::string> out;
  for (const auto& m : area["members"]) out.push_back(member_line(m));
  return out;
}

const char* kAllFollowing = "Every variable in the profile is following.";

bool round_trip_shown(const json& area) {
  static const std::regex ms("[0-9]+ ms");
  return std::regex_match(area["roundTrip"].get<std::string>(), ms);
}

// An open direct link with a measured round trip, and no banner.
bool linked(const json& area) {
  return area["connection"] == "Direct" && round_trip_shown(area) && area["banner"] == "";
}

class CrewDuo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("TRELON_STATIONS").empty()) << "run through run-crew-duo.sh";
    host_pilot_ = airline_.pilot();  // Ana Lima, TVR1001
    guest_pilot_ = airline_.pilot();
    guest_pilot_["id"] = "p-1002";
    guest_pilot_["pilotId"] = "TVR1002";
    guest_pilot_["name"] = "Rui Costa";
    guest_pilot_["hoppieStation"] = "TVR1002";
    host_ = std::make_unique<Station>("host", airline_);
    guest_ = std::make_unique<Station>("guest", airline_);
    ASSERT_TRUE(host_->ready() && guest_->ready());
    // A pilot's machine keeps GStreamer's plugin registry from the program's first start; these
    // stations' cache folders are new. Without it a program scans every installed plugin when it
    // first opens a link (over a second, many more beside a loaded machine): the host when the
    // guest's offer arrives, within the guest's 15 s for the link to open, which would then time
    // the host's start and not the link. So both find one before either program starts.
    ASSERT_EQ(host_->build_plugin_registry(), "");
    guest_->copy_plugin_registry(*host_);
  }

  // Starts a station's program signed in as `pilot` and waits for Home.
  void start(Station& station, const Json& pilot) {
    ASSERT_EQ(station.sign_in(airline_.issue_refresh_token_for(pilot)), 0);
    ASSERT_EQ(station.start(), "");
    park(station);
    ASSERT_TRUE(station.shows(pilot["name"].get<std::string>())) << station.text();
  }

  // The stand-in's cockpits know only what they are told: every stock variable the crew link
  // watches (the generic profile's), as a simulator would report an airliner parked at Lisbon
  // with its main tanks partly full. The rest reads 0.
  static void park(Station& station) {
    const std::map<std::string, double> parked = {
        {"A:PLANE LATITUDE", 38.7742}, {"A:PLANE LONGITUDE", -9.1342}, {"A:PLANE ALTITUDE", 374},
        {"A:PLANE HEADING DEGREES TRUE", 30}, {"A:SIM ON GROUND", 1}, {"A:BRAKE PARKING POSITION", 1},
        {"A:FUEL TANK LEFT MAIN LEVEL", 0.8}, {"A:FUEL TANK RIGHT MAIN LEVEL", 0.8},
        {"A:COM ACTIVE FREQUENCY:1", 118100000}, {"A:AMBIENT PRESSURE", 1013}};
    static const std::regex get_line(R"re(^get = "(.*)"$)re");
    std::istringstream profile(read_file(TRE_GENERIC_PROFILE));
    int count = 0;
    for (std::string line; std::getline(profile, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, get_line)) continue;
      const auto value = parked.find(m[1]);
      ASSERT_TRUE(station.set_cockpit(m[1], value == parked.end() ? 0.0 : value->second)) << m[1];
      ++count;
    }
    ASSERT_GT(count, 0) << TRE_GENERIC_PROFILE;
  }

  // Opens the Crew area and joins the session by its code as the pilot would.
  void join(Station& station, const std::string& code) {
    ASSERT_TRUE(station.click("Crew"));
    ASSERT_TRUE(station.shows("Join a session")) << station.text();
    ASSERT_TRUE(station.type("#crew-code", code));
    ASSERT_TRUE(eventually([&] { return station.enabled("Join"); })) << station.text();
    ASSERT_TRUE(station.click("Join"));
  }

  // Whether the station's Crew area comes to show these crew rows, an open direct link with its
  // round trip and no banner, this sync tag, and every variable following.
  static ::testing::AssertionResult shows_crew(Station& station, const std::vector<std::string>& rows,
                                               const std::string& sync) {
    json area;
    if (within(std::chrono::seconds(60), [&] {
          area = station.crew();
          return member_lines(area) == rows && linked(area) && area["sync"] == sync && area["syncNote"] == kAllFollowing;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << area.dump(1);
  }

  // Whether the guest's simulator comes to show the aircraft at the host's latitude.
  ::testing::AssertionResult guest_follows_to(double latitude) {
    std::optional<double> shown;
    if (within(std::chrono::seconds(30), [&] {
          shown = guest_->cockpit("A:PLANE LATITUDE");
          return shown && std::abs(*shown - latitude) < 1e-7;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the guest's aircraft is at latitude " << shown.value_or(NAN)
                                         << ", the host's at " << latitude;
  }

  fake::AirlineServer airline_;
  Json host_pilot_, guest_pilot_;
  std::unique_ptr<Station> host_, guest_;
};

// Run only by Station::build_plugin_registry, in a process of its own with the station's cache
// folder: GStreamer's first start there, which builds its registry, and the element the links use.
TEST(GStreamerRegistry, DISABLED_Build) {
  gst_init(nullptr, nullptr);
  GstElementFactory* webrtc = gst_element_factory_find("webrtcbin");
  ASSERT_NE(webrtc, nullptr);
  gst_object_unref(webrtc);
}

TEST_F(CrewDuo, TwoProgramsFlyOneAircraftAndTheGuestRejoinsARestartedHost) {
  start(*host_, host_pilot_);
  if (HasFatalFailure()) return;
  start(*guest_, guest_pilot_);
  if (HasFatalFailure()) return;

  // The host starts a session inviting the guest's pilot number, once its simulator is connected.
  ASSERT_TRUE(host_->click("Crew"));
  ASSERT_TRUE(host_->shows("Start a crew session")) << host_->text();
  ASSERT_TRUE(host_->type("#crew-invites", "1002"));
  ASSERT_TRUE(eventually([&] { return host_->enabled("Start session"); })) << host_->text();
  ASSERT_TRUE(host_->click("Start session"));
  std::string code;
  ASSERT_TRUE(eventually([&] {
    code = host_->crew()["code"].get<std::string>();
    return !code.empty();
  })) << host_->text();
  ASSERT_EQ(code.size(), 6u) << code;
  const std::vector<std::string> ids = airline_.crew_sessions().session_ids();
  ASSERT_EQ(ids.size(), 1u);

  // The invitation reached the guest's pilot; the guest joins with the code shown in the host's
  // window.
  const json invites = guest_->driver().execute_async(kInvoke, json::array({"crew_invites", "{}"}));
  ASSERT_EQ(invites[0], "ok") << invites;
  const json mine = json::parse(invites[1].get<std::string>());
  ASSERT_EQ(mine["invites"].size(), 1u) << mine;
  EXPECT_EQ(mine["invites"][0]["code"], code);
  EXPECT_EQ(mine["invites"][0]["hostName"], "Ana Lima");
  join(*guest_, code);
  if (HasFatalFailure()) return;

  // Both see the crew, the holder of the controls, a direct link with its round trip, and the
  // synchronisation: the host flies, the guest follows.
  const std::vector<std::string> host_sees = {"Ana Lima (you) / Host [Online] [Controls]", "Rui Costa / Copilot [Online]"};
  const std::vector<std::string> guest_sees = {"Ana Lima / Host [Online] [Controls]", "Rui Costa (you) / Copilot [Online]"};
  EXPECT_TRUE(shows_crew(*host_, host_sees, "Flying"));
  EXPECT_TRUE(shows_crew(*guest_, guest_sees, "Synced"));
  EXPECT_EQ(guest_->crew()["code"], code);
  EXPECT_EQ(guest_->driver().execute("return document.querySelector('.area h1').textContent").get<std::string>(),
            host_->driver().execute("return document.querySelector('.area h1').textContent").get<std::string>());
  if (HasFailure()) return;

  // What changes in the host's cockpit reaches the guest's: the aircraft's position (the pose the
  // guest's simulator is given) and the fuel in the left tank (written through its own name).
  ASSERT_TRUE(host_->set_cockpit("A:PLANE LATITUDE", 38.7752));
  ASSERT_TRUE(host_->set_cockpit("A:FUEL TANK LEFT MAIN LEVEL", 0.55));
  EXPECT_TRUE(guest_follows_to(38.7752));
  std::optional<double> guest_fuel;
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
    guest_fuel = guest_->cockpit("A:FUEL TANK LEFT MAIN LEVEL");
    return guest_fuel && std::abs(*guest_fuel - 0.55) < 0.002;
  })) << "guest's left tank at " << guest_fuel.value_or(NAN);
  if (HasFailure()) return;

  // The host program dies. The guest's link falls silent, and the guest tries to reconnect.
  ASSERT_TRUE(host_->kill_program());
  const auto killed = std::chrono::steady_clock::now();
  json guest_area;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    guest_area = guest_->crew();
    return guest_area["banner"] == "Reconnecting to the host…";
  })) << guest_area.dump(1);
  const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("the guest noticed the host's death after %lld ms\n", static_cast<long long>(noticed.count()));
  EXPECT_EQ(guest_area["connection"], "Connecting…") << guest_area.dump(1);

  // The host's pilot starts the program again and joins the session by its code: the service
  // gives the pilot back the host's seat, and the guest's next attempt links to the new program.
  start(*host_, host_pilot_);
  if (HasFatalFailure()) return;
  join(*host_, code);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    guest_area = guest_->crew();
    return member_lines(guest_area) == guest_sees && linked(guest_area);
  })) << guest_area.dump(1);
  const auto relinked = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("the guest linked to the restarted host %lld ms after the first died\n",
              static_cast<long long>(relinked.count()));
  EXPECT_TRUE(shows_crew(*host_, host_sees, "Flying"));
  EXPECT_TRUE(shows_crew(*guest_, guest_sees, "Synced"));
  EXPECT_EQ(airline_.crew_sessions().session_ids(), ids);

  // And they fly on together: the restarted host's aircraft moves, the guest's follows.
  ASSERT_TRUE(host_->set_cockpit("A:PLANE LATITUDE", 38.7762));
  EXPECT_TRUE(guest_follows_to(38.7762));
}

}  // namespace
}  // namespace tre::test
