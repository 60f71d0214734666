#include "desktop/signals.hpp"

#include <signal.h>

#include <glib-unix.h>

namespace tre::desktop {

void on_termination_signals(std::function<void()> on_signal) {
  // Both sources share the callback and live as long as the process.
  auto* callback = new std::function<void()>(std::move(on_signal));
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        callback);
  }
}

}  // namespace tre::desktop
