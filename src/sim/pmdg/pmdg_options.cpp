#include "sim/pmdg/pmdg_options.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "crewcore/builtin_profiles.hpp"
#include "sim/installers/steam_paths.hpp"

namespace tre::sim::pmdg {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 4> kBroadcastKeys{"EnableDataBroadcast", "EnableCDUBroadcast.0",
                                                         "EnableCDUBroadcast.1", "EnableCDUBroadcast.2"};
constexpr int kMaxBackupTries = 100;

std::string lowered(std::string_view s) { return crewcore::ascii_lowercase(s); }

bool same_ascii_case(std::string_view a, std::string_view b) { return a.size() == b.size() && lowered(a) == lowered(b); }

bool key_is(std::string_view line, std::string_view key) {
  auto kv = ini_key_value(line);
  return kv && same_ascii_case(kv->first, key);
}

bool blank(std::string_view line) { return utf8::trim(line).empty(); }

// One line: its text without the line break, and the bytes that ended it ("" for a last line
// without a break).
struct Line {
  std::string text;
  std::string ending;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    std::string ending;  // built front to back: g++ 12 misreads an insert at 0 as an overlapping copy
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      ending += '\r';
    }
    if (nl != std::string_view::npos) ending += '\n';
    lines.push_back({std::string(line), std::move(ending)});
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

std::string message(std::string_view intro) { return fmt::format("{}{}", intro, kPmdgManualLines); }

// The backup "{file}.bak-{local time}" beside the file; a second backup within the same second
// gets "-2", "-3" ... rather than replacing the first.
bool write_backup(const stdfs::path& file, std::string_view text, std::time_t now) {
  std::tm local{};
  if (!::localtime_r(&now, &local)) return false;
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0) return false;
  const std::string base = fmt::format("{}.bak-{}", file.filename().string(), stamp);
  for (int attempt = 1; attempt <= kMaxBackupTries; ++attempt) {
    const std::string name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    const stdfs::path path = file.parent_path() / name;
    auto written = tre::fs::write_new_file(path, text);
    if (!written) return false;
    if (*written) return true;
  }
  return false;
}

}  // namespace

json::Json pmdg_status_json(const PmdgStatus& status) {
  static constexpr std::array<std::string_view, 4> kNames{"notPmdg", "notFound", "enabled", "disabled"};
  json::Json out = json::Json::object();
  out["state"] = kNames[static_cast<std::size_t>(status.state)];
  out["path"] = json::or_null(status.path);
  return out;
}

std::optional<std::string> detect_pmdg777(std::string_view title) {
  const std::string t = lowered(title);
  const auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (!has("777")) return std::nullopt;
  if (!(has("pmdg") || has("777-300er") || has("777-200er") || has("777-200lr") || has("777f"))) return std::nullopt;
  if (has("777f") || has("777-f") || has("freighter")) return "pmdg-aircraft-77f";
  if (has("777-200lr") || has("777-200 lr")) return "pmdg-aircraft-77l";
  if (has("777-200")) return "pmdg-aircraft-77er";
  return "pmdg-aircraft-77w";
}

stdfs::path pmdg_options_subpath(std::string_view package) {
  return stdfs::path("WASM") / "MSFS2024" / std::string(package) / "work" / "777_Options.ini";
}

PmdgOptionsEnv process_pmdg_env() {
  return PmdgOptionsEnv{[](const char* name) -> std::optional<std::string> {
                          const char* value = std::getenv(name);
                          if (!value) return std::nullopt;
                          return std::string(value);
                        },
                        [] { return std::time(nullptr); }};
}

std::optional<stdfs::path> find_pmdg_options_file(std::string_view package, const PmdgOptionsEnv& env) {
  std::vector<stdfs::path> candidates;
  for (const auto& folders : windows_folders(env.env)) {
    if (folders.local) {
      candidates.push_back(*folders.local / "Packages" / "Microsoft.Limitless_8wekyb3d8bbwe" / "LocalState");
    }
    if (folders.roaming) candidates.push_back(*folders.roaming / "Microsoft Flight Simulator 2024");
  }
  for (const auto& base : candidates) {
    const stdfs::path file = base / pmdg_options_subpath(package);
    if (tre::fs::is_regular_file(file)) return file;
  }
  return std::nullopt;
}

