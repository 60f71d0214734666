/*
 * Builds the text of the program's two desktop entries and installs or removes them. The running
 * program's path is found through /proc, and each Exec argument is escaped for the entry format.
 * The finished text is written only when it differs from what the file already holds. After a
 * write, the link-handler entry may be registered as the scheme's default through xdg-mime, and
 * the launch-at-login entry is turned off by deleting it.
 */
#include "desktop/desktop_entries.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "core/version.hpp"
#include "core/fs.hpp"

namespace tre::desktop {
namespace fs = std::filesystem;

Result<fs::path> current_executable() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink writes no terminating null and cuts a long result short without saying so, so a
    // result that fills the whole buffer may be incomplete; the buffer then doubles (4096, 8192,
    // ...) and the link is read again.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail("Could not find the program's own path.");
    if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is never plain, so it becomes a pair of quotes rather than vanishing from
  // the command line.
  const bool plain = !arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos;
  if (plain) {
    std::string out;
    for (char c : arg) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return fail("The program's path holds a character that a desktop entry cannot carry.");
      }
      out += c;
      if (c == '%') out += '%';
    }
    return out;
  }
  // Inside double quotes the Exec rules escape '"', '`', '$' and '\' with a backslash; the entry
  // file's own string rules then double every backslash. '%' starts a field code, so it is doubled.
  std::string out = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("The program's path holds a character that a desktop entry cannot carry.");
    }
    // Example: the path /opt/a"b is written as "/opt/a\\"b", and a single backslash becomes four,
    // each pair of which the entry's string rules read back as one.
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> url_handler_entry(const fs::path& executable, std::string_view scheme) {
  auto exe = exec_argument(executable.string());
  if (!exe) return exe.error();
  // Shown in the applications menu. StartupWMClass and the file's name both match the window's
  // class and application id (the identifier), so the desktop puts the window under this entry.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Trelon ACARS\n"
      "Comment=Pilot client of Trelon Vorurura\n"
      "Exec={0} %u\n"
      "Icon={1}\n"
      "Terminal=false\n"
      "Categories=Game;Simulation;\n"
      "StartupNotify=true\n"
      "StartupWMClass={1}\n"
      "MimeType=x-scheme-handler/{2};\n",
      *exe, application_id(), scheme);
}

Result<std::string> autostart_entry(const fs::path& executable, const std::vector<std::string>& args) {
  auto exe = exec_argument(executable.string());
  if (!exe) return exe.error();
  std::string command = *exe;
  // Each argument is escaped on its own and joined with a space, so an argument holding spaces
  // stays one argument; the first one that cannot be written fails the whole entry.
  for (const auto& arg : args) {
    auto quoted = exec_argument(arg);
    if (!quoted) return quoted.error();
    command += " " + *quoted;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Trelon ACARS\n"
      "Comment=Pilot client of Trelon Vorurura\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      command, application_id());
}

fs::path url_handler_entry_path(const fs::path& data_home) {
  return data_home / "applications" / fmt::format("{}.desktop", application_id());
}

fs::path autostart_entry_path(const fs::path& config_home) {
  return config_home / "autostart" / fmt::format("{}.desktop", application_id());
}

namespace {

// Writes `text` to `file` unless it already holds exactly that; returns whether it wrote.
Result<bool> write_if_changed(const fs::path& file, const std::string& text) {
  // Comparing with the current contents first leaves an identical entry untouched, and the false
  // result lets callers skip follow-up work; a file that cannot be read counts as different.
  if (auto existing = tre::fs::read_file(file); existing && *existing == text) return false;
  if (auto folder = tre::fs::create_folders(file.parent_path()); !folder) return folder.error();
  // A temporary name of this process's own, removed again when a step fails.
  const fs::path temp = file.parent_path() / fmt::format(".{}.tmp-{}", file.filename().string(), getpid());
  if (auto written = tre::fs::write_file_atomic(file, text, temp); !written) {
    unlink(temp.c_str());
    return written.error();
  }
  return true;
}

void ask_xdg_mime_default(const std::string& entry_name, std::string_view scheme) {
  // g_find_program_in_path returns a newly allocated path, or null when the program is absent; the
  // path is freed with g_free at the end.
  gchar* program = g_find_program_in_path("xdg-mime");
  if (program == nullptr) return;
  const std::string mime = fmt::format("x-scheme-handler/{}", scheme);
  // An argument vector, never a shell line.
  gchar* argv[] = {program, const_cast<gchar*>("default"), const_cast<gchar*>(entry_name.c_str()),
                   const_cast<gchar*>(mime.c_str()), nullptr};
  GError* error = nullptr;
  // The child is started without waiting and with its output discarded; a failure to start is
  // dropped after the GError is freed.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    g_clear_error(&error);
  }
  g_free(program);
}

}  // namespace

Result<bool> install_url_handler(const fs::path& data_home, const fs::path& executable,
                                 std::string_view scheme, bool set_default) {
  auto text = url_handler_entry(executable, scheme);
  if (!text) return text.error();
  const fs::path file = url_handler_entry_path(data_home);
  auto wrote = write_if_changed(file, *text);
  if (!wrote) return wrote.error();
  // Only a fresh write asks for the default, so an unchanged entry does not start xdg-mime again
  // on every call.
  if (*wrote && set_default) ask_xdg_mime_default(file.filename().string(), scheme);
  return *wrote;
}

Status set_launch_at_login(bool enabled, const fs::path& config_home, const fs::path& executable,
                           const std::vector<std::string>& args) {
  const fs::path file = autostart_entry_path(config_home);
  if (!enabled) {
    // A missing entry (ENOENT) already means off, so turning it off twice succeeds.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("Could not turn off launch at login: {}.", std::strerror(errno)));
    }
    return {};
  }
  auto text = autostart_entry(executable, args);
  if (!text) return text.error();
  auto wrote = write_if_changed(file, *text);
  if (!wrote) return fail(fmt::format("Could not turn on launch at login. {}", wrote.error().message));
  return {};
}

}  // namespace tre::desktop
