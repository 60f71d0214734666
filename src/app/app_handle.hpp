#pragma once
// What the application asks of the desktop shell: the window, the page's events, the URL opener and
// exit. The shell implements it; tests give a fake. Every member is safe to call from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_message.hpp"
#include "core/result.hpp"

namespace tre::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event `name` with its JSON payload to the page. Never blocks and never fails: events
  // from one thread reach the page in the order they were emitted, on the shell's main thread; an
  // event the page cannot take is dropped.
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  // Sends several events, in order, in one delivery where the shell can: the page handles them in
  // one go (one script run, one layout). The same guarantees as `emit`.
  virtual void emit_batch(std::vector<std::pair<std::string, std::string>> events) {
    for (auto& [name, payload] : events) emit(name, std::move(payload));
  }

  // Brings the main window back: leaves the minimised state, shows it and gives it the focus. Each
  // step's failure is ignored. Without a main window nothing happens.
  virtual void show_main_window() = 0;

  // The same for a later launch that carried the desktop's activation token (XDG_ACTIVATION_TOKEN on
  // Wayland, DESKTOP_STARTUP_ID on X11; empty when it had none): with it the window may take the
  // focus from that launch and the launcher's busy feedback ends.
  // No default: a wrapper that forgot to pass the token on would silently cost the focus.
  virtual void activate_main_window(const std::string& activation_token) = 0;

  // Opens `url` in the user's default browser (never through a shell). Fails when no browser took
  // it; the caller chooses the sentence for the pilot.
  virtual Status open_url(const std::string& url) = 0;

  // Leaves the event loop; the process then ends with `code` without waiting for background work.
  virtual void exit(int code) = 0;
};

// What the application gives the shell.
struct ShellHooks {
  // Called once on the main thread when the event loop is ready, with the main window created and
  // hidden. A failure ends the program.
  std::function<Status(AppHandle&)> setup;
  // Called on the main thread for every page command that passed the permission check. Returns false
  // when it does not know the name, leaving the message unanswered; the shell then answers
  // "Command {} not found".
  std::function<bool(AppHandle&, CommandMessage&)> dispatch;
  // Called on the main thread when the main window is asked to close. True: the window hides and
  // the program keeps running; false: the hook has dealt with the request and the window is left as
  // it is. Without a hook the window hides.
  std::function<bool(AppHandle&)> close_requested;
};

}  // namespace tre::app
