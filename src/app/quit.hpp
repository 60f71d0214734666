#pragma once
// The tray menu's actions and the Quit decision: quitting during an active flight asks the pilot
// through the page first; otherwise the program ends at once with exit code 0.

#include <functional>
#include <string_view>

#include "desktop/tray.hpp"

namespace tre {

using desktop::kTrayItemOpen;
using desktop::kTrayItemQuit;

inline constexpr std::string_view kConfirmQuitEvent = "confirm-quit";

// What the menu's actions reach. `flight_active` answers whether a flight is being tracked.
struct TrayActions {
  std::function<bool()> flight_active;
  std::function<void()> show_window;
  std::function<void(std::string_view event)> emit;  // an event with a null payload
  std::function<void(int code)> exit;
};

// Quit: with an active flight show the window and emit "confirm-quit" (the page asks the pilot and
// then invokes quit_app); without one, exit with code 0.
void tray_quit(const TrayActions& actions);

// The main window is asked to close. While a tray host shows the icon the window only hides and the
// program keeps running there (true). Without one, a hidden window could be brought back only by
// launching the program again, and the program could not be quit at all, so the request runs the
// Quit decision instead and the window is left as it is (false).
bool on_close_request(bool tray_shown, const TrayActions& actions);

// A chosen menu item: "open" shows the window, "quit" runs the Quit decision, anything else
// (the status line included) is ignored.
void on_tray_menu_item(std::string_view id, const TrayActions& actions);

}  // namespace tre
