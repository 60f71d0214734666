/*
 * Serves a StatusNotifierWatcher on the session bus from a thread that runs its own GLib main
 * context, so the test's thread never has to run that loop. The constructor starts the thread and
 * waits until the watcher's name is owned or lost. Each registration adds the icon's bus name to a
 * list under the mutex and wakes waiters, and wait_for_icon waits on that list. The destructor
 * quits the loop, joins the thread, then frees the loop, context and node info, which outlive the
 * thread.
 */
#include "tray_host.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace tre::test {

struct TrayHost::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStatusNotifierWatcherXml, nullptr);
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  // ready is set once the name is owned, the name is lost, or no bus was reached, and the
  // constructor waits on it; owned is set only when the name was acquired.
  bool ready = false, owned = false;
  std::vector<std::string> icons;

  void serve() {
    // Pushed as thread default so the connection's and the name ownership's callbacks are
    // dispatched by this thread's loop.
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      // A connection of its own, made from the session bus address, so closing it at teardown
      // leaves every other connection of the process alone.
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    guint object = 0, own = 0;
    if (bus != nullptr) {
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            std::string icon;
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              // An item may name itself by its object path; then its bus name is the sender's.
              icon = service[0] == '/' ? sender : service;
            }
            // Answered before the icon counts as registered: whatever the test sends the icon
            // afterwards goes out behind this answer.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (!icon.empty()) {
              std::lock_guard lock(self->mutex);
              self->icons.push_back(std::move(icon));
              self->changed.notify_all();
            }
          },
          nullptr, nullptr, {}};
      // Only method calls are handled: the property get and set handlers are null.
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      own = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            std::lock_guard lock(self->mutex);
            self->owned = self->ready = true;
            self->changed.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            // A lost name still sets ready, so the constructor stops waiting at once and started()
            // reports false.
            auto* self = static_cast<Impl*>(data);
            std::lock_guard lock(self->mutex);
            self->ready = true;
            self->changed.notify_all();
          },
          this, nullptr);
    } else {
      // Without a bus the constructor is released at once; the loop still runs so the destructor
      // can quit it.
      std::lock_guard lock(mutex);
      ready = true;
      changed.notify_all();
    }
    g_main_loop_run(loop);
    if (own != 0) g_bus_unown_name(own);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Let the connection's last callbacks run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

TrayHost::TrayHost() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
  std::unique_lock lock(impl_->mutex);
  // Bounded: on time-out the constructor still returns, and started() reads false.
  impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->ready; });
}

TrayHost::~TrayHost() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_dbus_node_info_unref(impl_->node);
}

bool TrayHost::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->owned;
}

std::string TrayHost::wait_for_icon(const std::string& name) {
  std::string icon;
  {
    std::unique_lock lock(impl_->mutex);
    // The predicate scans the whole list, so icons registered before this call also match; with an
    // empty name the first one registered wins.
    impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& i : impl_->icons) {
        if (name.empty() || i == name) {
          icon = i;
          return true;
        }
      }
      return false;
    });
  }
  if (icon.empty()) return {};
  // Sent after the answer to the registration on the same connection, so the program reads it
  // after that answer.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, icon.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  // A failed call, or no answer within 5000 ms, returns empty as a time-out does.
  if (reply == nullptr) return {};
  g_variant_unref(reply);
  return icon;
}

}  // namespace tre::test
