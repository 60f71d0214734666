#include "desktop/main_thread.hpp"

#include <utility>

#include <glib.h>

namespace tre::desktop {

void MainThread::run(std::function<void()> fn) const {
  if (is_current()) {
    fn();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tre::desktop
