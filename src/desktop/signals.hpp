#pragma once
// SIGTERM (a desktop session logging out, a service manager) and SIGINT (Ctrl-C in a terminal) as
// requests to quit: handled on the main loop like the tray's Quit, so the program shuts down in
// order and ends with 0 instead of being cut off by the default action.

#include <functional>

namespace tre::desktop {

// From now on both signals run `on_signal` on the main thread, from the default GLib main loop
// (once it runs). Call on the main thread, once per process.
void on_termination_signals(std::function<void()> on_signal);

}  // namespace tre::desktop
