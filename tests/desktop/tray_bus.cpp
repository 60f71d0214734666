// The tray icon on a real session bus (a private one, started by the test's wrapper), seen by a
// fake tray host: a StatusNotifierWatcher on a connection of its own that records registrations,
// clicks the icon, reads its tooltip and icon, reads the dbusmenu layout and clicks menu items.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "../shell/display/tray_host.hpp"
#include "app/quit.hpp"
#include "app/tray_text.hpp"
#include "core/version.hpp"
#include "desktop/tray.hpp"

namespace tre::desktop {
namespace {

using tre::TrayFlight;
using tre::kTrayTitle;
using tre::tray_status_text;
using tre::tray_tooltip;

// Runs the main loop until `done` holds; bounded so that a fault fails instead of hanging.
bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(bound.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

// The tray host's side, on a bus connection of its own.
class FakeHost {
 public:
  FakeHost() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    node_ = g_dbus_node_info_new_for_xml(test::kStatusNotifierWatcherXml, nullptr);
  }
  ~FakeHost() {
    stop_watcher();
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool connected() const { return bus_ != nullptr; }

  // Starts the watcher and waits until it owns its name.
  bool start_watcher() {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeHost*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->registrations.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    owned_ = false;
    own_id_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeHost*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    return run_until([&] { return owned_; });
  }

  void stop_watcher() {
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    own_id_ = object_id_ = 0;
  }

  // A method call on the tray's connection, answered through the main loop; null on error.
  GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
                 GVariant* params, std::string* error_text = nullptr) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        bus_, service.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (error != nullptr) {
            p->error = error->message;
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    run_until([&] { return pending.done; });
    if (!pending.error.empty()) std::fprintf(stderr, "%s.%s: %s\n", iface, method, pending.error.c_str());
    if (error_text != nullptr) *error_text = pending.error;
    return pending.reply;
  }

  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::vector<std::string> registrations;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint own_id_ = 0;
  guint object_id_ = 0;
  bool owned_ = false;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
};

// The menu as the host reads it: the root's children in order. Empty until the menu is served.
std::vector<MenuEntry> read_menu(FakeHost& host, const std::string& service) {
  GVariant* reply = host.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return {};
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::string tooltip_title(FakeHost& host, const std::string& service) {
  GVariant* tip = host.property(service, "ToolTip");
  if (tip == nullptr) return "<none>";
  const gchar* title = nullptr;
  g_variant_get_child(tip, 2, "&s", &title);
  std::string out = title;
  g_variant_unref(tip);
  return out;
}

// The texts start-up gives the tray before any flight.
TrayText first_text() { return {tray_status_text(std::nullopt), std::string(kTrayTitle)}; }

// What the tray's callbacks did, with the menu wired to the real Quit decision (no flight).
struct Recorder {
  std::vector<std::string> log;
  TrayCallbacks callbacks() {
    return TrayCallbacks{
        [this] { log.push_back("show"); },
        [this](std::string_view id) {
          on_tray_menu_item(id, TrayActions{
                                    [] { return false; },
                                    [this] { log.push_back("show"); },
                                    [this](std::string_view e) { log.push_back("emit " + std::string(e)); },
                                    [this](int code) { log.push_back("exit " + std::to_string(code)); },
                                });
        },
    };
  }
};

TEST(TrayOverBus, HostRegistersClicksReadsTheTooltipAndUsesTheMenu) {
  FakeHost host;
  ASSERT_TRUE(host.connected());
  ASSERT_TRUE(host.start_watcher());
  Recorder rec;
  auto tray = Tray::create(rec.callbacks(), first_text());
  ASSERT_TRUE(tray) << tray.error().message;
  Tray& t = **tray;

  ASSERT_TRUE(run_until([&] { return !host.registrations.empty() && t.registered(); }));
  ASSERT_EQ(host.registrations, std::vector<std::string>{t.bus_name()});
  const std::string service = t.bus_name();
  // The menu is served by the time the host learns of the icon: no waiting for it.
  EXPECT_EQ(read_menu(host, service).size(), 4u);

  // A left click brings the window up.
  GVariant* r = host.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 10, 10));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_EQ(rec.log, std::vector<std::string>{"show"});
  // The other clicks do nothing.
  for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
    r = host.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                  g_variant_new("(ii)", 10, 10));
    if (r != nullptr) g_variant_unref(r);
  }
  EXPECT_EQ(rec.log, std::vector<std::string>{"show"});

  // Left clicks are not menu clicks; the icon is a 32 × 32 pixmap.
  GVariant* is_menu = host.property(service, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* menu_path = host.property(service, "Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);
  GVariant* pixmaps = host.property(service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  ASSERT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
  // The application icon: clear in the rounded corner, the brand colour (opaque) beside it.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_data(bytes));
  EXPECT_EQ(argb[0], 0);
  const std::size_t inside = (16 * 32 + 2) * 4;
  EXPECT_EQ(argb[inside], 255);
  EXPECT_EQ(argb[inside + 1], 0xc8);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* icon_name = host.property(service, "IconName");
  ASSERT_NE(icon_name, nullptr);
  EXPECT_STREQ(g_variant_get_string(icon_name, nullptr), application_id());
  g_variant_unref(icon_name);

  EXPECT_EQ(tooltip_title(host, service), "Trelon ACARS");

  std::vector<MenuEntry> menu = read_menu(host, service);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "Open Trelon ACARS");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_EQ(menu[1].label, "No active flight");
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "Quit");
  EXPECT_TRUE(menu[3].enabled);

  // A new status reaches the status line and the tooltip.
  const std::string status = tray_status_text(TrayFlight{"ABC123", "Cruise", true, 35000, false});
  t.set_text({status, tray_tooltip(status)});
  EXPECT_EQ(tooltip_title(host, service), "Trelon ACARS \u00b7 ABC123 \u00b7 Cruise FL350");
  ASSERT_TRUE(run_until([&] {
    menu = read_menu(host, service);
    return menu.size() == 4 && menu[1].label == "ABC123 \u00b7 Cruise FL350";
  }));
  EXPECT_FALSE(menu[1].enabled);

  // Menu clicks: "Open Trelon ACARS", then "Quit" (no flight: the program exits with 0).
  auto click = [&](int id) {
    GVariant* reply = host.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
  };
  click(menu[0].id);
  ASSERT_TRUE(run_until([&] { return rec.log.size() == 2; }));
  click(menu[3].id);
  ASSERT_TRUE(run_until([&] { return rec.log.size() == 3; }));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"show", "show", "exit 0"}));
}

