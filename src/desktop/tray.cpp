#include "desktop/tray.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-glib/menuitem.h>

#include "core/version.hpp"
#include "desktop/icons.hpp"

namespace tre::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// The application icon as the item protocol carries it: ARGB32 in network byte order, decoded once
// from the built-in 32 × 32 PNG.
std::vector<std::uint8_t> icon_pixels(std::string_view png, int& width, int& height) {
  std::vector<std::uint8_t> out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return out;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && gdk_pixbuf_get_n_channels(pixbuf) == 4 && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    width = gdk_pixbuf_get_width(pixbuf);
    height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * 4;  // RGBA
        out.insert(out.end(), {p[3], p[0], p[1], p[2]});
      }
    }
  }
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return out;
}

GVariant* icon_variant() {
  static int width = 0, height = 0;
  static const std::vector<std::uint8_t> pixels = icon_pixels(app_icon_png(32), width, height);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!pixels.empty()) {
    g_variant_builder_add(&builder, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_icon() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Menu labels treat '_' as an access-key marker; a literal one is written twice.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::atomic<int> item_counter{0};

}  // namespace

struct Tray::Impl {
  TrayCallbacks callbacks;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  guint object_id = 0;
  guint own_source = 0;
  int menu_checks = 0;
  guint own_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  DbusmenuMenuitem* status_item = nullptr;
  std::string name;
  TrayText text;
  bool registered = false;
  // Whether a host has answered, once that is known, and who waits for it.
  std::optional<bool> host_known;
  std::vector<std::function<void(bool)>> host_waiters;
  guint host_limit_source = 0;

  ~Impl() {
    if (cancel != nullptr) g_cancellable_cancel(cancel);
    if (host_limit_source != 0) g_source_remove(host_limit_source);
    if (own_source != 0) g_source_remove(own_source);
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (root != nullptr) {
      // A click the menu server still has queued must not reach this gone tray.
      for (GList* child = dbusmenu_menuitem_get_children(root); child != nullptr; child = child->next) {
        g_signal_handlers_disconnect_by_data(child->data, this);
      }
      g_object_unref(root);
    }
    if (cancel != nullptr) g_object_unref(cancel);
    if (bus != nullptr) g_object_unref(bus);
  }

  void build_menu() {
    root = dbusmenu_menuitem_new();
    auto add = [&](const char* id, std::string_view label, bool enabled, bool separator) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(label).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      }
      if (id != nullptr) {
        g_object_set_data(G_OBJECT(item), "tre-id", const_cast<char*>(id));
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                           auto* self = static_cast<Impl*>(data);
                           const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tre-id"));
                           if (self->callbacks.menu_item && item_id != nullptr) self->callbacks.menu_item(item_id);
                         }),
                         this);
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);  // the root holds it
      return item;
    };
    add(kTrayItemOpen.data(), kTrayOpenLabel, true, false);
    status_item = add(kTrayItemStatus.data(), text.status, false, false);
    add(nullptr, "", true, true);
    add(kTrayItemQuit.data(), kTrayQuitLabel, true, false);
    menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server, root);
  }

  GVariant* property(const gchar* prop) {
    const std::string_view p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(application_id());
    if (p == "Title") return g_variant_new_string("Trelon ACARS");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return icon_variant();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_icon();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_icon(), text.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Hosts that prefer a themed icon find it by name in the per-user icon theme (start-up installs
    // it there); the pixmap carries the same picture for the others.
    if (p == "IconName") return g_variant_new_string(application_id());
    return g_variant_new_string("");  // no overlay or attention icon names
  }

  // Whether the menu server has exported its object on our connection: registering the same
  // interface at the same path is refused exactly then. A probe that succeeds is withdrawn at once;
  // both happen on the main thread, so the menu server never meets it.
  bool menu_exported() {
    static GDBusInterfaceInfo probe = {-1, const_cast<gchar*>("com.canonical.dbusmenu"), nullptr, nullptr,
                                       nullptr, nullptr};
    static const GDBusInterfaceVTable no_calls = {nullptr, nullptr, nullptr, {}};
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(bus, kMenuPath, &probe, &no_calls, nullptr, nullptr, &error);
    if (id != 0) {
      g_dbus_connection_unregister_object(bus, id);
      return false;
    }
    const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
    g_error_free(error);
    return exists;
  }

  // Publishes the icon under its name; once the name is ours, registers with the tray host now if
  // one runs, and again whenever one (re)appears.
  void own_name() {
    own_id = g_bus_own_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection* connection, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          if (self->watch_id != 0) return;
          self->watch_id = g_bus_watch_name_on_connection(
              connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
                static_cast<Impl*>(d)->register_with_watcher();
              },
              [](GDBusConnection*, const gchar*, gpointer d) {
                auto* me = static_cast<Impl*>(d);
                me->registered = false;
                me->settle_host(false);  // no host runs (or the one that did is gone)
              },
              self, nullptr);
        },
        nullptr, this, nullptr);
  }

  void settle_host(bool shown) {
    if (host_known) return;
    host_known = shown;
    if (host_limit_source != 0) {
      g_source_remove(host_limit_source);
      host_limit_source = 0;
    }
    auto waiters = std::move(host_waiters);
    host_waiters.clear();
    for (auto& known : waiters) known(shown);
  }

  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) {
            // After cancellation `data` may be gone: touch nothing.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) {
              static_cast<Impl*>(data)->registered = false;
              static_cast<Impl*>(data)->settle_host(false);
            }
            return;
          }
          static_cast<Impl*>(data)->registered = true;
          static_cast<Impl*>(data)->settle_host(true);
        },
        this);
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray::Impl*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Only the left click does something; the host opens the menu itself on the right button, and
  // middle clicks and scrolling are ignored.
  if (std::string_view(method) == "Activate" && self->callbacks.activate) self->callbacks.activate();
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                          GError**, gpointer data) {
  return static_cast<Tray::Impl*>(data)->property(prop);
}

