// The shell with the test page and a few probe commands, for the display tests: events emitted from
// worker threads, showing the window from a worker thread, and exit under a still-running worker.
//
//   trelon-shell-probe [--automation] [--exit-from-worker CODE]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_context.hpp"
#include "shell/shell.hpp"

namespace {

using tre::app::AppHandle;
using tre::app::CommandMessage;

// probe_emit {threads, count}: each of `threads` worker threads emits `count` "sim" events
// {"t":thread,"n":i}.
void probe_emit(AppHandle& shell, CommandMessage& msg) {
  int threads = msg.args.value("threads", 1);
  int count = msg.args.value("count", 1);
  for (int t = 0; t < threads; ++t) {
    std::thread([&shell, t, count] {
      for (int n = 0; n < count; ++n) {
        shell.emit("sim", "{\"t\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + "}");
      }
    }).detach();
  }
  msg.reply.ok("null");
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  int exit_code = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") automation = true;
    if (a == "--exit-from-worker" && i + 1 < argc) exit_code = std::atoi(argv[++i]);
  }

  auto* ctx = new tre::app::AppContext(tre::app::build_app_context(tre::pages::embedded_page()));
  for (const char* name : {"probe_emit", "probe_show"}) ctx->granted_commands.push_back(name);

  tre::app::ShellHooks hooks;
  hooks.setup = [exit_code](AppHandle& shell) -> tre::Status {
    shell.show_main_window();
    if (exit_code >= 0) {
      // A worker that never stops, and exit asked from another thread while it runs.
      std::thread([&shell] {
        for (long n = 0;; ++n) shell.emit("sim", std::to_string(n));
      }).detach();
      std::thread([&shell, exit_code] { shell.exit(exit_code); }).detach();
    }
    return {};
  };
  hooks.dispatch = [](AppHandle& shell, CommandMessage& msg) {
    if (msg.name == "probe_emit") {
      probe_emit(shell, msg);
      return true;
    }
    if (msg.name == "probe_show") {
      std::thread([&shell] { shell.show_main_window(); }).detach();
      msg.reply.ok("null");
      return true;
    }
    return false;
  };

  tre::Result<int> code = tre::shell::run(*ctx, {automation}, std::move(hooks));
  std::fflush(nullptr);
  if (!code) {
    std::fprintf(stderr, "probe: %s\n", code.error().message.c_str());
    std::_Exit(1);
  }
  std::_Exit(*code);
}
