#pragma once
// The commands whose logic is the bridge's own: bootstrap, save_settings, open_link and quit_app,
// and the sources bootstrap reads from the other services.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "core/json.hpp"

namespace tre::app {

// Where bootstrap's answer comes from beside the settings. Each service's issue fills its own slot
// at start-up; an empty slot gives that owner's empty value (in brackets).
struct BootstrapSources {
  std::function<bool()> signed_in;             // a refresh token is stored now [false]
  std::function<json::Json()> sim;             // SimView [the empty view]
  std::function<json::Json()> flight;          // FlightView or null [null]
  std::function<json::Json()> crew;            // CrewPresenceAck or null [null]
  std::function<json::Json()> crew_session;    // CrewSessionStatus or null [null]
  std::function<json::Json()> update;          // UpdateStatus [{"state":"idle"}]
  std::function<json::Json()> required;        // UpdateRequired or null [null]
};

// The simulator view before the hub exists: no simulator, no statuses, nothing known.
json::Json empty_sim_view();

// The platform bootstrap reports: "linux" here (the page treats it like "windows").
inline constexpr std::string_view kPlatform = "linux";

// BootstrapInfo as compact JSON, keys in the order version, platform, signedIn, baseUrl, settings,
// sim, flight, crew, crewSession, update, required. The stored-token check runs first; the other
// services are read in that order while the settings lock is held.
std::string bootstrap_answer(std::string_view version, std::string_view base_url,
                             const SettingsCell& settings, const BootstrapSources& sources);

inline constexpr std::string_view kLinkRefused = "That link can't be opened.";
inline constexpr std::string_view kBrowserFailed = "Could not open your browser.";

// The address open_link hands to the browser for `url`: a url beginning with "/" is joined to the
// base URL (its trailing "/" removed); the result must begin with exactly "https://" and have at
// least 8 characters. None when the link may not be opened.
std::optional<std::string> link_target(std::string_view url, std::string_view base_url);

struct BridgeDeps {
  AppHandle* shell = nullptr;
  AppState* state = nullptr;
  std::string version;
  BootstrapSources bootstrap;
  SettingsEffects settings_effects;
};

// Registers bootstrap, save_settings, open_link and quit_app. `deps` lives as long as the bridge.
void add_bridge_commands(CommandBridge& bridge, const BridgeDeps& deps);

}  // namespace tre::app
