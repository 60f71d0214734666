#pragma once
// Keeps a copy of the in-sim module package in the Community folder of every Microsoft Flight
// Simulator installation named by the simulators' settings files. Runs at start-up on a thread of
// its own, and again with each look for the simulator's folders while no simulator answers; it says
// nothing: every failure only drops the folder concerned.
//
// A package is replaced by copying it into a hidden working folder beside the target (its manifest
// last) and renaming that into place, so a copy cut short never leaves a package that looks
// complete; the next start finishes the job.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sim/installers/host_paths.hpp"
#include "sim/installers/simconnect_xml.hpp"

namespace tre::sim {

inline constexpr std::string_view kModulePackageName = "trelon-acars-module";
inline constexpr std::string_view kModuleManifest = "manifest.json";
inline constexpr std::string_view kModuleFile = "modules/trelon-acars.wasm";

struct ModuleInstallOptions {
  EnvReader env;
  // Called after each file of a package has been copied (tests use it to cut a copy short).
  std::function<void(const std::filesystem::path& copied)> on_file;
};

enum class ModuleOutcome { UpToDate, Installed, Failed };

struct ModuleInstallResult {
  std::filesystem::path community;
  ModuleOutcome outcome;
  bool operator==(const ModuleInstallResult&) const = default;
};

// The shipped package: "resources/trelon-acars-module" in the resource folder.
std::filesystem::path shipped_module_package(const std::filesystem::path& resource_folder);

// The resource folder of the program at `executable`: the executable's own folder, which holds
// "resources" in the build tree and in the installed program folder alike.
Result<std::filesystem::path> resource_folder_for(const std::filesystem::path& executable);

// The Community folder named by one settings file (UserCfg.opt), when it exists; none otherwise. A
// drive path in it resolves in `prefix`, the prefix the settings file lies in.
std::optional<std::filesystem::path> read_installed_packages_path(const std::filesystem::path& settings,
                                                                  const std::optional<std::filesystem::path>& prefix);

// The text member "package_version" of a package manifest, taken unchanged.
std::optional<std::string> read_package_version(const std::filesystem::path& manifest);

// The Community folders of the settings files that are present, sorted, each once. The settings
// files are looked for in every set of Windows folders (windows_folders: the explicit variables, or
// the simulators' Proton prefixes).
std::vector<std::filesystem::path> find_community_folders(const EnvReader& env);

// Copies a folder tree (folders that are links are copied as files of their targets' content);
// the first error ends the copy and is returned.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::function<void(const std::filesystem::path&)>& on_file = {});

// The whole installation; one entry per Community folder found. Nothing when the shipped package
// has no readable version. One installation at a time: the start-up installer and the simulator
// link's look may both run it.
std::vector<ModuleInstallResult> install_sim_module(const std::filesystem::path& resource_folder,
                                                   const ModuleInstallOptions& options);

struct SimConnectXmlResult {
  std::filesystem::path file;
  std::optional<XmlChange> change;  // none when it failed
  bool not_xml = false;             // it failed because the text could not be read as XML
  bool not_file = false;            // it failed because no regular file stands there
  bool operator==(const SimConnectXmlResult&) const = default;
};

// Adds our server entry to the SimConnect.xml beside every settings file that is present (each
// file once), so that the simulator listens where our SimConnect client connects. The files it
// added the entry to are remembered (simconnect_entry_added_this_run) until a simulator answers
// (forget_simconnect_entries_added): one that answered has read them.
std::vector<SimConnectXmlResult> install_simconnect_entries(const EnvReader& env);
bool simconnect_entry_added_this_run(const std::filesystem::path& file);
void forget_simconnect_entries_added();

// What the simulator's folders say while no SimConnect server answers, worst news first:
// no settings file of any simulator yet (it never ran here); our entry added since a simulator last
// answered (a simulator already running reads it only at its next start); our entry switched off
// in `file` (not ours to switch on); `file` could not be read as XML (left alone); `file` is no
// regular file (a folder or a FIFO in its place); our entry could not be written to `file`; our
// entry in place (the simulator is simply not running).
enum class SimulatorFolders {
  NotFound,
  EntryAdded,
  EntryDisabled,
  EntryNotXml,
  EntryNotFile,
  EntryFailed,
  EntryPresent
};
struct SimulatorLook {
  SimulatorFolders state = SimulatorFolders::NotFound;
  std::filesystem::path file;  // the SimConnect.xml concerned, when there is one
  bool operator==(const SimulatorLook&) const = default;
};

// Looks for the simulators' folders again, adds our entry where it is missing, and tells the state.
// With the program's resource folder it also brings the in-sim module package into every Community
// folder (install_sim_module), so that a simulator whose folders appear while the program runs gets
// it in the same run.
SimulatorLook look_for_simulator(const EnvReader& env,
                                 const std::optional<std::filesystem::path>& resource_folder = std::nullopt);

}  // namespace tre::sim
