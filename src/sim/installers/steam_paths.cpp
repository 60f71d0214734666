#include "sim/installers/steam_paths.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "crewcore/builtin_profiles.hpp"

namespace tre::sim {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::array<std::uint32_t, 2> kSimulatorAppIds{kMsfs2020AppId, kMsfs2024AppId};

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && crewcore::ascii_lowercase(a) == crewcore::ascii_lowercase(b);
}

// What identifies a folder however it was reached (a link such as ~/.steam/steam included).
fs::path identity(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

void add_once(std::vector<fs::path>& list, std::vector<fs::path>& seen, const fs::path& p) {
  fs::path id = identity(p);
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
  seen.push_back(std::move(id));
  list.push_back(p);
}

class KeyValueReader {
 public:
  explicit KeyValueReader(std::string_view text) : text_(text) {}

  Result<std::vector<KeyValue>> document() {
    auto entries = block(0);
    if (!entries) return entries;
    skip_space();
    if (at_ < text_.size()) return error("a stray \"}\"");
    return entries;
  }

 private:
  Error error(std::string_view what) const {
    return fail(fmt::format("Malformed KeyValues text at byte {}: {}.", at_, what));
  }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (text_.substr(at_, 2) == "//") {
        const auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  Result<std::string> token() {
    if (text_[at_] != '"') {
      const std::size_t start = at_;
      while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == '"') break;
        ++at_;
      }
      return std::string(text_.substr(start, at_ - start));
    }
    ++at_;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) break;
      switch (const char e = text_[at_++]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        default:
          // Steam writes Windows paths with doubled backslashes; a lone one stays as it is.
          out += '\\';
          out += e;
      }
    }
    return error("an unclosed quote");
  }

  // Entries up to the end of the text (depth 0) or the "}" closing the block.
  Result<std::vector<KeyValue>> block(std::size_t depth) {
    if (depth > kMaxDepth) return error("blocks nested too deeply");
    std::vector<KeyValue> out;
    for (;;) {
      skip_space();
      if (at_ >= text_.size()) {
        if (depth > 0) return error("an unclosed block");
        return out;
      }
      if (text_[at_] == '}') {
        if (depth == 0) return out;  // reported by document()
        ++at_;
        return out;
      }
      if (text_[at_] == '{') return error("a block without a key");
      auto key = token();
      if (!key) return key.error();
      skip_space();
      if (at_ >= text_.size()) return error("a key without a value");
      KeyValue entry{std::move(*key), std::nullopt, {}};
      if (text_[at_] == '{') {
        ++at_;
        auto children = block(depth + 1);
        if (!children) return children;
        entry.children = std::move(*children);
      } else if (text_[at_] == '}') {
        return error("a key without a value");
      } else {
        auto value = token();
        if (!value) return value.error();
        entry.text = std::move(*value);
      }
      out.push_back(std::move(entry));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::vector<KeyValue>> parse_key_values(std::string_view text) { return KeyValueReader(text).document(); }

Result<std::vector<fs::path>> parse_library_folders(std::string_view vdf) {
  auto doc = parse_key_values(vdf);
  if (!doc) return doc.error();
  std::vector<fs::path> out;
  for (const auto& top : *doc) {
    if (!same_key(top.key, "libraryfolders") || top.text) continue;
    for (const auto& entry : top.children) {
      if (!all_digits(entry.key)) continue;  // "contentstatsid" and the like
      std::optional<std::string> path = entry.text;
      for (const auto& field : entry.children) {
        if (same_key(field.key, "path") && field.text) path = field.text;
      }
      if (!path) continue;
      fs::path folder(*path);
      if (folder.is_absolute()) out.push_back(std::move(folder));
    }
  }
  return out;
}

std::vector<fs::path> steam_roots(const fs::path& home) {
  const fs::path flatpak = home / ".var" / "app" / "com.valvesoftware.Steam";
  const std::array<fs::path, 4> candidates{home / ".steam" / "steam", home / ".local" / "share" / "Steam",
                                          flatpak / ".local" / "share" / "Steam", flatpak / "data" / "Steam"};
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  for (const auto& root : candidates) {
    if (is_folder(root / "steamapps")) add_once(out, seen, root);
  }
  return out;
}

std::vector<fs::path> steam_libraries(const fs::path& root) {
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  add_once(out, seen, root);
  auto text = tre::fs::read_file(root / "steamapps" / "libraryfolders.vdf");
  if (!text) return out;
  auto listed = parse_library_folders(*text);
  if (!listed) return out;
  for (const auto& library : *listed) {
    if (is_folder(library / "steamapps")) add_once(out, seen, library);
  }
  return out;
}

std::vector<fs::path> proton_prefixes(const fs::path& home) {
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  for (const auto& root : steam_roots(home)) {
    for (const auto& library : steam_libraries(root)) {
      for (std::uint32_t app : kSimulatorAppIds) {
        const fs::path pfx = library / "steamapps" / "compatdata" / std::to_string(app) / "pfx";
        if (is_folder(pfx)) add_once(out, seen, pfx);
      }
    }
  }
  return out;
}

WindowsFolders prefix_folders(const fs::path& prefix, std::string_view user) {
  const fs::path app_data = prefix / "drive_c" / "users" / std::string(user) / "AppData";
  return WindowsFolders{app_data / "Local", app_data / "Roaming", prefix};
}

std::vector<WindowsFolders> windows_folders(const EnvReader& env) {
  const auto local = env_value(env, "LOCALAPPDATA");
  const auto roaming = env_value(env, "APPDATA");
  if (local || roaming) {
    WindowsFolders folders{local ? host_path(*local, env) : std::nullopt,
                           roaming ? host_path(*roaming, env) : std::nullopt, env_prefix(env)};
    if (!folders.local && !folders.roaming) return {};
    return {std::move(folders)};
  }
  if (auto wine = env_value(env, "WINEPREFIX")) {
    const fs::path prefix(*wine);
    if (!prefix.is_absolute()) return {};
    const auto user = env_value(env, "USER");
    if (is_folder(prefix / "drive_c" / "users" / "steamuser") || !user) return {prefix_folders(prefix)};
    return {prefix_folders(prefix, *user)};
  }
  const auto home = env_value(env, "HOME");
  if (!home || !fs::path(*home).is_absolute()) return {};
  std::vector<WindowsFolders> out;
  for (const auto& prefix : proton_prefixes(*home)) out.push_back(prefix_folders(prefix));
  return out;
}

fs::path below(const fs::path& folder, std::string_view windows_relative) {
  fs::path out = folder;
  std::string_view rest = windows_relative;
  while (!rest.empty()) {
    const auto cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

}  // namespace tre::sim
