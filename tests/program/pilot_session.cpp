// The whole program as a pilot meets it: started against the fake airline, signed in through the
// browser and the deep link handed over by a second launch, Home with the pilot's own data, and
// signing out back to the sign-in screen.
//
// The browser is a small script made the desktop's handler of web addresses: it writes down the
// address the program opened, and the test plays the airline's sign-in page with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/airline/airline_server.hpp"
#include "program/program_page.hpp"
#include "program/stand_in.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;

class PilotSession : public ::testing::Test {
 protected:
  std::string extra_settings_;  // more members of settings.json, each written as ", key: value"
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    const fs::path data = env("XDG_DATA_HOME");
    ASSERT_FALSE(config.empty() || data.empty()) << "run through run-pilot-session.sh";

    // The program talks to the fake instead of the airline.
    write_file(config / "org.trelonvorurura.acars" / "settings.json",
               "{\"baseUrlOverride\": \"" + airline_.base_url() + "\"" + extra_settings_ + "}\n");

    // The browser: writes down each address it is asked to open.
    opened_ = install_test_browser(config, data);

    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }

  // The pilot signs in through the browser and the deep link handed over by a second launch, and
  // lands on Home.
  void sign_in() {
    // The page may still be starting: the button shows once its start-up answer is in.
    ASSERT_TRUE(eventually([&] {
      return driver_.execute(kClickButton, json::array({"Sign in with Trelon Vorurura"})).get<bool>();
    })) << page_text();
    ASSERT_TRUE(eventually([&] { return !read_file(opened_).empty(); })) << "the browser was not opened";
    std::string authorize_url = read_file(opened_);
    authorize_url = authorize_url.substr(0, authorize_url.find('\n'));
    ASSERT_EQ(authorize_url.rfind(airline_.base_url() + "/api/auth/oauth2/authorize?", 0), 0u) << authorize_url;
    const std::string callback = airline_.authorize(authorize_url);
    ASSERT_EQ(callback.rfind("trelon-acars://auth/callback?code=", 0), 0u) << callback;
    EXPECT_EQ(launch_again(TRE_PROGRAM, {callback}), 0);
    ASSERT_TRUE(page_shows("Ana Lima")) << page_text();
  }

  std::string page_text() { return test::page_text(driver_); }
  bool page_shows(const std::string& text) { return test::page_shows(driver_, text); }

  fake::AirlineServer airline_;
  WebDriver driver_;
  fs::path opened_;
};

TEST_F(PilotSession, SignsInThroughTheBrowserAndOut) {
  ASSERT_TRUE(page_shows("Sign in with Trelon Vorurura")) << page_text();
  EXPECT_NE(page_text().find("Signing in to 127.0.0.1:" + std::to_string(airline_.port()) + "."),
            std::string::npos)
      << page_text();

  // The button opens the airline's sign-in page in the browser; the pilot signs in there and the
  // browser hands the callback link to a second launch.
  sign_in();
  if (HasFatalFailure()) return;

  // Home, with the pilot's profile, bids and flight plan from the airline.
  const std::vector<std::string> on_home = {
      "TVR1001",           // pilot number
      "First Officer",     // rank
      "At LPPT",           // where the pilot is
      "1 bid",             // the bids card
      "TOTTA UN873 PORTO", // the flight plan's route
      "5,200 kg",          // its block fuel, in the unit of the settings
  };
  for (const auto& text : on_home) {
    EXPECT_TRUE(page_shows(text)) << "Home lacks \"" << text << "\":\n" << page_text();
  }
  // The bid's row: departure time, block time and aircraft, each in its own column.
  json row = driver_.execute(R"JS(
    const cells = document.querySelectorAll('section.bids tbody tr:first-child td');
    return [...cells].slice(2, 5).map((c) => c.innerText.trim());)JS");
  EXPECT_EQ(row, json::array({"10:30Z", "0:55", "CS-TVA"}));
  EXPECT_EQ(airline_.count("POST", "/api/auth/oauth2/token"), 1u);

  // Signing out goes back to the sign-in screen.
  json out = driver_.execute_async(kInvoke, json::array({"sign_out", "{}"}));
  EXPECT_EQ(out, json::array({"ok", "null"}));
  EXPECT_TRUE(page_shows("Sign in with Trelon Vorurura")) << page_text();
  EXPECT_EQ(page_text().find("Ana Lima"), std::string::npos);
}

// The same program with its own SimConnect client beside it and no simulator answering at first:
// the Microsoft Flight Simulator link waits and says what to do. Once the stand-in server listens
// on the port of the program's SimConnect.cfg, the link's next try connects over the network and
// the badge shows the connected aircraft.
class PilotWithSimulator : public PilotSession {
 protected:
  void SetUp() override {
    // Only the Microsoft Flight Simulator link: the X-Plane link's statuses would share the card.
    extra_settings_ = ", \"sim\": \"msfs\"";
    port_ = free_loopback_port();
    write_simconnect_cfg(env("XDG_CONFIG_HOME"), port_);
    PilotSession::SetUp();
  }
  std::string badge() {
    return driver_.execute("const b = document.querySelector('[data-testid=sim-badge]'); return b ? b.textContent : ''")
        .get<std::string>();
  }
  bool badge_shows(const std::string& text) {
    return eventually([&] { return badge() == text; });
  }
  std::uint16_t port_ = 0;
  StandInServer server_;
};

TEST_F(PilotWithSimulator, BadgeFollowsTheSimulatorLink) {
  sign_in();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(badge_shows("No simulator")) << badge();
  // What the pilot is told: this throw-away home holds no simulator's folders yet, so start it once.
  const json sim = driver_.execute_async(kInvoke, json::array({"get_sim", "{}"}));
  EXPECT_NE(sim.dump().find("Microsoft Flight Simulator was not found on this computer yet. Start it once and "
                            "leave it running"),
            std::string::npos)
      << sim;
  EXPECT_EQ(sim.dump().find("einstall"), std::string::npos) << sim;

  ASSERT_TRUE(server_.start(port_, fs::path(env("XDG_RUNTIME_DIR")) / "stand-in.sock"));
  EXPECT_TRUE(badge_shows("MSFS connected, Trelon Stand-in Airliner"))
      << badge() << " " << driver_.execute_async(kInvoke, json::array({"get_sim", "{}"}));
}

}  // namespace
}  // namespace tre::test
