#pragma once
// A stand-in tray host for the display tests: a StatusNotifierWatcher on the session bus, served on
// a thread of its own, that takes the registration of every icon. With it running, the program's
// window hides when closed; without a tray host, closing it quits.

#include <memory>
#include <string>

namespace tre::test {

// The tray host's side of the item protocol, as the stand-in hosts of the tests serve it.
inline constexpr const char* kStatusNotifierWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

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
