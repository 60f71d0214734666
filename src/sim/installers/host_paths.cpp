#include "sim/installers/host_paths.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tre::sim {
namespace fs = std::filesystem;

std::optional<std::string> env_value(const EnvReader& env, const char* name) {
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> env_prefix(const EnvReader& env) {
  fs::path prefix;
  if (auto wine = env_value(env, "WINEPREFIX")) {
    prefix = *wine;
  } else if (auto home = env_value(env, "HOME")) {
    prefix = fs::path(*home) / ".wine";
  } else {
    return std::nullopt;
  }
  if (!prefix.is_absolute()) return std::nullopt;
  return prefix;
}

namespace {

bool same_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// `folder / name`, the name's letter case taken from the folder's entry that matches it without
// regard to case, as Wine resolves a Windows path ("C:\Users" finds the prefix's "users"). A name
// without such an entry stays as written.
fs::path child_any_case(const fs::path& folder, const fs::path& name) {
  std::error_code ec;
  const fs::path exact = folder / name;
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  const std::string wanted = name.string();
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (same_any_case(entry, wanted)) return folder / entry;
  }
  return exact;
}

}  // namespace

std::optional<fs::path> host_path(std::string_view text, const EnvReader& env) {
  return host_path_in(text, env_prefix(env));
}

std::optional<fs::path> host_path_in(std::string_view text, const std::optional<fs::path>& prefix) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto letter = static_cast<unsigned char>(path.empty() ? 0 : path[0]);
  const bool drive = path.size() >= 2 && std::isalpha(letter) && path[1] == ':' && (path.size() == 2 || path[2] == '/');
  if (drive) {
    if (!prefix || !prefix->is_absolute()) return std::nullopt;
    std::string device = {static_cast<char>(std::tolower(letter)), ':'};
    // As on Windows, ".." never climbs above the drive's root.
    std::vector<fs::path> parts;
    for (const auto& part : fs::path(path.substr(2)).relative_path()) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    fs::path out = *prefix / "dosdevices" / device;
    for (const auto& part : parts) out = child_any_case(out, part);
    return out;
  }
  fs::path out(path);
  if (!out.is_absolute()) return std::nullopt;
  return out;
}

std::string prefix_path(const fs::path& host) {
  std::string out = "Z:" + host.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace tre::sim
