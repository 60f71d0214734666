#include "sim/installers/module_installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "sim/installers/simconnect_xml.hpp"
#include "sim/installers/steam_paths.hpp"

namespace tre::sim {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "InstalledPackagesPath";
// Beside the target, so that the final rename stays on one file system. The dot keeps them out of
// the simulator's sight on this side; a leftover is cleared by the next run.
constexpr std::string_view kWorkingName = ".trelon-acars-module.installing";
constexpr std::string_view kRetiredName = ".trelon-acars-module.replaced";

struct SettingsFile {
  bool local;  // below LOCALAPPDATA, else below APPDATA
  std::string_view path;
};
constexpr std::array<SettingsFile, 4> kSettingsFiles{{
    {true, R"(Packages\Microsoft.FlightSimulator_8wekyb3d8bbwe\LocalCache\UserCfg.opt)"},
    {true, R"(Packages\Microsoft.Limitless_8wekyb3d8bbwe\LocalCache\UserCfg.opt)"},
    {false, R"(Microsoft Flight Simulator\UserCfg.opt)"},
    {false, R"(Microsoft Flight Simulator 2024\UserCfg.opt)"},
}};

// Every settings file path to try, with the prefix its folders resolve in, in the table's order
// within each set of Windows folders.
std::vector<std::pair<fs::path, std::optional<fs::path>>> settings_files(const EnvReader& env) {
  std::vector<std::pair<fs::path, std::optional<fs::path>>> out;
  for (const auto& folders : windows_folders(env)) {
    for (const auto& file : kSettingsFiles) {
      const auto& base = file.local ? folders.local : folders.roaming;
      if (base) out.emplace_back(below(*base, file.path), folders.prefix);
    }
  }
  return out;
}

Status fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return fail(fmt::format("Could not {} {}: {}.", what, path.string(), ec.message()));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The copy lands on disk before it is renamed into place, so a power cut cannot leave a package
// with a complete manifest over empty files.
Status copy_file_synced(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fs_error("copy", source, ec);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs_error("copy", source, std::error_code(errno, std::generic_category()));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fs_error("copy", source, std::error_code(err, std::generic_category()));
  return {};
}

Status copy_tree(const fs::path& source, const fs::path& target, const fs::path& skip,
                 const std::function<void(const fs::path&)>& on_file) {
  if (auto made = tre::fs::create_folders(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fs_error("list", source, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    if (from == skip) continue;
    std::error_code type_ec;
    const bool folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (folder) {
      if (auto copied = copy_tree(from, to, skip, on_file); !copied) return copied;
    } else {
      if (auto copied = copy_file_synced(from, to); !copied) return copied;
      if (on_file) on_file(to);
    }
  }
  if (ec) return fs_error("list", source, ec);
  return {};
}

// Both module files equal byte for byte, or neither readable.
bool same_module(const fs::path& shipped, const fs::path& installed) {
  auto a = tre::fs::read_file(shipped / kModuleFile);
  auto b = tre::fs::read_file(installed / kModuleFile);
  if (a && b) return *a == *b;
  return !a && !b;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Copies the package into a working folder (its manifest last) and swaps it in for the target.
// Whatever step fails, the target holds either the whole old package, the whole new one, or
// nothing, and the next run starts over.
Status replace_package(const fs::path& source, const fs::path& community,
                       const std::function<void(const fs::path&)>& on_file) {
  const fs::path target = community / kModulePackageName;
  const fs::path working = community / kWorkingName;
  const fs::path retired = community / kRetiredName;
  remove_quietly(working);
  remove_quietly(retired);

  const fs::path manifest = source / kModuleManifest;
  auto copied = copy_tree(source, working, manifest, on_file);
  if (copied) copied = copy_file_synced(manifest, working / kModuleManifest);
  if (copied && on_file) on_file(working / kModuleManifest);
  if (!copied) {
    remove_quietly(working);
    return copied;
  }

  std::error_code ec;
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    fs::rename(target, retired, ec);
    if (ec) {
      remove_quietly(working);
      return fs_error("replace", target, ec);
    }
  }
  fs::rename(working, target, ec);
  if (ec) {
    std::error_code back;
    if (had_target) fs::rename(retired, target, back);
    remove_quietly(working);
    return fs_error("replace", target, ec);
  }
  remove_quietly(retired);
  return {};
}

}  // namespace

fs::path shipped_module_package(const fs::path& resource_folder) {
  return resource_folder / "resources" / kModulePackageName;
}

Result<fs::path> resource_folder_for(const fs::path& executable) {
  const fs::path beside = executable.parent_path();
  if (is_dir(beside / "resources")) return beside;
  return fail("The program's resources were not found.");
}

std::optional<fs::path> read_installed_packages_path(const fs::path& settings, const std::optional<fs::path>& prefix) {
  auto bytes = tre::fs::read_file(settings);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Only the start is trimmed, so the trimmed view's end still marks the line's end.
    const std::string_view trimmed = utf8::trim(line);
    const std::string_view rest =
        trimmed.empty() ? trimmed : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (rest.substr(0, kKey.size()) != kKey) continue;

    // The first line with the key decides, usable or not.
    const auto open = rest.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = rest.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view folder = utf8::trim(rest.substr(open + 1, close - open - 1));
    if (folder.empty()) return std::nullopt;
    auto host = host_path_in(folder, prefix);
    if (!host) return std::nullopt;
    fs::path community = *host / "Community";
    if (!is_dir(community)) return std::nullopt;
    return community;
  }
  return std::nullopt;
}

std::optional<std::string> read_package_version(const fs::path& manifest) {
  auto bytes = tre::fs::read_file(manifest);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("package_version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<fs::path> find_community_folders(const EnvReader& env) {
  std::vector<fs::path> found;
  for (const auto& [settings, prefix] : settings_files(env)) {
    if (auto community = read_installed_packages_path(settings, prefix)) found.push_back(std::move(*community));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target,
                          const std::function<void(const fs::path&)>& on_file) {
  return copy_tree(source, target, fs::path(), on_file);
}

std::vector<ModuleInstallResult> install_sim_module(const fs::path& resource_folder,
                                                   const ModuleInstallOptions& options) {
  static std::mutex installing;
  std::lock_guard lock(installing);
  const fs::path source = shipped_module_package(resource_folder);
  const auto communities = find_community_folders(options.env);
  const auto version = read_package_version(source / kModuleManifest);
  std::vector<ModuleInstallResult> results;
  if (!version) return results;
  for (const auto& community : communities) {
    const fs::path target = community / kModulePackageName;
    const auto installed = read_package_version(target / kModuleManifest);
    if (installed && *installed == *version && same_module(source, target)) {
      results.push_back({community, ModuleOutcome::UpToDate});
      continue;
    }
    auto replaced = replace_package(source, community, options.on_file);
    results.push_back({community, replaced ? ModuleOutcome::Installed : ModuleOutcome::Failed});
  }
  return results;
}

namespace {

struct AddedEntries {
  std::mutex mutex;
  std::vector<fs::path> files;
};

AddedEntries& added_entries() {
  static AddedEntries added;
  return added;
}

}  // namespace

bool simconnect_entry_added_this_run(const fs::path& file) {
  auto& added = added_entries();
  std::lock_guard lock(added.mutex);
  return std::find(added.files.begin(), added.files.end(), file) != added.files.end();
}

void forget_simconnect_entries_added() {
  auto& added = added_entries();
  std::lock_guard lock(added.mutex);
  added.files.clear();
}

SimulatorLook look_for_simulator(const EnvReader& env, const std::optional<fs::path>& resource_folder) {
  const auto results = install_simconnect_entries(env);
  if (resource_folder) (void)install_sim_module(*resource_folder, {env, {}});
  const std::pair<SimulatorFolders, std::function<bool(const SimConnectXmlResult&)>> order[] = {
      {SimulatorFolders::EntryAdded, [](const SimConnectXmlResult& r) { return simconnect_entry_added_this_run(r.file); }},
      {SimulatorFolders::EntryDisabled, [](const SimConnectXmlResult& r) { return r.change == XmlChange::Disabled; }},
      {SimulatorFolders::EntryNotXml, [](const SimConnectXmlResult& r) { return r.not_xml; }},
      {SimulatorFolders::EntryNotFile, [](const SimConnectXmlResult& r) { return r.not_file; }},
      {SimulatorFolders::EntryFailed, [](const SimConnectXmlResult& r) { return !r.change; }},
      {SimulatorFolders::EntryPresent, [](const SimConnectXmlResult&) { return true; }},
  };
  for (const auto& [state, matches] : order) {
    for (const auto& r : results) {
      if (matches(r)) return SimulatorLook{state, r.file};
    }
  }
  return SimulatorLook{};
}

std::vector<SimConnectXmlResult> install_simconnect_entries(const EnvReader& env) {
  // The start-up installer and the simulator link may look at the same time: one at a time edits.
  static std::mutex editing;
  std::lock_guard lock(editing);
  std::vector<SimConnectXmlResult> out;
  std::vector<fs::path> seen;
  for (const auto& [settings, prefix] : settings_files(env)) {
    // Only a simulator that has run (its settings file is there) has a folder to serve.
    if (!tre::fs::is_regular_file(settings)) continue;
    const fs::path file = settings.parent_path() / kSimConnectXml;
    std::error_code ec;
    const fs::path id = fs::weakly_canonical(file, ec);
    if (std::find(seen.begin(), seen.end(), ec ? file : id) != seen.end()) continue;
    seen.push_back(ec ? file : id);
    auto change = ensure_server_entry(file);
    if (change && (*change == XmlChange::Added || *change == XmlChange::Created)) {
      auto& added = added_entries();
      std::lock_guard lock(added.mutex);
      added.files.push_back(file);
    }
    const bool not_xml = !change && change.error().failure == XmlFailure::NotXml;
    const bool not_file = !change && change.error().failure == XmlFailure::NotFile;
    out.push_back({file, change ? std::optional<XmlChange>(*change) : std::nullopt, not_xml, not_file});
  }
  return out;
}

}  // namespace tre::sim
