#pragma once
// Where the simulators' Windows folders are on this machine. On Linux Microsoft Flight Simulator
// runs under Steam's Proton: each game gets a Wine prefix of its own in the Steam library that holds
// it, "steamapps/compatdata/{app id}/pfx", whose Windows user is "steamuser". Steam itself is
// installed natively (~/.local/share/Steam, also reached as ~/.steam/steam) or as a Flatpak (under
// ~/.var/app/com.valvesoftware.Steam), and its further libraries are listed in
// "steamapps/libraryfolders.vdf" of each installation.
//
// The pilot never has to set anything: an explicitly set LOCALAPPDATA or APPDATA (in Windows or
// Linux form), or else WINEPREFIX, still wins over what is found in Steam's folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sim/installers/host_paths.hpp"

namespace tre::sim {

// Steam's app ids of Microsoft Flight Simulator (2020) and Microsoft Flight Simulator 2024.
inline constexpr std::uint32_t kMsfs2020AppId = 1250410;
inline constexpr std::uint32_t kMsfs2024AppId = 2537590;

// The folders a Windows program of one prefix knows as LOCALAPPDATA and APPDATA, and the prefix
// whose drive letters the paths it writes (such as InstalledPackagesPath) resolve in.
struct WindowsFolders {
  std::optional<std::filesystem::path> local;
  std::optional<std::filesystem::path> roaming;
  std::optional<std::filesystem::path> prefix;
  bool operator==(const WindowsFolders&) const = default;
};

// One entry of a KeyValues text document (Valve's ".vdf" form): a key and either a text or a
// block of entries.
struct KeyValue {
  std::string key;
  std::optional<std::string> text;  // none for a block
  std::vector<KeyValue> children;
  bool operator==(const KeyValue&) const = default;
};

// Reads a whole KeyValues text: quoted or bare keys and values, "{ ... }" blocks, "//" comments and
// the escapes \\ \" \n \t. Anything else (an unclosed quote or block, a stray "}", nesting deeper
// than 32) is an error.
Result<std::vector<KeyValue>> parse_key_values(std::string_view text);

// The library folders a libraryfolders.vdf lists, in its order: both the current form (numbered
// blocks holding "path") and the older one (numbered entries holding the path itself). Keys are
// compared without regard to case; unknown keys are skipped; relative paths are dropped.
Result<std::vector<std::filesystem::path>> parse_library_folders(std::string_view vdf);

// Steam's installations under `home` that exist (native, then Flatpak), each once.
std::vector<std::filesystem::path> steam_roots(const std::filesystem::path& home);

// The libraries of one installation: the installation itself, then the existing folders its
// libraryfolders.vdf lists, each once. An unreadable or malformed list leaves the installation alone.
std::vector<std::filesystem::path> steam_libraries(const std::filesystem::path& root);

// The Proton prefixes of both simulators in every library of every installation under `home`,
// each once, in the order found (2020 before 2024 within a library).
std::vector<std::filesystem::path> proton_prefixes(const std::filesystem::path& home);

// LOCALAPPDATA and APPDATA of the user `user` inside a Wine prefix.
WindowsFolders prefix_folders(const std::filesystem::path& prefix, std::string_view user = "steamuser");

// Every set of Windows folders to look in: the explicit variables when LOCALAPPDATA or APPDATA is
// set (converted by host_path; a relative one is left out); else the prefix WINEPREFIX names
// (its "steamuser", else $USER); else every Proton prefix of the simulators under $HOME.
std::vector<WindowsFolders> windows_folders(const EnvReader& env);

// A Windows-form relative path ("Packages\\x\\UserCfg.opt") below a folder of this machine.
std::filesystem::path below(const std::filesystem::path& folder, std::string_view windows_relative);

}  // namespace tre::sim
