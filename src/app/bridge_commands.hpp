#pragma once
// The commands whose logic is the bridge's own: bootstrap, save_settings, open_link, quit_app and
// crew_profile_info, the sources bootstrap reads from the other services, and the answers of the
// commands whose owners are not part of the program yet, as those owners give them with no state
// (no simulator, no flight, no crew session, no finder).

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
// at start-up; an empty slot gives that owner's empty value (in brackets). get_sim, get_flight and
// crew_status answer from the same slots.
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

// The variable finder's view while none runs: not running, no health, nothing counted, no rows.
json::Json empty_finder_view();

// The departure check without a simulator sample (DepartureCheck).
json::Json departure_not_connected();

// crew_profile_info: the ProfileInfo {name, label, version, varCount, generic} of the built-in
// profile chosen for `title` (the generic one when none matches).
json::Json profile_info_answer(std::string_view title);

inline constexpr std::string_view kConnectSimulator = "Connect your simulator to start.";
inline constexpr std::string_view kNoFlightToFile = "There is no active flight to file.";
inline constexpr std::string_view kNoCrewSession = "No crew session.";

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
  // check_departure: the DepartureCheck for the code exactly as the page sent it [not connected].
  std::function<json::Json(const std::string& dep_icao)> check_departure;
  // Called once bootstrap has its answer: the page listens from then on.
  std::function<void()> page_bootstrapped;
};

// Registers bootstrap, save_settings, open_link, quit_app, crew_profile_info and the answers from
// state above. A service that comes later fills its slot of `deps`, or registers its own operation
// after this call (a task command's task takes over from the stand-in answer). `deps` lives as long
// as the bridge.
void add_bridge_commands(CommandBridge& bridge, const BridgeDeps& deps);

}  // namespace tre::app
