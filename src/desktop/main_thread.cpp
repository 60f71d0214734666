#include "desktop/main_thread.hpp"

#include <glib.h>

namespace tre::desktop {

void post_to_main(std::function<void()> fn) {
  // Always through a source on the default context: g_main_context_invoke would run the closure on
  // the calling worker itself whenever the main loop does not hold the context at that moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace tre::desktop
