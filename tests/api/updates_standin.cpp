// A tiny stand-in for the installed program, for the install tests. It lives at <root>/bin/ and
// reads its version from <root>/VERSION. Every run appends "<version> <arguments>" to the file
// named by STANDIN_LOG. The "old" version can install:
//   --install <archive>                     install that archive and restart into it
//   --update <base url> <CA file> <key>     one update pass against the airline, then apply it
// and logs "failed: <text>" when that does not end in the new version.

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

int update(const std::vector<std::string>& args) {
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
  app->install = api::program_installer(args, [] { log("restarting"); });
  auto updates = std::make_shared<api::Updates>();
  api::UpdateStatus status = rt::block_on(runtime, api::check_and_download_update(app, updates, args[2]));
  if (status.state != api::UpdateStatus::State::Ready) return 4;
  auto applied = api::apply_pending_update(*updates, *app);
  log("failed: " + (applied ? std::string("returned") : applied.error().message));
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto exe = tre::api::running_executable();
  if (!exe) return 2;
  std::string version = read((exe->parent_path().parent_path() / "VERSION").string());
  while (!version.empty() && version.back() == '\n') version.pop_back();
  std::string line = version;
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  log(line);
  if (version != "old" || args.size() < 2) return 0;

  if (args[1] == "--install" && args.size() >= 3) {
    tre::api::InstallTarget target{*exe, args, [] { log("restarting"); }, nullptr};
    auto installed = tre::api::install_update(read(args[2]), target);
    log("failed: " + (installed ? std::string("returned") : installed.error().message));
    return 3;
  }
  if (args[1] == "--update" && args.size() >= 5) return update(args);
  return 0;
}
