#include "sim/installers/vpilot_installer.hpp"

#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/interval.hpp"
#include "core/utf8.hpp"
#include "sim/installers/steam_paths.hpp"
#include "sim/installers/vpilot_xml.hpp"

namespace tre::sim {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = tre::fs::read_file(path);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

fs::path part_file(fs::path target) { return target.replace_extension("part"); }

std::set<std::string> installed_titles(std::string_view scan) {
  std::set<std::string> titles;
  for (auto element : xml_elements(scan, "<ModelScanResultModel ")) {
    if (auto title = xml_attribute(element, "Title")) titles.insert(std::move(*title));
  }
  return titles;
}

bool any_installed(const std::vector<ModelMatchRule>& rules, const std::set<std::string>& titles) {
  for (const auto& rule : rules) {
    for (const auto& name : rule.model_names) {
      if (titles.contains(name)) return true;
    }
  }
  return false;
}

bool names_vpilot(std::string_view cmdline) {
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, end);
    cmdline = end == std::string_view::npos ? std::string_view() : cmdline.substr(end + 1);
    const auto slash = arg.find_last_of("\\/");
    if (slash != std::string_view::npos) arg = arg.substr(slash + 1);
    std::string name(arg);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "vpilot.exe") return true;
  }
  return false;
}

// The backup is made once, before the first change, and never replaced: it keeps the pilot's
// settings as they were before this client touched them.
bool ensure_backup(const fs::path& vpilot_folder, std::string_view original) {
  const fs::path backup = vpilot_folder / kVpilotBackup;
  std::error_code ec;
  const auto status = fs::symlink_status(backup, ec);
  if (fs::exists(status)) return true;
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  return tre::fs::write_file_atomic(backup, original, part_file(backup)).ok();
}

}  // namespace

Result<FileWrite> write_file_if_changed(const fs::path& path, std::string_view text) {
  if (auto current = read_text(path); current && *current == text) return FileWrite::Unchanged;
  if (auto written = tre::fs::write_file_atomic(path, text, part_file(path)); !written) return written.error();
  return FileWrite::Changed;
}

bool vpilot_running(const fs::path& proc) {
  std::error_code ec;
  fs::directory_iterator it(proc, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while the list is read; what cannot be read is simply not vPilot.
    auto cmdline = tre::fs::read_file(it->path() / "cmdline");
    if (cmdline && names_vpilot(*cmdline)) return true;
  }
  return ec.operator bool();
}

bool write_vpilot_rules(const fs::path& vpilot_folder, const fs::path& rules_folder, bool vpilot_runs) {
  const fs::path settings_path = vpilot_folder / kVpilotSettings;
  const auto settings = read_text(settings_path);
  if (!settings) return false;

  const auto rules = parse_rule_set(embedded_rule_set());
  std::map<std::string, std::string> registered;
  for (const auto& type : simulator_types(*settings)) {
    const auto scan = read_text(vpilot_folder / fmt::format("ModelScanResult-{}.xml", type));
    if (!scan) continue;
    const auto titles = installed_titles(*scan);
    if (!any_installed(rules, titles)) continue;
    if (!tre::fs::create_folders(rules_folder)) continue;
    std::error_code ec;
    const fs::path file = fs::absolute(rules_folder / fmt::format("TrelonAir-{}.vmr", type), ec);
    if (ec) continue;
    if (!write_file_if_changed(file, build_rule_file(rules, titles))) continue;
    registered[type] = prefix_path(file);
  }

  const std::string updated = register_rule_files(*settings, registered);
  if (updated == *settings) return false;
  if (vpilot_runs) return true;
  // Without a backup the pilot could not go back to the settings as they were: leave them.
  if (!ensure_backup(vpilot_folder, *settings)) return false;
  (void)write_file_if_changed(settings_path, updated);
  return false;
}

void install_vpilot_rules(const fs::path& local_data_folder, const VpilotInstallOptions& options) {
  const fs::path rules_folder = local_data_folder / "vpilot";
  for (;;) {
    // vPilot may be installed into any of the simulators' prefixes; each copy gets the rules.
    std::vector<fs::path> vpilot_folders;
    for (const auto& folders : windows_folders(options.env)) {
      if (folders.local && tre::fs::is_regular_file(*folders.local / "vPilot" / kVpilotSettings)) {
        vpilot_folders.push_back(*folders.local / "vPilot");
      }
    }
    if (vpilot_folders.empty()) return;
    const bool runs = options.vpilot_runs ? options.vpilot_runs() : vpilot_running();
    bool waiting = false;
    for (const auto& folder : vpilot_folders) waiting = write_vpilot_rules(folder, rules_folder, runs) || waiting;
    if (!waiting) return;
    if (options.runtime == nullptr || options.timers == nullptr) return;
    if (!rt::block_on(*options.runtime, options.timers->sleep_for(kVpilotRetry))) return;
  }
}

}  // namespace tre::sim
