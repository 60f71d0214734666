#include "app/quit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tre {
namespace {

// Records what the menu's actions did, in order.
struct QuitRecorder {
  bool active = false;
  std::vector<std::string> log;
  TrayActions actions() {
    return TrayActions{
        [this] { return active; },
        [this] { log.push_back("show"); },
        [this](std::string_view event) { log.push_back("emit " + std::string(event)); },
        [this](int code) { log.push_back("exit " + std::to_string(code)); },
    };
  }
};

TEST(TrayMenu, ItemsAndTheQuitDecision) {
  struct Case {
    const char* item;
    bool flight_active;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"quit", false, {"exit 0"}},
      {"quit", true, {"show", "emit confirm-quit"}},
      {"open", false, {"show"}},
      {"open", true, {"show"}},
      {"status", true, {}},
      {"status", false, {}},
      {"Quit", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    QuitRecorder r;
    r.active = c.flight_active;
    on_tray_menu_item(c.item, r.actions());
    EXPECT_EQ(r.log, c.log) << "item '" << c.item << "' active " << c.flight_active;
  }
}

TEST(TrayMenu, EachQuitDuringAFlightAsksExactlyOnce) {
  QuitRecorder r;
  r.active = true;
  tray_quit(r.actions());
  tray_quit(r.actions());
  EXPECT_EQ(r.log, (std::vector<std::string>{"show", "emit confirm-quit", "show", "emit confirm-quit"}));
}

TEST(CloseRequest, HidesWhileATrayHostShowsTheIconElseRunsTheQuitDecision) {
  struct Case {
    bool tray_shown;
    bool flight_active;
    bool hides;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {true, false, true, {}},
      {true, true, true, {}},
      {false, false, false, {"exit 0"}},
      {false, true, false, {"show", "emit confirm-quit"}},
  };
  for (const auto& c : cases) {
    QuitRecorder r;
    r.active = c.flight_active;
    EXPECT_EQ(on_close_request(c.tray_shown, r.actions()), c.hides)
        << "tray " << c.tray_shown << " active " << c.flight_active;
    EXPECT_EQ(r.log, c.log) << "tray " << c.tray_shown << " active " << c.flight_active;
  }
}

TEST(TrayMenu, WithoutAFlightServiceThereIsNoFlight) {
  QuitRecorder r;
  TrayActions actions = r.actions();
  actions.flight_active = nullptr;
  tray_quit(actions);
  EXPECT_EQ(r.log, std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace tre
