#include "app/quit.hpp"

namespace tre {

void tray_quit(const TrayActions& actions) {
  const bool active = actions.flight_active && actions.flight_active();
  if (active) {
    if (actions.show_window) actions.show_window();
    if (actions.emit) actions.emit(kConfirmQuitEvent);
    return;
  }
  if (actions.exit) actions.exit(0);
}

bool on_close_request(bool tray_shown, const TrayActions& actions) {
  if (tray_shown) return true;
  tray_quit(actions);
  return false;
}

void on_tray_menu_item(std::string_view id, const TrayActions& actions) {
  if (id == kTrayItemOpen) {
    if (actions.show_window) actions.show_window();
  } else if (id == kTrayItemQuit) {
    tray_quit(actions);
  }
}

}  // namespace tre
