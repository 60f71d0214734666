#pragma once
// The one record the shell manages for the program: built once at start-up, never replaced, and
// handed to every command, tray handler and listener. Parts without a lock never change after
// start-up and are read directly; `settings` is read and replaced only under its own lock.

#include <filesystem>
#include <memory>
#include <string>

#include "app/settings.hpp"
#include "app/tray_text.hpp"
#include "net/http.hpp"

namespace tre {
namespace sim {
class Hub;
class FinderSlot;
}
namespace api {
struct Updates;
}
namespace flight {
class FlightService;
}
namespace crew {
class CrewManager;
}

struct AppState {
  // Chosen at start-up from the settings' override (see base_url.hpp); no trailing "/". A new
  // override saved during the run takes effect at the next start.
  std::string base_url;
  // What settings.json gave at start-up (or the defaults), replaced whole by save_settings.
  SettingsCell settings;
  // The configuration folder joined with "settings.json".
  std::filesystem::path settings_path;

  // Later modules add their parts here, in this order: auth (sign-in client, shared), api (web-API
  // client: root, http, auth), flight (flight service, shared), hub (simulator hub, shared), crew
  // (crew manager, shared), finder (running variable finder or none, behind a lock), updates
  // (update state, shared).

  // The flight service, holding the active flight (restored at start-up when one was stored).
  std::shared_ptr<flight::FlightService> flight;

  // The simulator hub: the links' statuses, the active simulator and its latest sample.
  std::shared_ptr<sim::Hub> hub;

  // The crew manager: this station's one shared-cockpit session, for the program's life.
  std::shared_ptr<crew::CrewManager> crew;

  // The variable finder: none or one running, behind its own lock (made by the bridge commands).
  std::shared_ptr<sim::FinderSlot> finder;

  // The one shared HTTP client; the same client sits inside the web-API and sign-in clients.
  std::shared_ptr<net::HttpClient> http;

  // Carries each new status text to the tray's status line and tooltip on the main thread; set by
  // start-up right after the tray is built, and published to through update_tray_status.
  std::shared_ptr<TrayStatusRelay> tray_status;

  // The update state (status, required-update record, downloaded release), shared with the two
  // update tasks.
  std::shared_ptr<api::Updates> updates;
};

}  // namespace tre
