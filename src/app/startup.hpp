#pragma once
// Start-up: the one sequence that creates every long-lived part of the program, run once on the
// main thread when the shell's event loop is ready and the main window exists, hidden. It resolves
// the per-user folders, reads the settings, chooses the base URL, builds the shared HTTP client,
// opens the local store, assembles the application state, builds the tray, starts listening for
// later launches, handles the links given at launch, sets the tray text and shows the window
// unless the program was started with "--minimized".
//
// Later parts of the program (flight service, simulator hub, crew manager, sign-in, updates) plug
// their construction, listeners and tasks into this sequence at the places marked in startup.cpp.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "app/tray_text.hpp"
#include "core/result.hpp"
#include "desktop/folders.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"

namespace tre {
namespace flight {
class Store;
}

// What start-up needs of the desktop shell. Each member may be empty (tests, or a shell that lacks
// it): the step is then skipped.
struct ShellAccess {
  std::function<void()> show_main_window;
  std::function<void(std::string_view event, std::string payload_json)> emit;
  std::function<void(int code)> exit;
};

struct StartupOptions {
  std::vector<std::string> args;  // the process arguments, program path first
  desktop::EnvReader env = desktop::process_env();
  // Hands work to the main thread without waiting (the shell's loop).
  desktop::MainThreadPoster post_to_main;
  // The running instance's side of the single-instance guard, when this launch holds it; start-up
  // starts listening for later launches once it can handle them.
  desktop::InstanceGuard* instance = nullptr;
  // Write the desktop entry that makes this program the handler of its links, and (after a change)
  // ask xdg-mime to make it the default handler. Tests keep the user's own settings out of reach.
  bool register_url_handler = true;
  bool ask_default_handler = true;
  // Completes a browser sign-in with the callback link's full text, without waiting for it. Empty
  // until the sign-in exists: an accepted link then only brings the window up.
  std::function<void(const std::string& link)> complete_sign_in;
};

// Everything start-up creates. It lives until the process ends.
struct Program {
  std::shared_ptr<AppState> state;
  std::shared_ptr<flight::Store> store;
  std::unique_ptr<desktop::Tray> tray;
  // For save_settings: launch at login through the autostart entry.
  SettingsEffects settings_effects;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kStoreFileName = "acars.db";

// Runs the sequence. A failure (folders not found, store not opened, tray not built) is returned
// and ends the program; nothing is shown then.
Result<std::unique_ptr<Program>> setup_app(const ShellAccess& shell, const StartupOptions& options);

// Reads the active flight's tray inputs under the flight's own lock and calls `use` there (with
// none without a flight).
using ActiveFlightTrayReader =
    std::function<void(const std::function<void(const std::optional<TrayFlight>&)>& use)>;

// Builds the status text from the active flight (sequence number taken under the flight's lock, so
// texts are numbered in the order of the flight's changes) and posts it to the tray without
// waiting. An empty reader means no flight service: "No active flight".
void update_tray_status(TrayStatusRelay& relay, const ActiveFlightTrayReader& read_flight);

// Launch at login through the XDG autostart entry of the program at `executable`, with the
// arguments ["--minimized"]; the configuration home is looked up on each call.
std::function<Status(bool enable)> launch_at_login_switch(desktop::EnvReader env,
                                                          std::filesystem::path executable);

}  // namespace tre
