#pragma once
// The program's two XDG desktop entries, both named "<application id>.desktop": the launcher in the
// applications menu, which is also the handler of trelon-acars links (in the data home's
// "applications" folder), and the launch-at-login entry (in the configuration home's "autostart"
// folder). Both show the application icon from the icon theme (desktop/icons.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tre::desktop {

// The running program's own path, for the entries' command lines.
Result<std::filesystem::path> current_executable();

// One argument of an entry's Exec line: quoted when it holds a reserved character (with the
// characters the quoting reserves escaped), '%' doubled. Control characters cannot be written and give an error.
Result<std::string> exec_argument(std::string_view arg);

// The entry texts (exact, so that an unchanged entry is recognised and left alone). `scheme`: the
// URL scheme the program opens; `args`: the arguments the login start passes.
Result<std::string> url_handler_entry(const std::filesystem::path& executable, std::string_view scheme);
Result<std::string> autostart_entry(const std::filesystem::path& executable,
                                    const std::vector<std::string>& args);

std::filesystem::path url_handler_entry_path(const std::filesystem::path& data_home);
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

// Writes the link-handler entry unless the same text is already there; returns whether it wrote.
// After a write, `set_default` asks xdg-mime (when installed) to make the entry the default handler
// of x-scheme-handler/<scheme>, without waiting for it and ignoring its outcome.
Result<bool> install_url_handler(const std::filesystem::path& data_home,
                                 const std::filesystem::path& executable, std::string_view scheme,
                                 bool set_default);

// Launch at login: on writes the autostart entry (its command line carries `args`), off removes
// it. Either is a no-op when the entry is already as asked.
Status set_launch_at_login(bool enabled, const std::filesystem::path& config_home,
                           const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace tre::desktop