const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayCallbacks callbacks, TrayText text) {
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->text = std::move(text);
  impl->cancel = g_cancellable_new();

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) {
    std::fprintf(stderr, "trelon-acars: no session bus, so no tray icon: %s\n", error->message);
    g_error_free(error);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
  }
  impl->object_id = g_dbus_connection_register_object(impl->bus, kItemPath, item_interface(), &kVTable,
                                                      impl.get(), nullptr, &error);
  if (impl->object_id == 0) {
    Error e(fmt::format("Could not create the tray icon: {}.", error->message));
    g_error_free(error);
    return e;
  }
  impl->build_menu();
  impl->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++item_counter);
  // The menu server exports its object once its own (asynchronous) bus lookup completes. The name,
  // and with it the host's first look at the icon and its menu, waits for that (or, should it never
  // happen, for about two seconds).
  impl->own_source = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        if (!self->menu_exported() && ++self->menu_checks < 200) return G_SOURCE_CONTINUE;
        self->own_source = 0;
        self->own_name();
        return G_SOURCE_REMOVE;
      },
      impl.get());
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::set_text(const TrayText& text) {
  // An unchanged text would still cost the host a signal and a fresh look at the tooltip.
  if (impl_->text.status == text.status && impl_->text.tooltip == text.tooltip) return;
  impl_->text = text;
  if (impl_->status_item != nullptr) {
    dbusmenu_menuitem_property_set(impl_->status_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(text.status).c_str());
  }
  if (impl_->object_id != 0) {
    g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                  nullptr);
  }
}

void Tray::flush() {
  if (impl_->bus != nullptr) g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

std::string Tray::bus_name() const { return impl_->bus != nullptr ? impl_->name : std::string(); }
bool Tray::registered() const { return impl_->registered; }

void Tray::when_host_known(std::function<void(bool)> known, std::chrono::milliseconds limit) {
  if (impl_->bus == nullptr) impl_->settle_host(false);
  if (impl_->host_known) {
    known(*impl_->host_known);
    return;
  }
  impl_->host_waiters.push_back(std::move(known));
  if (impl_->host_limit_source == 0) {
    impl_->host_limit_source = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->host_limit_source = 0;
          self->settle_host(false);
          return G_SOURCE_REMOVE;
        },
        impl_.get());
  }
}

}  // namespace tre::desktop
