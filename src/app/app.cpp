#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/version.hpp"

namespace tre {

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

[[noreturn]] static void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_app(int argc, char** argv, const app::EmbeddedPage& page, const RunShell& run_shell) {
  ProgramArgs args = read_program_args(argc, argv);
  if (args.version) {
    std::printf("Trelon ACARS %s\n", program_version());
    end_process(0);
  }

  // Lives until the process ends; nothing destroys it.
  const auto* ctx = new app::AppContext(app::build_app_context(page));

  app::ShellHooks hooks;
  hooks.setup = [minimized = args.minimized](app::AppHandle& shell) -> Status {
    if (!minimized) shell.show_main_window();
    return {};
  };
  hooks.dispatch = [](app::AppHandle&, app::CommandMessage&) { return false; };

  Result<int> code = run_shell(*ctx, args.automation, std::move(hooks));
  if (!code) {
    std::fprintf(stderr, "Trelon ACARS: %s\n", code.error().message.c_str());
    end_process(1);
  }
  end_process(*code);
}

}  // namespace tre
