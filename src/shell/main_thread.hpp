#pragma once
// Handing work to the thread that runs the GTK main loop. GTK and WebKit may only be called there;
// workers (command tasks, the hub, the uploader) reach the window and the page through this.

#include <thread>
#include <utility>

#include <glib.h>

namespace tre::shell {

class MainThread {
 public:
  // Constructed on the thread that runs (or will run) the GTK main loop.
  MainThread() : id_(std::this_thread::get_id()) {}

  bool is_current() const { return std::this_thread::get_id() == id_; }

  // Runs `fn` on the main thread: at once when called there, otherwise queued to the default main
  // context, whose loop runs the queued calls in the order they were queued. A call from another
  // thread is never run on that thread, not even while the loop is not running yet (during setup)
  // or any more (on the way out): GLib's own "invoke" would run it on the caller whenever the main
  // context has no owner at that moment.
  template <class Fn>
  void run(Fn fn) const {
    if (is_current()) {
      fn();
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Fn*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  }

 private:
  std::thread::id id_;
};

}  // namespace tre::shell