TEST(TrayOverBus, WithoutAHostTheTrayWaitsQuietlyAndRegistersWhenOneAppears) {
  FakeHost host;
  ASSERT_TRUE(host.connected());
  Recorder rec;
  auto tray = Tray::create(rec.callbacks(), first_text());
  ASSERT_TRUE(tray) << tray.error().message;
  Tray& t = **tray;

  // The icon is published on the bus but nobody shows it.
  ASSERT_TRUE(run_until([&] {
    GVariant* owner = host.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", t.bus_name().c_str()));
    gboolean has = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    return has == TRUE;
  }));
  EXPECT_FALSE(t.registered());
  t.set_text(first_text());  // harmless without a host
  EXPECT_TRUE(rec.log.empty());

  ASSERT_TRUE(host.start_watcher());
  ASSERT_TRUE(run_until([&] { return host.registrations.size() == 1 && t.registered(); }));

  // The host goes away and comes back: the icon registers again.
  host.stop_watcher();
  ASSERT_TRUE(run_until([&] { return !t.registered(); }));
  ASSERT_TRUE(host.start_watcher());
  ASSERT_TRUE(run_until([&] { return host.registrations.size() == 2 && t.registered(); }));
  EXPECT_EQ(host.registrations[1], t.bus_name());
}

// Run by its own test entry, with the session bus address pointing nowhere.
TEST(TrayWithoutBus, TheTrayIsAbsentButUsable) {
  const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || std::string_view(address).find("/nonexistent/") == std::string_view::npos) {
    GTEST_SKIP() << "runs only without a reachable session bus";
  }
  Recorder rec;
  auto tray = Tray::create(rec.callbacks(), first_text());
  ASSERT_TRUE(tray) << tray.error().message;
  (*tray)->set_text({"ABC123 \u00b7 Taxi out", "Trelon ACARS \u00b7 ABC123 \u00b7 Taxi out"});
  EXPECT_TRUE((*tray)->bus_name().empty());
  EXPECT_FALSE((*tray)->registered());
  EXPECT_TRUE(rec.log.empty());
}

}  // namespace
}  // namespace tre::desktop
