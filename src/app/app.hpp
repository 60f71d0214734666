#pragma once
// The program: reads its arguments, builds the build-time configuration, hands the main thread to the
// desktop shell and ends the process with the exit code asked for.

#include <functional>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "core/result.hpp"

namespace tre {

// The command-line switches the program reads. Each must match exactly (same characters and case).
struct ProgramArgs {
  bool version = false;     // "--version": print the version and end
  bool minimized = false;   // "--minimized": start with the window hidden
  bool automation = false;  // "--automation": let a WebDriver drive the window (tests)
};
ProgramArgs read_program_args(int argc, const char* const* argv);

// Runs the shell's event loop with the application's hooks; answers the exit code.
using RunShell =
    std::function<Result<int>(const app::AppContext&, bool automation, app::ShellHooks)>;

// Runs the program and never returns: the process ends with the exit code, without running
// destructors under the background threads that may still be working.
[[noreturn]] void run_app(int argc, char** argv, const app::EmbeddedPage& page,
                          const RunShell& run_shell);

}  // namespace tre
