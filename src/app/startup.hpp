#pragma once
// Start-up: the one sequence that creates every long-lived part of the program, run once on the
// main thread when the shell's event loop is ready and the main window exists, hidden. In this
// order it resolves the per-user folders, reads the settings, chooses the base URL, builds the
// shared HTTP client and the airline's sign-in and web-API clients, opens the local store, builds
// the flight service, the simulator hub, the crew manager and the update state, completes the
// application state and the command table, builds the tray, registers the listeners, starts the
// background tasks and the installer threads, starts listening for later launches and handles the
// links given at launch, sets the tray text and shows the window unless the program was started
// with "--minimized". Each step is a function of its own in startup.cpp; `setup_app` only calls
// them in order, so a new part goes into the step it belongs to.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/airline_commands.hpp"
#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/bridge_commands.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/flight_commands.hpp"
#include "app/settings.hpp"
#include "app/tray_text.hpp"
#include "core/result.hpp"
#include "desktop/folders.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"

namespace tre {
namespace api {
class CredentialStore;
}
namespace flight {
class Store;
}
namespace rt {
class Runtime;
class StopSignal;
}

// Everything start-up builds. In the program it lives until the process ends and is never
// destroyed: exit does not wait for the threads that may still be using it. Destroying it (tests)
// stops its tasks first.
struct Program {
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const app::AppContext* ctx = nullptr;
  rt::Runtime* runtime = nullptr;
  AppState state;
  // The shell as everything below sends to it: events the page would miss before it listens are
  // kept for it.
  std::unique_ptr<app::PageEvents> page_events;
  app::CommandBridge bridge;
  app::BridgeDeps deps;
  app::AirlineDeps airline;
  app::FlightDeps flight;
  std::shared_ptr<flight::Store> store;
  std::unique_ptr<desktop::Tray> tray;
  // The main window's close request (set with the tray): true when the window only hides.
  std::function<bool()> close_requested;
  // The running instance's side of the single-instance guard, when this launch holds it.
  std::unique_ptr<desktop::InstanceGuard> instance;
  // Every background task start-up spawns watches this; shutdown sets it.
  std::unique_ptr<rt::StopSignal> stop;
};

struct StartupOptions {
  std::vector<std::string> args;  // the process arguments, program path first
  desktop::EnvReader env = desktop::process_env();
  // Hands work to the main thread without waiting (the shell's loop runs the default GLib context).
  desktop::MainThreadPoster post_to_main;
  // Write the desktop entry that makes this program the handler of its links, and (after a change)
  // ask xdg-mime to make it the default handler. Tests keep the user's own settings out of reach.
  bool register_url_handler = true;
  bool ask_default_handler = true;
  // Where the refresh token is kept; none: the desktop's Secret Service.
  std::shared_ptr<api::CredentialStore> credentials;
  // Start the update loops, which ask the airline at once; tests without a fake airline leave them
  // off.
  bool start_update_loops = true;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kStoreFileName = "acars.db";

// Runs the sequence on `program` (whose ctx and runtime are set). A failure (folders not found,
// store not opened, tray not built) is returned and ends the program; the window is not shown.
Status setup_app(Program& program, app::AppHandle& shell, const StartupOptions& options);

// The orderly shutdown after the main loop has ended (Quit, quit_app, SIGTERM, SIGINT): writes out
// what the tray still has queued for the bus, stops the background tasks, the simulator links and
// a crew session (without a word to the airline or the crew: exit waits for no one), ends every
// request still waiting for an answer and then waits, at most `kShutdownGrace`, for every task
// on the runtime to end. False when some task was still running then (the runtime is stopped
// all the same). Repeatable.
inline constexpr std::chrono::seconds kShutdownGrace{3};
bool shutdown_app(Program& program);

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
