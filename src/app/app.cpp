#include "app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "desktop/folders.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/signals.hpp"
#include "desktop/single_instance.hpp"

namespace tre {

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string working_folder() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

}  // namespace

ProgramArgs read_program_args(int argc, const char* const* argv) {
  ProgramArgs out;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") out.version = true;
    if (a == "--minimized") out.minimized = true;
    if (a == "--automation") out.automation = true;
  }
  return out;
}

void run_app(int argc, char** argv, const app::EmbeddedPage& page, const RunShell& run_shell) {
  ProgramArgs args = read_program_args(argc, argv);
  if (args.version) {
    std::printf("Trelon ACARS %s\n", program_version());
    end_process(0);
  }

  auto* program = new Program;
  StartupOptions options;
  options.args.assign(argv, argv + argc);
  options.post_to_main = [main = desktop::MainThread()](std::function<void()> fn) { main.run(std::move(fn)); };

  // The single-instance guard comes first: a later launch hands its arguments to the running
  // program and ends here, before anything else is built.
  desktop::InstanceOptions instance;
  instance.folder = desktop::runtime_folder(options.env);
  auto claim = desktop::claim_single_instance(
      instance, {options.args, working_folder(), desktop::launch_activation_token(options.env)});
  if (!claim) {
    // The program still works; it just cannot tell later launches apart.
    std::fprintf(stderr, "trelon-acars: running without the single-instance guard: %s\n",
                 claim.error().message.c_str());
  } else if (!claim->guard) {
    if (!claim->delivered) {
      std::fprintf(stderr, "trelon-acars: the running instance did not answer.\n");
    }
    end_process(0);
  } else {
    program->instance = std::move(claim->guard);
  }

  program->ctx = new app::AppContext(app::build_app_context(page));
  program->runtime = new rt::Runtime();

  // Delivered by the main loop, so only once setup has given the program its shell: the loop
  // ends and the orderly shutdown below runs, exactly as after Quit.
  desktop::on_termination_signals([program] {
    if (program->deps.shell != nullptr) program->deps.shell->exit(0);
  });

  app::ShellHooks hooks;
  hooks.setup = [program, options = std::move(options)](app::AppHandle& shell) {
    return setup_app(*program, shell, options);
  };
  hooks.dispatch = [program](app::AppHandle&, app::CommandMessage& msg) {
    return program->bridge.dispatch(msg);
  };
  hooks.close_requested = [program](app::AppHandle&) {
    return !program->close_requested || program->close_requested();
  };

  Result<int> code = run_shell(*program->ctx, args.automation, std::move(hooks));
  if (!code) {
    std::fprintf(stderr, "Trelon ACARS: %s\n", code.error().message.c_str());
    end_process(1);
  }
  shutdown_app(*program);
  end_process(*code);
}

}  // namespace tre
