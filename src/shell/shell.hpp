#pragma once
// The desktop shell on GTK3 and WebKitGTK: the main window with the embedded page, the page's
// command channel with its permission check, the event relay and the exit path. This header stays
// free of GTK and WebKit; everything of theirs lives in the shell's own translation units.

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "core/result.hpp"

namespace tre::shell {

struct ShellOptions {
  // Lets a WebDriver (WebKitWebDriver) drive the main window: WebKit automation is allowed and the
  // window's web view is the one handed to the automation session. For tests only.
  bool automation = false;
};

// Initialises GTK (failing when there is no display), creates the main window from the
// configuration, runs setup and then the event loop until exit is asked. Returns the exit code. Runs
// on the main thread, once per process.
Result<int> run(const app::AppContext& ctx, const ShellOptions& options, app::ShellHooks hooks);

}  // namespace tre::shell
