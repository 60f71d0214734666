#pragma once
// The simulators and vPilot are Windows programs; on Linux they run inside a compatibility-layer
// prefix, and the folders they name (in their settings and in the variables LOCALAPPDATA and
// APPDATA) come in Windows form. These helpers carry a path across in both directions.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tre::sim {

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// A Windows-form path as a path of this machine: backslashes become slashes, and a drive path
// ("D:\Packages") is looked up in the prefix's drive folder ($WINEPREFIX, else $HOME/.wine, then
// "dosdevices/d:"), each folder and file name matched without regard to letter case against what
// is there, as Wine does ("C:\Users" is the prefix's "users"). A path that stays relative is refused (none), so nothing is ever resolved
// against the working folder.
std::optional<std::filesystem::path> host_path(std::string_view text, const EnvReader& env);

// host_path with drive paths looked up in `prefix` ("dosdevices/d:" in it); without a prefix a
// drive path gives none.
std::optional<std::filesystem::path> host_path_in(std::string_view text,
                                                  const std::optional<std::filesystem::path>& prefix);

// The prefix the environment names: $WINEPREFIX, else $HOME/.wine; none when that is not absolute.
std::optional<std::filesystem::path> env_prefix(const EnvReader& env);

// How a Windows program inside the prefix reaches a path of this machine: the prefix's drive Z:
// maps the root folder ("/home/p/x.vmr" becomes "Z:\home\p\x.vmr").
std::string prefix_path(const std::filesystem::path& host);

// The text of `name` in `env`, none when unset or empty.
std::optional<std::string> env_value(const EnvReader& env, const char* name);

}  // namespace tre::sim
