// The variable finder as a profile author meets it in the real program: signed in against the fake
// airline, Settings' developer section opened by clicking the version line, the finder started,
// switches flipped in the stand-in simulator's cockpit from outside the program (its control
// channel), the changed variables listed most recent first, two of them pinned and copied as
// profile lines, and what reached the desktop's clipboard read back as another program would.
//
// Everything the author does goes through real clicks and key presses (WebDriver element
// commands), not through the bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/airline/airline_server.hpp"
#include "program/finder_clipboard.hpp"
#include "program/program_page.hpp"
#include "program/stand_in.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;

// The finder's table as shown: name, value, before, changes of each row, top to bottom.
const char* kFinderRows = R"JS(
  return [...document.querySelectorAll('table.data tbody tr')]
      .filter((tr) => tr.cells.length === 6)
      .map((tr) => [...tr.cells].slice(0, 4).map((td) => td.innerText.trim()));)JS";

class FinderSession : public ::testing::Test {
 protected:
  static fs::path control_path() { return fs::path(env("XDG_RUNTIME_DIR")) / "stand-in.sock"; }

  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    const fs::path data = env("XDG_DATA_HOME");
    ASSERT_FALSE(config.empty() || data.empty() || env("XDG_RUNTIME_DIR").empty())
        << "run through run-pilot-session.sh";
    // The stand-in simulator, reached through the program's own SimConnect client.
    const std::uint16_t port = free_loopback_port();
    write_simconnect_cfg(config, port);
    ASSERT_TRUE(sim_server_.start(port, control_path()));
    write_file(config / "org.trelonvorurura.acars" / "settings.json",
               "{\"baseUrlOverride\": \"" + airline_.base_url() + "\", \"sim\": \"msfs\"}\n");
    opened_ = install_test_browser(config, data);
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }

  void sign_in() {
    click_button("Sign in with Trelon Vorurura");
    ASSERT_TRUE(eventually([&] { return !read_file(opened_).empty(); })) << "the browser was not opened";
    std::string authorize_url = read_file(opened_);
    authorize_url = authorize_url.substr(0, authorize_url.find('\n'));
    const std::string callback = airline_.authorize(authorize_url);
    ASSERT_EQ(callback.rfind("trelon-acars://auth/callback?code=", 0), 0u) << callback;
    EXPECT_EQ(launch_again(TRE_PROGRAM, {callback}), 0);
    ASSERT_TRUE(page_shows("Ana Lima")) << page_text();
  }

  // The element a script returns, once it returns one; empty after the give-up bound.
  std::string element(const std::string& script, const json& args = json::array()) {
    return test::element(driver_, script, args);
  }
  // A real click (pointer events from the driver) on the button whose text is `label`.
  void click_button(const std::string& label) {
    click(element("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]) || null",
                  json::array({label})),
          label);
  }
  void click(const std::string& id, const std::string& what) {
    ASSERT_FALSE(id.empty()) << "no " << what << " on the page:\n" << page_text();
    driver_.post(driver_.session("/element/" + id + "/click"), json::object());
  }
  // The pin button in the row of the variable `name`.
  void click_pin(const std::string& name) {
    click(element(R"JS(
      const tr = [...document.querySelectorAll('table.data tbody tr')]
          .find((tr) => tr.cells[0] && tr.cells[0].innerText.trim() === arguments[0]);
      return tr ? tr.querySelector('button') : null;)JS",
                  json::array({name})),
          "pin button of " + name);
  }
  json rows() { return driver_.execute(kFinderRows); }
  bool rows_are(const json& expected) {
    return eventually([&] { return rows() == expected; });
  }

  std::string page_text() { return test::page_text(driver_); }
  bool page_shows(const std::string& text) { return test::page_shows(driver_, text); }

  fake::AirlineServer airline_;
  StandInServer sim_server_;  // outlives the program
  WebDriver driver_;
  fs::path opened_;
};

