// The real program started under Xvfb and a private D-Bus session, each launch with its own empty
// per-user folders: what start-up creates, the window decision, the tray's Quit, closing the window
// with and without a tray host, later launches handing over to the running one, and a store that
// cannot be opened.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "../shell/display/eventually.hpp"
#include "../shell/display/tray_host.hpp"
#include "../shell/display/x11_window.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "process_util.hpp"
#include "temp_dir.hpp"

namespace tre::desktop {
namespace {
namespace fs = std::filesystem;
using test::eventually;
using test::MapState;
using test::window_state;

const std::string kTitle = "Trelon ACARS";

GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// A method call; null (with the reason on the error output) when it fails.
GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
               GVariant* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus(), service.c_str(), path, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "%s.%s on %s: %s\n", iface, method, service.c_str(), error->message);
    g_error_free(error);
  }
  return reply;
}

// The tray icon's bus name for the program with process id `pid`.
std::string tray_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

bool has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has == TRUE;
}

// Clicks the tray menu's item labelled `label`, as a tray host does. False when there is none.
bool click_menu_item(const std::string& service, const std::string& label) {
  GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return false;
  std::optional<int> id;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint item = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) id = item;
    g_variant_unref(props);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  if (!id) return false;
  GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
  if (r != nullptr) g_variant_unref(r);
  return r != nullptr;
}

// Whether the process has ended; it stays there to be waited for.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// One pilot's empty per-user folders, and launches of the program with them.
class Pilot {
 public:
  Pilot() {
    fs::create_directories(config());
    fs::create_directories(data());
    fs::create_directories(runtime());
    chmod(runtime().c_str(), 0700);
  }
  ~Pilot() {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      testing::wait_exit(pid);
    }
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path app_config() const { return config() / application_id(); }
  fs::path app_data() const { return data() / application_id(); }

  // Starts the program; it keeps running until the test waits for it.
  pid_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TRE_PROGRAM);
    const pid_t pid = testing::start_process(args, {{"HOME", dir_.path().string()},
                                                    {"XDG_CONFIG_HOME", config().string()},
                                                    {"XDG_DATA_HOME", data().string()},
                                                    {"XDG_RUNTIME_DIR", runtime().string()}});
    running_.push_back(pid);
    return pid;
  }
  // Starts the program and waits for it to end; its exit code.
  int run(std::vector<std::string> args = {}) { return wait(start(std::move(args))); }
  int wait(pid_t pid) {
    std::erase(running_, pid);
    return testing::wait_exit(pid);
  }

 private:
  testing::TempDir dir_;
  std::vector<pid_t> running_;
};

TEST(Program, EmptyFoldersGiveDefaultsANewStoreTheWindowAndTheTray) {
  Pilot pilot;
  const pid_t pid = pilot.start();
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
  ASSERT_TRUE(eventually([&] { return has_owner(tray_name(pid)); }));
  EXPECT_TRUE(fs::exists(pilot.app_data() / "acars.db"));
  // The defaults are used, not written back.
  EXPECT_FALSE(fs::exists(pilot.app_config() / "settings.json"));
  auto entry = tre::fs::read_file(pilot.data() / "applications" / (std::string(application_id()) + ".desktop"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/trelon-acars;"), std::string::npos);

  // Quit from the tray without a flight: the program ends with 0.
  ASSERT_TRUE(click_menu_item(tray_name(pid), "Quit"));
  EXPECT_EQ(pilot.wait(pid), 0);
  EXPECT_NE(window_state(kTitle), MapState::Viewable);
}

TEST(Program, MinimizedStaysHiddenUntilALaterLaunchBringsItUp) {
  test::TrayHost host;  // shows the icon, so closing the window only hides it
  ASSERT_TRUE(host.started());
  Pilot pilot;
  const pid_t pid = pilot.start({"--minimized"});
  // The tray's name is taken by the main loop, so once it is there start-up has finished.
  ASSERT_TRUE(eventually([&] { return has_owner(tray_name(pid)); }));
  EXPECT_NE(window_state(kTitle), MapState::Viewable);
  ASSERT_EQ(host.wait_for_icon(tray_name(pid)), tray_name(pid));

  // A later launch from login ("--minimized" again) and one with two arguments: each hands over,
  // ends with 0, builds no tray of its own, and brings the window up.
  EXPECT_EQ(pilot.run({"--minimized", "trelon-acars://auth/callback?code=x&state=y"}), 0);
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));

  // Hidden again (closing hides), then a launch with the sign-in link shows it once more.
  ASSERT_TRUE(test::request_close(kTitle));
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) != MapState::Viewable; }));
  EXPECT_EQ(pilot.run({"trelon-acars://auth/callback?code=x&state=y"}), 0);
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));

  ASSERT_TRUE(click_menu_item(tray_name(pid), "Quit"));
  EXPECT_EQ(pilot.wait(pid), 0);
}

