// A tiny stand-in for the installed program, for the install tests. It lives in a program folder
// (<prefix>/lib/trelon-acars/trelon-acars) and takes its version from the folder's manifest. Like
// the program, it first finishes or undoes an interrupted update and clears what earlier updates
// left. Every run appends "<version> <arguments>" to the file named by STANDIN_LOG. It can install:
//   --install <archive> <version>           install that archive and restart into it
//   --update <base url> <CA file> <key>     one update pass against the airline, then apply it
// and logs "failed: <text>" when that does not end in the new version. STANDIN_NO_EXCHANGE takes
// the way of file systems without RENAME_EXCHANGE; STANDIN_KILL_AT=<n> dies at the n-th step of
// the swap as a kill would; STANDIN_PACKAGE_LISTS names dpkg's lists.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/updates.hpp"
#include "api/updates_install.hpp"
#include "core/json.hpp"

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void log(const std::string& line) {
  const char* path = std::getenv("STANDIN_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

tre::api::InstallTarget target_for(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                   std::string version, std::string release) {
  tre::api::InstallTarget target;
  target.executable = exe;
  target.version = std::move(version);
  target.release = std::move(release);
  target.args = args;
  target.before_restart = [] { log("restarting"); };
  if (const char* lists = std::getenv("STANDIN_PACKAGE_LISTS")) target.package_lists = lists;
  target.exchange = std::getenv("STANDIN_NO_EXCHANGE") == nullptr;
  if (const char* at = std::getenv("STANDIN_KILL_AT")) {
    target.step = [left = std::atoi(at)](std::string_view) mutable {
      if (--left == 0) ::_exit(9);
    };
  }
  return target;
}

int update(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  using namespace tre;
  rt::Runtime runtime(1, 1);
  auto app = std::make_shared<api::UpdateApp>();
  app->runtime = &runtime;
  app->timers = &rt::real_timers();
  app->emit = [](std::string_view name, const json::Json& payload) {
    log(std::string(name) + " " + json::write_compact(payload));
  };
  app->updater = api::default_updater_config();
  app->updater.current_version = "0.3.13";
  app->updater.extra_ca_file = args[3];
  app->updater.public_key = args[4];
  app->install = [&](std::string_view archive, const api::Release& release) {
    return api::install_update(archive, target_for(exe, args, release.version, api::release_record(release)));
  };
  auto updates = std::make_shared<api::Updates>();
  api::UpdateStatus status = rt::block_on(runtime, api::check_and_download_update(app, updates, args[2]));
  if (status.state != api::UpdateStatus::State::Ready) {
    log("not ready");
    return 4;
  }
  auto applied = api::apply_pending_update(*updates, *app);
  log("failed: " + (applied ? std::string("returned") : applied.error().message));
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto exe = tre::api::running_executable();
  if (!exe) return 2;
  tre::api::recover_interrupted_update(*exe);
  tre::api::remove_update_leftovers(*exe);
  auto manifest = tre::api::read_manifest(read((exe->parent_path() / tre::api::manifest_name()).string()));
  const std::string version = manifest ? manifest->version : "unmarked";
  std::string line = version;
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  log(line);
  // The new version, restarted with the same arguments, installs nothing.
  if (args.size() >= 4 && args[1] == "--install" && version != args[3]) {
    auto installed = tre::api::install_update(read(args[2]), target_for(*exe, args, args[3], "install " + args[3] + "\n"));
    log("failed: " + (installed ? std::string("returned") : installed.error().message));
    return 3;
  }
  if (args.size() >= 5 && args[1] == "--update" && version == "0.3.13") return update(*exe, args);
  return 0;
}
