// The real program under a headless GNOME compositor (mutter, Wayland), driven through
// WebKitWebDriver: launched again from another window that has the focus, with the activation token
// the compositor gave that window, the running program's window takes the focus. mutter refuses
// the focus to a window that only asks for it, so the focus moves only if the token reaches the
// window through the hand-over.
//
// Environment: TRELON_PROGRAM. Run through tests/shell/run-wayland-tests.sh, which provides the
// compositor and the D-Bus session.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "../../desktop/process_util.hpp"
#include "tray_host.hpp"
#include "webdriver.hpp"

namespace tre::test {
namespace {

using namespace std::chrono_literals;
using desktop::testing::start_process;

std::string program() {
  const char* v = std::getenv("TRELON_PROGRAM");
  return v ? v : "";
}

// Runs this process's own windows while waiting for `pred`: polls every 10 ms, gives up after
// about 20 s; the caller asserts on the final state.
template <class Pred>
bool pump_until(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Key presses through the compositor's remote-desktop interface, as from the user's keyboard: a
// window may hand the focus on only on behalf of the user's latest input.
class Keyboard {
 public:
  Keyboard() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    GVariant* reply = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                           nullptr);
    if (reply == nullptr) return;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_ = path;
    g_variant_unref(reply);
    started_ = session_call("Start", nullptr);
  }
  ~Keyboard() {
    if (started_) session_call("Stop", nullptr);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  bool ready() const { return started_; }

  // Presses and releases one key (A).
  bool press_key() {
    constexpr guint32 kKeyA = 30;
    return session_call("NotifyKeyboardKeycode", g_variant_new("(ub)", kKeyA, TRUE)) &&
           session_call("NotifyKeyboardKeycode", g_variant_new("(ub)", kKeyA, FALSE));
  }

 private:
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), iface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  &error);
    if (error != nullptr) {
      ADD_FAILURE() << iface << "." << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
  bool session_call(const char* method, GVariant* args) {
    GVariant* reply = call(session_, "org.gnome.Mutter.RemoteDesktop.Session", method, args);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  bool started_ = false;
};

// A window of this process in front of the program, as the launcher the pilot starts the program
// from again. On a key press it asks the compositor for a launch's activation token, as a desktop
// launcher does (GDK asks with the serial of that key press).
class Launcher {
 public:
  Launcher() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Launcher");
    gtk_window_maximize(GTK_WINDOW(window_));
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
    gtk_widget_show(window_);
  }
  ~Launcher() { gtk_widget_destroy(window_); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool active() const { return gtk_window_is_active(GTK_WINDOW(window_)) == TRUE; }
  const std::string& token() const { return token_; }

 private:
  static gboolean on_key(GtkWidget* widget, GdkEventKey*, gpointer self) {
    auto* launcher = static_cast<Launcher*>(self);
    if (!launcher->token_.empty()) return TRUE;
    GAppInfo* info = g_app_info_create_from_commandline(program().c_str(), "Trelon ACARS",
                                                        G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
    if (info != nullptr) {
      char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
      if (id != nullptr) launcher->token_ = id;
      g_free(id);
      g_object_unref(info);
    }
    g_object_unref(context);
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  std::string token_;
};

// Ends (bounded) with this process's windows kept running; the exit code, -1 when it did not end.
int wait_pumping(pid_t pid) {
  int status = 0;
  const bool ended = pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* kPageReady = R"JS(
  const done = arguments[arguments.length - 1];
  const check = () => document.readyState === 'complete' ? done(true) : setTimeout(check, 20);
  check();)JS";

struct Case {
  const char* name;
  // The launch variable the launcher sets: GLib sets DESKTOP_STARTUP_ID (and, from 2.76,
  // XDG_ACTIVATION_TOKEN too, which other Wayland launchers set alone).
  const char* variable;
  // Started at login ("--minimized") with a tray host showing the icon: the window has never been
  // shown before the later launch. (This compositor also focuses a window that shows for the first
  // time without a token; the case holds the hidden window's way up, with the token set before it
  // shows.)
  bool minimized;
};

class WaylandFocus : public ::testing::TestWithParam<Case> {};

TEST_P(WaylandFocus, ALaterLaunchWithTheLaunchersTokenTakesTheFocus) {
  const Case& c = GetParam();
  ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) << "not a Wayland session";
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  // The seat has a keyboard (and windows can have its focus) from the first key on.
  ASSERT_TRUE(keyboard.press_key());

  // A runtime folder of this case's own (the compositor's socket is named by its full path): the
  // program of an earlier case, still ending, holds its instance lock in the folder it had.
  const std::string runtime = std::string(std::getenv("HOME")) + "/run-" + c.name;
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  std::unique_ptr<TrayHost> tray;
  std::vector<std::string> args = {"--automation"};
  if (c.minimized) {
    tray = std::make_unique<TrayHost>();
    ASSERT_TRUE(tray->started());
    args.push_back("--minimized");
  }
  WebDriver driver;
  ASSERT_EQ(driver.start_session(program(), args), "");
  driver.execute_async(kPageReady);
  auto program_focused = [&] { return driver.execute("return document.hasFocus()") == true; };
  if (c.minimized) {
    ASSERT_FALSE(tray->wait_for_icon().empty());
  } else {
    ASSERT_TRUE(pump_until(program_focused)) << "the program's window never had the focus";
  }

  // Another window comes to the front and takes the focus (from the program, when it shows).
  Launcher launcher;
  ASSERT_TRUE(pump_until([&] { return launcher.active(); }));
  ASSERT_TRUE(pump_until([&] { return !program_focused(); }));

  // The pilot starts the program again from there.
  ASSERT_TRUE(keyboard.press_key());
  ASSERT_TRUE(pump_until([&] { return !launcher.token().empty(); })) << "the compositor gave no token";
  const pid_t later = start_process({program()}, {{c.variable, launcher.token()}},
                                    {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"});
  ASSERT_GT(later, 0);
  EXPECT_EQ(wait_pumping(later), 0);

  EXPECT_TRUE(pump_until(program_focused)) << "the running program's window did not take the focus";
  // The launcher hears of its lost focus through its own event loop, so pump it too.
  EXPECT_TRUE(pump_until([&] { return !launcher.active(); })) << "the launcher kept the focus";
}

INSTANTIATE_TEST_SUITE_P(Launches, WaylandFocus,
                         ::testing::Values(Case{"GLib", "DESKTOP_STARTUP_ID", false},
                                           Case{"XdgActivation", "XDG_ACTIVATION_TOKEN", false},
                                           Case{"MinimizedAtLogin", "DESKTOP_STARTUP_ID", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tre::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
