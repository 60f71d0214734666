#pragma once
// The build-time configuration: the product's identity, the one window, the page with its
// content-security policy, and the table of commands the page may call. Built once at start-up,
// never changed afterwards, read from any thread without a lock. Nothing of it is read from disk.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded_page.hpp"
#include "core/result.hpp"

namespace tre::app {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Trelon ACARS";
  int width = 1100;  // initial inner size, logical pixels
  int height = 720;
  int min_width = 900;
  int min_height = 600;
  bool centred = true;
  bool visible = false;  // created hidden; start-up decides whether to show it
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
};

// The 34 commands of the page, in alphabetical order (the permission list's order).
inline constexpr std::array<std::string_view, 34> kCommandNames = {
    "apply_update",   "bootstrap",        "cancel_flight",     "check_departure",
    "check_updates",  "crew_action",      "crew_create",       "crew_invites",
    "crew_join",      "crew_leave",       "crew_pmdg_enable",  "crew_pmdg_status",
    "crew_profile_info", "crew_status",   "deadhead",          "file_flight",
    "finder_poll",    "finder_start",     "finder_stop",       "get_bids",
    "get_finance",    "get_fleet",        "get_flight",        "get_latest_ofp",
    "get_live_map",   "get_pilot",        "get_sim",           "look_for_simulator", "open_link",
    "quit_app",       "save_settings",    "sign_in",           "sign_out",
    "start_flight"};

struct AppContext {
  std::string product_name;  // "Trelon ACARS"
  std::string version;       // "0.3.13"
  std::string identifier;    // reverse-domain application identifier
  std::string short_name;    // "trelon-acars"
  WindowConfig window;
  const EmbeddedPage* page = nullptr;
  // The commands granted to the page of the main window: the program's 33.
  std::vector<std::string> granted_commands;
  // The shipped policy with the page's script hashes added to "script-src"; served as the
  // Content-Security-Policy header of every page file.
  std::string content_security_policy;

  // The permission check of a call from the page: `command` from the window `window_label`, whose
  // page is (`own_page`) or is not the program's embedded page. A name that is no command of the
  // program fails with "Command {} not found"; a command called from any other window or from a page
  // loaded from elsewhere fails with "Command {} not allowed by ACL".
  Status check_command(std::string_view command, std::string_view window_label, bool own_page) const;
};

// The permission list: "allow-" and "deny-" followed by each command's name with "_" turned into
// "-", two per command, in the commands' order.
std::array<std::string, 2 * kCommandNames.size()> command_permissions();

// The shipped content-security policy, with `script_hashes` (policy form, blank-separated, may be
// empty) added to the "script-src" sources.
std::string shipped_policy(std::string_view script_hashes);

AppContext build_app_context(const EmbeddedPage& page);

}  // namespace tre::app