TEST_F(FinderSession, ListsChangesMostRecentFirstAndCopiesPinnedAsProfileLines) {
  sign_in();
  if (HasFatalFailure()) return;
  StandIn sim;
  ASSERT_TRUE(sim.connect(control_path())) << "the stand-in SimConnect server is not listening";

  // The developer section shows after five clicks on the version line; the finder opens from it.
  click_button("Settings");
  const std::string version = element(
      "return [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Trelon ACARS ')) || null");
  for (int i = 0; i < 5; ++i) click(version, "version line");
  click_button("Variable finder");
  ASSERT_TRUE(page_shows("Press Start, then move a switch in the cockpit.")) << page_text();
  EXPECT_TRUE(page_shows("Not scanning")) << page_text();

  click_button("Start");
  ASSERT_TRUE(page_shows("Nothing has changed yet. Move a switch.")) << page_text();
  EXPECT_TRUE(eventually([&] { return sim.ask("connections").find("\tTrelon ACARS Finder") != std::string::npos; }))
      << sim.ask("connections");

  // Each switch flipped in the cockpit shows at the top once the finder has seen it. A name an
  // aircraft maker chose may hold quotes, backslashes, letters beyond ASCII and markup (shown as
  // text).
  const std::string beacon = "L:TRELON_<b>BEACON</b>";
  const std::string baro = R"(L:Höhenmesser "STD" \ knob)";
  ASSERT_EQ(sim.ask("set 0 " + beacon + " 1"), "ok");
  EXPECT_TRUE(rows_are(json::array({json::array({beacon, "1", "—", "1"})}))) << rows();
  ASSERT_EQ(sim.ask("set 0 " + baro + " 2.5"), "ok");
  EXPECT_TRUE(rows_are(json::array({json::array({baro, "2.5", "—", "1"}), json::array({beacon, "1", "—", "1"})})))
      << rows();
  ASSERT_EQ(sim.ask("set 0 " + beacon + " 0"), "ok");
  EXPECT_TRUE(rows_are(json::array({json::array({beacon, "0", "1", "2"}), json::array({baro, "2.5", "—", "1"})})))
      << rows();
  EXPECT_TRUE(page_shows("2 variables in this aircraft")) << page_text();

  // The filter keeps the names that hold its text, whatever their case.
  const std::string filter = element("return document.querySelector('#finder-filter')");
  click(filter, "filter field");
  driver_.post(driver_.session("/element/" + filter + "/value"), json{{"text", "HÖHEN"}});
  EXPECT_TRUE(rows_are(json::array({json::array({baro, "2.5", "—", "1"})}))) << rows();
  driver_.post(driver_.session("/element/" + filter + "/value"), json{{"text", "\uE003\uE003\uE003\uE003\uE003"}});
  EXPECT_TRUE(rows_are(json::array({json::array({beacon, "0", "1", "2"}), json::array({baro, "2.5", "—", "1"})})))
      << rows();

  // Pinned in this order, copied: one block per pin, names written as TOML strings.
  click_pin(baro);
  click_pin(beacon);
  click_button("Copy 2 pinned as TOML");
  std::optional<std::string> pasted;
  eventually([&] { return (pasted = clipboard_text()).has_value(); });
  EXPECT_EQ(page_text().find("Could not reach the clipboard."), std::string::npos) << page_text();
  EXPECT_EQ(pasted.value_or("(nothing on the clipboard)"),
            "[[var]]\n"
            "get = \"L:Höhenmesser \\\"STD\\\" \\\\ knob\"\n"
            "class = \"state\"\n"
            "\n"
            "[[var]]\n"
            "get = \"L:TRELON_<b>BEACON</b>\"\n"
            "class = \"state\"\n");

  // Stop ends the scan in the program; the pinned rows stay for another copy.
  click_button("Stop");
  EXPECT_TRUE(page_shows("Not scanning")) << page_text();
  EXPECT_TRUE(eventually([&] { return sim.ask("connections").find("Finder") == std::string::npos; }))
      << sim.ask("connections");
  EXPECT_TRUE(rows_are(json::array({json::array({baro, "2.5", "—", "1"}), json::array({beacon, "0", "1", "2"})})))
      << rows();

  // Leaving the finder while it runs stops it in the program: its simulator connection closes.
  click_button("Start");
  EXPECT_TRUE(eventually([&] { return sim.ask("connections").find("\tTrelon ACARS Finder") != std::string::npos; }))
      << sim.ask("connections");
  click_button("Back to settings");
  EXPECT_TRUE(page_shows("Weight units")) << page_text();
  EXPECT_TRUE(eventually([&] { return sim.ask("connections").find("Finder") == std::string::npos; }))
      << sim.ask("connections");
}

}  // namespace
}  // namespace tre::test
