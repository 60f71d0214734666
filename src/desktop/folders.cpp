/*
 * Works out the per-user folders the program uses, reading environment variables through a
 * replaceable reader. The configuration and data homes follow the XDG variables and fall back to
 * folders under the home, and each program folder is the application id beneath them. The runtime
 * folder prefers XDG_RUNTIME_DIR over a per-user name in a temporary folder. A folder meant to
 * stay private is created if needed, then checked for type, owner and mode.
 */
#include "desktop/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/version.hpp"

namespace tre::desktop {
namespace fs = std::filesystem;

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

std::optional<fs::path> absolute_value(const EnvReader& env, const char* name) {
  auto value = env(name);
  // Unset, empty or relative values count as absent, so a relative $HOME or XDG variable falls
  // through to the fallback.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

Result<fs::path> home(const EnvReader& env) {
  if (auto h = absolute_value(env, "HOME")) return *h;
  // No usable $HOME: the password database still knows the home folder.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fail("Could not find your home folder.");
}

Result<fs::path> base(const EnvReader& env, const char* variable, const char* fallback) {
  if (auto v = absolute_value(env, variable)) return *v;
  auto h = home(env);
  if (!h) return h.error();
  // Example: with XDG_DATA_HOME unset and HOME=/home/p, data_home gives /home/p/.local/share.
  return *h / fallback;
}

}  // namespace

Result<fs::path> config_home(const EnvReader& env) { return base(env, "XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home(const EnvReader& env) { return base(env, "XDG_DATA_HOME", ".local/share"); }

Result<fs::path> config_folder(const EnvReader& env) {
  auto b = config_home(env);
  if (!b) return b.error();
  return *b / application_id();
}

Result<fs::path> data_folder(const EnvReader& env) {
  auto b = data_home(env);
  if (!b) return b.error();
  return *b / application_id();
}

fs::path runtime_folder(const EnvReader& env, const fs::path& tmp) {
  if (auto r = absolute_value(env, "XDG_RUNTIME_DIR")) return *r / application_id();
  // Example: without XDG_RUNTIME_DIR, user 1000 with tmp /tmp gives /tmp/<application id>-1000.
  return tmp / fmt::format("{}-{}", application_id(), getuid());
}

Status ensure_private_folder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Could not create the folder {}: {}.", folder.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the name fails the folder check instead of
  // standing in for the folder it points to.
  if (lstat(folder.c_str(), &st) != 0) {
    return fail(fmt::format("Could not read the folder {}: {}.", folder.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder.", folder.string()));
  if (st.st_uid != geteuid()) {
    return fail(fmt::format("The folder {} belongs to another user.", folder.string()));
  }
  // Any group or other permission bits are cleared by setting the mode back to 0700.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return fail(fmt::format("Could not close the folder {} to other users.", folder.string()));
  }
  return {};
}

}  // namespace tre::desktop
