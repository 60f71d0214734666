#pragma once
// The pilot's preferences: the `Settings` record, its JSON forms (compact for the page, indented
// for settings.json), reading it from the file at start-up, and save_settings, which switches launch
// at login, writes the file safely, restarts the simulator links when their choice changed and
// only then replaces the record in memory.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sim/sim_choice.hpp"

namespace tre {

// The weight unit the page shows.
enum class WeightUnit { Kg, Lb };

std::string_view sim_choice_name(SimChoice choice);  // "auto", "msfs", "xplane"
std::string_view weight_unit_name(WeightUnit unit);  // "kg", "lb"

struct Settings {
  SimChoice sim = SimChoice::Auto;
  bool launch_at_login = false;
  WeightUnit units = WeightUnit::Kg;
  std::optional<std::string> base_url_override;  // stored exactly as given; used only at start-up
  bool radio = false;
  // The online networks' feed hosts (host and optional port). Kept only in settings.json: the page
  // neither shows nor sends them, and a save keeps what the file had. None: data.vatsim.net for
  // VATSIM; no feed at all for the second network, which has no built-in host.
  std::optional<std::string> vatsim_feed_host;
  std::optional<std::string> fsdn_feed_host;

  bool operator==(const Settings&) const = default;
};

// {"sim", "launchAtLogin", "units", "baseUrlOverride", "radio"} in this order, all five always.
json::Json settings_to_json(const Settings& settings);
// No spaces or line breaks: the form of command answers and bootstrap.
std::string settings_compact(const Settings& settings);
// The exact bytes of settings.json: two-space indentation, no line break at the end; the feed
// hosts follow the five keys as "vatsimFeedHost" and "fsdnFeedHost", each only when set.
std::string settings_file_text(const Settings& settings);

// Reads a record from a JSON value: an object (every key optional, unknown keys skipped) or an
// array of at most five values in key order; enumeration values also as {"kg": null}. The object
// form also gives the feed hosts (text or null); a feed host that does not read is left out alone.
// One bad value among the five fails the whole record; texts name "struct Settings".
Result<Settings> read_settings(const json::Json& value);
// A whole settings text: strict (duplicate keys refused, nothing but white space after it).
Result<Settings> parse_settings_text(std::string_view text);
// Start-up: the record in the file, or the defaults when the file is missing, unreadable, not
// UTF-8 or not a valid record. Reports nothing and never touches the file.
Settings read_settings_file(const std::filesystem::path& path);

// The settings part of the application state: the current record behind its own lock.
class SettingsCell {
 public:
  explicit SettingsCell(Settings initial = {}) : value_(std::move(initial)) {}

  Settings get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(Settings next) {
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
  }
  // Runs `f(const Settings&)` with the lock held, for the one reader (bootstrap) that must read
  // other parts while it holds the settings lock.
  template <class F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const Settings&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  Settings value_;
};

// What save_settings needs from outside the record.
struct SettingsEffects {
  // Registers (true) or removes (false) the start at login. Failure: any Error.
  std::function<Status(bool enable)> set_launch_at_login;
  // Stops the running simulator links and starts the chosen ones. Never fails.
  std::function<void(SimChoice choice)> apply_sim;
};

inline constexpr std::string_view kLaunchAtLoginFailed = "Could not change the launch at login setting.";
inline constexpr std::string_view kSaveFailed = "Could not save settings.";

// Stores and applies a complete new record (already read from the command's argument): refuses a
// server address that start-up would not use, with check_base_url's reason; switches
// launch at login when it changed, writes the file through "<name>.json.tmp" and a rename, applies
// a changed simulator choice, then replaces the record. The feed hosts stay those in force. Answers the stored record, or one of the
// two texts above; on any failure the record in memory and the file stay as they were, and a launch
// at login already switched is switched back. The settings lock is never held across the effects
// or the file work.
Result<Settings> save_settings(SettingsCell& current, const std::filesystem::path& settings_path,
                               const Settings& next, const SettingsEffects& effects);

}  // namespace tre
