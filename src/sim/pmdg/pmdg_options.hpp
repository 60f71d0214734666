#pragma once
// The PMDG 777's options file, 777_Options.ini, kept by the simulator per aircraft package: whether
// the aircraft's data broadcast is on (the crew link needs it), and switching it on.
//
// On Linux the simulator runs under Steam's Proton; the two folders it keeps packages in lie below
// LOCALAPPDATA and APPDATA of its prefix, found as the installers find them (windows_folders: an
// explicit LOCALAPPDATA/APPDATA, Windows form converted, or WINEPREFIX, else the simulators'
// Proton prefixes). A folder that is not known is skipped.
//
// Switching the broadcast on edits the file in place safely: a backup of the untouched text first
// (created anew, never replacing an earlier one), then the new text through a fresh temporary file
// ("777_Options.ini-XXXXXX.tmp") and a rename, so the file is either the old one or the new one. Every line the edit does not need to
// change keeps its bytes and its own line ending.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::sim::pmdg {

enum class PmdgState : std::uint8_t { NotPmdg = 0, NotFound = 1, Enabled = 2, Disabled = 3 };

struct PmdgStatus {
  PmdgState state = PmdgState::NotPmdg;
  std::optional<std::string> path;  // for display; none only with NotPmdg
  bool operator==(const PmdgStatus&) const = default;
};

// {"state": "notPmdg" | "notFound" | "enabled" | "disabled", "path": text or null}
json::Json pmdg_status_json(const PmdgStatus& status);

inline constexpr std::string_view kPmdgManualLines =
    "EnableDataBroadcast=1\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\nEnableCDUBroadcast.2=1";
inline constexpr std::string_view kPmdgNotFoundIntro =
    "The 777 options file was not found. Add these lines to the [SDK] section of 777_Options.ini yourself:\n";
inline constexpr std::string_view kPmdgWriteFailedIntro =
    "Could not write the 777 options file. Add these lines to its [SDK] section yourself:\n";

// The aircraft package folder of a PMDG 777 title, none for any other aircraft.
std::optional<std::string> detect_pmdg777(std::string_view title);

// WASM/MSFS2024/{package}/work/777_Options.ini
std::filesystem::path pmdg_options_subpath(std::string_view package);

// What the file finder reads of the world: environment variables and the local time of a backup.
struct PmdgOptionsEnv {
  std::function<std::optional<std::string>(const char* name)> env;  // none when unset
  std::function<std::time_t()> now;
};
// The process environment and the system clock.
PmdgOptionsEnv process_pmdg_env();

std::optional<std::filesystem::path> find_pmdg_options_file(std::string_view package, const PmdgOptionsEnv& env);

// The path from its "WASM" component on (any case), joined by "\"; else the file name; "" for "".
std::string pmdg_display_path(const std::filesystem::path& path);

// The lower-cased name of a "[name]" header line (a leading byte-order mark and white space
// allowed), none for any other line.
std::optional<std::string> ini_section_name(std::string_view line);
// (key, value) split at the first "=", both trimmed; none without "=".
std::optional<std::pair<std::string_view, std::string_view>> ini_key_value(std::string_view line);

// The options text with the four broadcast keys set to 1 in its [SDK] section.
std::string enable_pmdg_broadcast_text(std::string_view text);

PmdgStatus crew_pmdg_status(std::string_view title, const PmdgOptionsEnv& env);
// The new status ("enabled"), or the message with the lines for the pilot to add by hand.
Result<PmdgStatus> crew_pmdg_enable(std::string_view title, const PmdgOptionsEnv& env);

}  // namespace tre::sim::pmdg
