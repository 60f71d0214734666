#pragma once
// A stand-in tray host for the display tests: a StatusNotifierWatcher on the session bus, served on
// a thread of its own, that takes the registration of every icon. With it running, the program's
// window hides when closed; without a tray host, closing it quits.

#include <memory>
#include <string>

namespace tre::test {

class TrayHost {
 public:
  // Starts serving; started() says whether the watcher owns its name on the bus.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool started() const;

  // Waits (about 20 s at most) for an icon to register (the one published under `name`, or any one
  // when empty), then asks that icon for a property: once it answers, the program has also taken
  // in the answer to its registration. Returns the icon's bus name, or empty on time-out.
  std::string wait_for_icon(const std::string& name = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::test
