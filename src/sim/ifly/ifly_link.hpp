#pragma once
// The iFly 737 MAX link: opens the plugin's objects on first use (and again after they were
// closed), hands out copies of its block, shared by every read within 20 ms, and sends commands.
// No thread of its own: it runs on the crew runtime task that calls the source.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/crew/crew_link.hpp"
#include "sim/ifly/ifly_sdk.hpp"

namespace tre::sim::ifly {

using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr const char* kPluginNotPublishing =
    "The iFly plugin is not publishing cockpit data. Enable the iFly plugin in the simulator's add-ons, then reload "
    "the aircraft.";
inline constexpr const char* kPluginWindowMissing = "The iFly plugin window was not found; commands cannot be sent.";
inline constexpr const char* kPluginBusy = "The iFly plugin is not taking commands right now; try again.";

class Ifly737Link {
 public:
  explicit Ifly737Link(IflySdkNames names = {}, crew::NowMs now = crew::now_ms);

  // The block, none while the plugin does not publish it.
  Block snapshot();
  // Nothing when sent, else the pilot's sentence.
  std::optional<std::string> send_command(std::int32_t command, double p0, double p1, double p2);
  // Lets the objects go; the next call opens them afresh.
  void close();

 private:
  bool ensure_open();

  std::mutex mutex_;
  IflySdkNames names_;
  crew::NowMs now_;
  std::optional<IflySdkObjects> sdk_;
  Block cached_;
  std::uint64_t cached_at_ = 0;
};

}  // namespace tre::sim::ifly
