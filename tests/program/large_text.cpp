// A pilot with the desktop's text at twice its size flies the bid from Home to the filed report
// with the mouse alone. At that scale a 1280x800 window is a page 640 CSS pixels wide, where
// Home's flight plan card once lay over the bid's Fly button and took its clicks. Every press
// here is the pointer moved to the middle of the button and clicked there (WebDriver actions),
// so whatever stands over a button takes the click and the flight goes nowhere.
//
// The stand-in X-Plane takes X-Plane's fixed port on loopback, so the wrapper runs this test in a
// network of its own (run-whole-flight.sh). Pictures of each screen the pilot clicks on go to
// TRELON_TEST_ARTIFACTS when that is set.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "flight_script.hpp"
#include "program/gate_to_gate.hpp"
#include "program/program_page.hpp"
#include "program/xplane_stand_in.hpp"
#include "x11_capture.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;

// The enabled button whose text or accessible name is arguments[0], scrolled to the middle of the
// window as a pilot would scroll to it.
const char* kButtonInView = R"JS(
  const b = [...document.querySelectorAll('button')].find((b) => !b.disabled &&
      (b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]));
  if (!b) return null;
  b.scrollIntoView({block: 'center', inline: 'center'});
  return b;)JS";

// Where the middle of arguments[0] is in the window's own pixels, and what stands there: the
// empty text when it is the element itself (or inside it), else the start of whatever covers it.
const char* kMiddle = R"JS(
  const b = arguments[0];
  const r = b.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const at = document.elementFromPoint(x, y);
  const covered = at && b.contains(at) ? '' : at ? at.outerHTML.slice(0, 160) : 'nothing: the middle is outside the window';
  // Window pixels per CSS pixel: the page zoom that follows the desktop's text scale.
  const scale = window.outerWidth / window.innerWidth;
  return [Math.round(x * scale), Math.round(y * scale), covered];)JS";

class LargeText : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.empty()) << "run through run-whole-flight.sh";
    ASSERT_TRUE(large_text_);
    ASSERT_EQ(prepare_gate_to_gate(airline_, config, "xplane", script_), "");
    xplane_ = std::make_unique<XplaneStandIn>(script_, kRate);
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
    // At the corner of the 1280-pixel screen, so the whole window is on it (and in its pictures).
    driver_.post(driver_.session("/window/rect"), {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}});
  }

  // The pilot's press of a button: scrolled to, the pointer moved to its middle, pressed and
  // released there. Gives what stood over the button's middle instead of it (empty when nothing
  // did); the click goes there all the same, as the pilot's would.
  //
  // The move is to a point of the window, in its pixels: WebKitWebDriver takes a move relative to
  // an element for CSS pixels and leaves out the page zoom (at twice the text size it lands at
  // half the distance, on the top bar).
  std::string press(const std::string& label) {
    const std::string id = element(driver_, kButtonInView, json::array({label}));
    if (id.empty()) return "no enabled button \"" + label + "\"";
    const json middle = driver_.execute(kMiddle, json::array({{{"element-6066-11e4-a52e-4f735466cecf", id}}}));
    picture(label);
    driver_.post(driver_.session("/actions"),
                 {{"actions", json::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", json::array({
                                                 {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"},
                                                  {"x", middle[0]}, {"y", middle[1]}},
                                                 {{"type", "pointerDown"}, {"button", 0}},
                                                 {{"type", "pointerUp"}, {"button", 0}},
                                             })}}})}});
    return middle[2].get<std::string>();
  }

  // The window as the pilot sees it before a press, for a person to look at.
  void picture(const std::string& label) {
    const fs::path dir = env("TRELON_TEST_ARTIFACTS");
    if (dir.empty()) return;
    const std::string png = window_png("Trelon ACARS");
    if (png.empty()) return;
    std::string name;
    for (char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    fs::create_directories(dir);
    std::ofstream(dir / ("large-text-" + name + ".png"), std::ios::binary) << png;
  }

  bool enabled(const std::string& label) { return driver_.execute(kButtonEnabled, json::array({label})).get<bool>(); }

  // The 47-minute flight in about 140 s, as in the whole-flight test.
  static constexpr double kRate = 20;
  // Before the driver: the program it starts inherits the desktop's text scale.
  const bool large_text_ = ::setenv("GDK_DPI_SCALE", "2", 1) == 0;
  fake::AirlineServer airline_;
  testing::FlightScript script_;
  std::unique_ptr<XplaneStandIn> xplane_;
  WebDriver driver_;
};

TEST_F(LargeText, FliesTheBidByMouseFromHomeToTheFiledReport) {
  ASSERT_TRUE(page_shows(driver_, "Ana Lima")) << page_text(driver_);
  // Twice the text size: the page is half the window wide in CSS pixels.
  EXPECT_EQ(driver_.execute("return window.innerWidth").get<int>(), 640);

  EXPECT_EQ(press("Fly TVR442 from EGLL to EHAM"), "");
  ASSERT_TRUE(page_shows(driver_, "Flight setup")) << page_text(driver_);
  ASSERT_TRUE(eventually([&] { return enabled("Start flight"); })) << page_text(driver_);
  EXPECT_EQ(press("Start flight"), "");
  ASSERT_TRUE(page_shows(driver_, "Flight log")) << page_text(driver_);
  ASSERT_EQ(airline_.count("POST", "/api/acars/v1/flights"), 1u);

  xplane_->fly();
  // A give-up bound well past the replay's own time.
  ASSERT_TRUE(within(std::chrono::minutes(6), [&] { return enabled("Review and file"); })) << page_text(driver_);
  EXPECT_EQ(press("Review and file"), "");
  ASSERT_TRUE(page_shows(driver_, "Flight report")) << page_text(driver_);
  ASSERT_TRUE(eventually([&] { return enabled("File report"); })) << page_text(driver_);
  EXPECT_EQ(press("File report"), "");
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return page_text(driver_).find("TVR442 is filed") != std::string::npos; }))
      << page_text(driver_);
  picture("filed");
}

}  // namespace
}  // namespace tre::test