std::string pmdg_display_path(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  if (parts.empty()) return "";
  std::size_t from = parts.size() - 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (same_ascii_case(parts[i], "WASM")) {
      from = i;
      break;
    }
  }
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '\\';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> ini_section_name(std::string_view line) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = utf8::trim(line);
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return lowered(utf8::trim(line.substr(1, close - 1)));
}

std::optional<std::pair<std::string_view, std::string_view>> ini_key_value(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(utf8::trim(line.substr(0, eq)), utf8::trim(line.substr(eq + 1)));
}

std::string enable_pmdg_broadcast_text(std::string_view text) {
  const std::string ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<Line> lines = split_lines(text);

  std::size_t header = 0;
  while (header < lines.size() && ini_section_name(lines[header].text) != "sdk") ++header;
  if (header == lines.size()) lines.push_back({"[SDK]", ""});

  std::size_t body_end = header + 1;
  while (body_end < lines.size() && !ini_section_name(lines[body_end].text)) ++body_end;
  std::size_t insert_at = header + 1;
  for (std::size_t i = header + 1; i < body_end; ++i) {
    if (!blank(lines[i].text)) insert_at = i + 1;
  }

  for (std::string_view key : kBroadcastKeys) {
    const std::string wanted = fmt::format("{}=1", key);
    bool replaced = false;
    for (std::size_t i = header + 1; i < body_end && !replaced; ++i) {
      if (key_is(lines[i].text, key)) {
        lines[i].text = wanted;
        replaced = true;
      }
    }
    if (replaced) continue;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), Line{wanted, ending});
    ++insert_at;
    ++body_end;
  }

  std::string out;
  for (const auto& line : lines) {
    out += line.text;
    out += line.ending.empty() ? ending : line.ending;
  }
  return out;
}

PmdgStatus crew_pmdg_status(std::string_view title, const PmdgOptionsEnv& env) {
  const auto package = detect_pmdg777(title);
  if (!package) return {PmdgState::NotPmdg, std::nullopt};
  const auto file = find_pmdg_options_file(*package, env);
  if (!file) return {PmdgState::NotFound, pmdg_display_path(pmdg_options_subpath(*package))};
  PmdgStatus status{PmdgState::Disabled, pmdg_display_path(*file)};
  auto text = tre::fs::read_file(*file);
  if (!text || !utf8::is_valid(*text)) return status;
  bool in_sdk = false;
  for (const auto& line : split_lines(*text)) {
    if (auto section = ini_section_name(line.text)) {
      in_sdk = *section == "sdk";
    } else if (in_sdk && key_is(line.text, kBroadcastKeys[0])) {
      if (ini_key_value(line.text)->second == "1") status.state = PmdgState::Enabled;
      break;
    }
  }
  return status;
}

Result<PmdgStatus> crew_pmdg_enable(std::string_view title, const PmdgOptionsEnv& env) {
  const auto package = detect_pmdg777(title);
  const auto file = package ? find_pmdg_options_file(*package, env) : std::nullopt;
  if (!file) return fail(message(kPmdgNotFoundIntro));
  auto text = tre::fs::read_file(*file);
  // A file that is not text is not ours to rewrite line by line.
  if (!text || !utf8::is_valid(*text)) return fail(message(kPmdgWriteFailedIntro));
  if (!write_backup(*file, *text, env.now())) return fail(message(kPmdgWriteFailedIntro));
  const std::string updated = enable_pmdg_broadcast_text(*text);
  // A failed write removes its own temporary file and leaves the options file as it was.
  if (!tre::fs::write_file_atomic(*file, updated)) return fail(message(kPmdgWriteFailedIntro));
  return PmdgStatus{PmdgState::Enabled, pmdg_display_path(*file)};
}

}  // namespace tre::sim::pmdg
