#pragma once
// Per-user folders on Linux, by the XDG base-directory rules, each joined with the application
// identifier: settings live in the configuration folder, the local store in the data folder, the
// single-instance lock and socket in a private runtime folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tre::desktop {

// Reads one environment variable; none when unset. Tests hand in their own.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// $XDG_CONFIG_HOME, else $HOME/.config (a relative value is ignored, as the rules ask).
Result<std::filesystem::path> config_home(const EnvReader& env);
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> data_home(const EnvReader& env);

// config_home / data_home joined with the application identifier. Not created here.
Result<std::filesystem::path> config_folder(const EnvReader& env);
Result<std::filesystem::path> data_folder(const EnvReader& env);

// Where the single-instance lock and socket live: $XDG_RUNTIME_DIR joined with the application
// identifier, or, without a usable $XDG_RUNTIME_DIR, "<tmp>/<application id>-<uid>". Not created.
std::filesystem::path runtime_folder(const EnvReader& env, const std::filesystem::path& tmp = "/tmp");

// Creates `folder` (its parent must exist) or checks the existing one: it must be a real folder
// (not a link), owned by this user and closed to everybody else. A folder of ours that is open to
// others is closed (mode 0700); one that belongs to another user is refused.
Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace tre::desktop
