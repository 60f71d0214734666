#pragma once
// Handing work to the main thread: the one that runs the default GLib main loop (the GTK loop).
// GTK, WebKit and the tray may only be touched there; workers (command tasks, the single-instance
// listener, whoever publishes a new tray text) reach them through this, never waiting for it.

#include <functional>
#include <thread>

namespace tre::desktop {

class MainThread {
 public:
  // Constructed on the thread that runs (or will run) the main loop.
  MainThread() : id_(std::this_thread::get_id()) {}

  bool is_current() const { return std::this_thread::get_id() == id_; }

  // Runs `fn` on the main thread: at once when called there, otherwise queued to the default main
  // context, whose loop runs the queued calls in the order they were queued. A call from another
  // thread is never run on that thread, not even while the loop is not running yet (during setup)
  // or any more (on the way out): GLib's own "invoke" would run it on the caller whenever the main
  // context has no owner at that moment.
  void run(std::function<void()> fn) const;

 private:
  std::thread::id id_;
};

}  // namespace tre::desktop
