#pragma once
// The notification-area icon: a StatusNotifierItem on the session bus with its menu served through
// dbusmenu. A left click (Activate) brings the window up; the menu (opened by the tray host on the
// right button) holds "Open Trelon ACARS", the disabled status line, a separator and "Quit".
//
// Where no tray host runs (no StatusNotifierWatcher, or no session bus at all) the tray stays
// quietly invisible and the program remains usable from its window; a host that appears later
// picks the icon up. Everything here runs on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::desktop {

// Menu item ids, in menu order (a separator sits between "status" and "quit"), and their labels.
inline constexpr std::string_view kTrayItemOpen = "open";
inline constexpr std::string_view kTrayItemStatus = "status";
inline constexpr std::string_view kTrayItemQuit = "quit";
inline constexpr std::string_view kTrayOpenLabel = "Open Trelon ACARS";
inline constexpr std::string_view kTrayQuitLabel = "Quit";

// The two texts that change: the disabled status line and the icon's tooltip.
struct TrayText {
  std::string status;
  std::string tooltip;
};

struct TrayCallbacks {
  std::function<void()> activate;                      // left click on the icon
  std::function<void(std::string_view id)> menu_item;  // "open" or "quit"
};

class Tray {
 public:
  // Builds the icon and its menu. Fails only when the bus refuses the icon's objects; a missing
  // bus or tray host is not a failure.
  static Result<std::unique_ptr<Tray>> create(TrayCallbacks callbacks, TrayText text);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Rewrites the status line and the tooltip.
  void set_text(const TrayText& text);

  // Writes out what is queued for the bus (the answer to the menu click that asked to quit), so that
  // ending the process right after loses nothing.
  void flush();

  // The bus name the icon is published under; empty without a session bus.
  std::string bus_name() const;
  // True while a tray host has the icon registered.
  bool registered() const;

  // Calls `known` once, on the main thread, with whether a tray host shows the icon: true once one
  // has registered it; false at once without a session bus, as soon as it is clear that no host
  // runs, or when none has answered within `limit`.
  void when_host_known(std::function<void(bool shown)> known,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::desktop
