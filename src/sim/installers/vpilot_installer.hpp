#pragma once
// Gives vPilot the airline's model-matching rules: for every simulator type configured in vPilot a
// rule file (the embedded rules, keeping only models vPilot found installed) in the client's own
// folder, registered first in vPilot's settings after a one-time backup of them. vPilot's settings
// are never rewritten while vPilot runs; the change waits, and the whole pass repeats every 60 s
// until it is made. Runs on a thread of its own and says nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "sim/installers/host_paths.hpp"

namespace tre::rt {
class Runtime;
class Timers;
}  // namespace tre::rt

namespace tre::sim {

inline constexpr std::string_view kVpilotSettings = "vPilotConfig.xml";
inline constexpr std::string_view kVpilotBackup = "vPilotConfig.xml.trelon-backup";
inline constexpr std::chrono::seconds kVpilotRetry{60};

// The rule set shipped in the program (XML, lines ended by LF).
std::string_view embedded_rule_set();

enum class FileWrite { Unchanged, Changed };

// Writes `text` to `path` unless the file already holds exactly that text. The text goes to the
// target's name with the extension "part" first, then replaces the target in one rename.
Result<FileWrite> write_file_if_changed(const std::filesystem::path& path, std::string_view text);

// Whether vPilot runs: a process under `proc` whose command line names "vPilot.exe" (any letter
// case, any folder). When the process list cannot be read it counts as running, so the settings
// are left alone.
bool vpilot_running(const std::filesystem::path& proc = "/proc");

// One pass: the rule files, then the settings. True when a change of the settings waits for
// vPilot to close (nothing was written to them).
bool write_vpilot_rules(const std::filesystem::path& vpilot_folder, const std::filesystem::path& rules_folder,
                        bool vpilot_runs);

struct VpilotInstallOptions {
  EnvReader env;
  std::function<bool()> vpilot_runs = [] { return vpilot_running(); };
  // The 60 s waits between passes: sleeps on `timers`, driven by `runtime` (the calling thread
  // blocks; it must not be one of the runtime's own threads).
  rt::Runtime* runtime = nullptr;
  rt::Timers* timers = nullptr;
};

// The whole installation for the client's local data folder (rule files go to its "vpilot"
// folder; vPilot's own folder is "vPilot" under each LOCALAPPDATA that windows_folders finds, the
// explicit one or those of the simulators' Proton prefixes). Returns after the first pass that
// leaves nothing waiting, or at once when no vPilot settings are found.
void install_vpilot_rules(const std::filesystem::path& local_data_folder, const VpilotInstallOptions& options);

}  // namespace tre::sim
