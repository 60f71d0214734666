#pragma once
// The in-sim crew link: the thread "crew-simconnect" that keeps its own SimConnect connection
// ("Trelon ACARS Crew"), tells the in-sim module which variables to watch, stores their values,
// has the module run calculator code and hands it the pose while this station follows another.
// It never reports errors to its caller: the cockpit source turns the shared state into sentences.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/crew/crew_wire.hpp"
#include "sim/msfs/simconnect.hpp"

namespace tre::sim::crew {

// Milliseconds since program start; injected so tests drive every time rule.
using NowMs = std::function<std::uint64_t()>;
// monotonic_seconds × 1000, clamped to the unsigned range.
std::uint64_t now_ms();

// What the link thread and the cockpit source share.
struct CrewLinkShared {
  std::mutex title_mutex;
  std::string title;

  std::mutex value_mutex;
  std::vector<double> values;        // NaN until delivered
  std::vector<std::uint8_t> changed;  // 1: changed since the source last read it
  std::vector<double> latched;       // an unread intermediate value of a local variable, or NaN
  std::vector<std::uint8_t> is_local;

  std::atomic<std::uint64_t> connected_at_ms{0};
  std::atomic<std::uint64_t> last_values_ms{0};
  std::atomic<double> module_version{0};
  std::atomic<bool> synced{false};
  std::atomic<bool> connected{false};

  // Sizes the arrays to the registry (under the value lock).
  void prepare(const std::vector<SimVarSpec>& vars);
};

// Stores a delivered values block, keeping the first unread intermediate value of a local variable.
void store_crew_values(CrewLinkShared& shared, const std::vector<double>& delivered);

// The pilot's sentence for the link's state, none while healthy.
std::optional<std::string> crew_sim_status_text(const CrewLinkShared& shared, std::uint64_t now);

inline constexpr const char* kWaitingForSim = "Waiting for Microsoft Flight Simulator.";
inline constexpr const char* kModuleOutOfDate =
    "The Trelon ACARS in-sim module is out of date. It updates the next time the simulator starts.";
inline constexpr const char* kSyncing = "Syncing the variable list with the simulator.";

namespace cmd {
struct SetVars {
  std::vector<SimVarSpec> vars;
};
struct Code {
  std::string text;
};
struct Pose {
  std::array<double, 12> values{};
};
struct PeerMode {
  bool following = false;
};
struct Stop {};
}  // namespace cmd
using CrewSimCommand = std::variant<cmd::SetVars, cmd::Code, cmd::Pose, cmd::PeerMode, cmd::Stop>;

// Unbounded, many senders, one receiver. Sends never block and are ignored once the receiver ended.
class CrewCommandQueue {
 public:
  void send(CrewSimCommand command);
  // The sending side is gone: the receiver ends once the queue is drained.
  void close();
  // Waits up to `ms` of real time for one command; none on timeout.
  std::optional<CrewSimCommand> receive(std::uint32_t ms);
  bool closed() const;
  void end_receiving();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CrewSimCommand> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

struct CrewLinkOptions {
  std::function<std::optional<SimConnectLibrary>()> load = load_simconnect;
  NowMs now = now_ms;
};

// The thread body; returns on Stop, a closed queue, or at once without a library.
void run_crew_link(std::shared_ptr<CrewCommandQueue> commands, std::shared_ptr<CrewLinkShared> shared,
                   const CrewLinkOptions& options = {});

// Client-data area set-up shared by the crew link and the finder: map, create (result ignored),
// define one block of the whole area. False when mapping or defining fails.
bool setup_client_area(const SimConnectLibrary& lib, sc::HANDLE handle, sc::DWORD id, const char* name,
                       sc::DWORD size);

}  // namespace tre::sim::crew