TEST(Program, WithoutATrayHostClosingTheWindowQuits) {
  // No tray host shows the icon: a hidden window could not be brought back from the tray, nor the
  // program quit, so the close button quits (no flight: exit code 0).
  Pilot pilot;
  const pid_t pid = pilot.start();
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
  ASSERT_TRUE(eventually([&] { return has_owner(tray_name(pid)); }));
  ASSERT_TRUE(test::request_close(kTitle));
  ASSERT_TRUE(eventually([&] { return ended(pid); })) << "closing the window left the program running";
  EXPECT_EQ(pilot.wait(pid), 0);
  EXPECT_NE(window_state(kTitle), MapState::Viewable);
}

TEST(Program, AFirstLaunchWithTheSignInLinkShowsTheWindowEvenMinimized) {
  Pilot pilot;
  const pid_t pid = pilot.start({"--minimized", "trelon-acars://auth/callback?code=x&state=y"});
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
  ASSERT_TRUE(eventually([&] { return has_owner(tray_name(pid)); }));
  ASSERT_TRUE(click_menu_item(tray_name(pid), "Quit"));
  EXPECT_EQ(pilot.wait(pid), 0);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (out.size() < 65536 && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// What `xprop` reports of the main window (titled "Trelon ACARS", 1100 pixels wide; GTK's tiny
// group leader window carries the title too) for one property.
std::string window_property(const char* property) {
  const std::string tree = command_output("xwininfo -root -tree 2>/dev/null");
  std::string id;
  std::size_t at = 0;
  while ((at = tree.find("\"" + kTitle + "\"", at)) != std::string::npos) {
    const std::size_t start = tree.rfind('\n', at) + 1;
    const std::string line = tree.substr(start, tree.find('\n', at) - start);
    at += kTitle.size();
    if (line.find(" 1100x") == std::string::npos) continue;
    id = line.substr(line.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    break;
  }
  if (id.empty()) return {};
  return command_output("xprop -id " + id + " " + property + " 2>/dev/null | head -n 1");
}

TEST(Program, TheWindowCarriesTheIdentifierAsItsClassAndTheAppIcon) {
  Pilot pilot;
  const pid_t pid = pilot.start();
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
  const std::string id = application_id();
  // The class the launcher entry names in StartupWMClass, so the desktop groups the window there.
  EXPECT_EQ(window_property("WM_CLASS"), "WM_CLASS(STRING) = \"" + id + "\", \"" + id + "\"\n");
  EXPECT_NE(window_property("_NET_WM_ICON").find("_NET_WM_ICON(CARDINAL) = "), std::string::npos);
  EXPECT_TRUE(fs::exists(pilot.data() / "icons" / "hicolor" / "scalable" / "apps" / (id + ".svg")));
  kill(pid, SIGTERM);
  EXPECT_EQ(pilot.wait(pid), 0);
}

TEST(Program, MinimizedWithoutATrayHostShowsTheWindow) {
  // Stock GNOME has no tray host: a hidden window would leave nothing to bring the program back.
  Pilot pilot;
  const pid_t pid = pilot.start({"--minimized"});
  ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
  kill(pid, SIGTERM);
  EXPECT_EQ(pilot.wait(pid), 0);
}

TEST(Program, TerminationSignalsShutDownInOrderWithZero) {
  // A desktop logging out (SIGTERM) and Ctrl-C in a terminal (SIGINT) end the program as Quit does.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TrayHost host;
    ASSERT_TRUE(host.started());
    Pilot pilot;
    const pid_t pid = pilot.start();
    ASSERT_TRUE(eventually([&] { return window_state(kTitle) == MapState::Viewable; }));
    ASSERT_EQ(host.wait_for_icon(tray_name(pid)), tray_name(pid));
    kill(pid, sig);
    EXPECT_EQ(pilot.wait(pid), 0);
    EXPECT_FALSE(has_owner(tray_name(pid)));
  }
}

TEST(Program, AStoreThatCannotBeOpenedEndsStartUpWithoutAWindow) {
  Pilot pilot;
  // The store's folder is taken by a file.
  ASSERT_TRUE(tre::fs::write_file_atomic(pilot.app_data(), "not a folder"));
  const pid_t pid = pilot.start();
  EXPECT_NE(pilot.wait(pid), 0);
  EXPECT_NE(window_state(kTitle), MapState::Viewable);
  EXPECT_FALSE(has_owner(tray_name(pid)));
}

}  // namespace
}  // namespace tre::desktop
