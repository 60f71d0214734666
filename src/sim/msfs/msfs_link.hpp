#pragma once
// The Microsoft Flight Simulator link: connects through SimConnect and turns the simulator into
// the hub's messages (status with its sentence, the loaded aircraft, one sample per data block).
// A sample goes out once SimConnect's queue is drained: when our program was held up (stopped,
// starved, in a debugger) the blocks of that time are read in a burst, and only the newest of them
// becomes a sample, so that the tracker sees a silence rather than a jump.
//
// It runs on a thread of its own, because every SimConnect call blocks: loads the library once
// (none: "unavailable", and the link ends), then opens a connection, retrying every 5 s while the
// simulator is not running. A connection asks for the sample block once per second, and once per
// visual frame (thinned to 20 per second) near the ground; it asks the in-sim module for the
// parking brake of add-on aircraft whose own brake SimConnect does not show. A connection ends on
// the simulator's quit, a failed setup call, the stop signal, or more than 30 s without data while
// the simulation runs unpaused; the link then reports "waiting" and tries again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/hub.hpp"
#include "sim/installers/module_installer.hpp"
#include "sim/msfs/simconnect.hpp"
#include "simconnect/config.hpp"

namespace tre::sim {

inline constexpr std::string_view kMsfsConnected = "Connected to Microsoft Flight Simulator";
// On Linux "waiting" means that no SimConnect server answered on the network: either the simulator
// is not running, or it started before our entry was added to its SimConnect.xml and has not read
// it yet. The sentence of a link that does not look for the simulator's folders, until the
// simulator first answers.
inline constexpr std::string_view kMsfsWaiting =
    "Microsoft Flight Simulator is not answering. Start it; if it is already running, restart it once "
    "so that it reads the network entry Trelon ACARS added. Checking again every 5 seconds.";
// Once a simulator has answered it has read our entry: after that connection ends the link waits
// with this sentence until a look finds something else to say.
inline constexpr std::string_view kMsfsNotAnswering =
    "Microsoft Flight Simulator is not answering. Start it. Checking again every 5 seconds.";
// While no server answers, the link looks for the simulator's folders (at the first failed attempt,
// then at most once a minute, and at the next attempt after request_simulator_look), adds our
// network entry where it is missing, brings the in-sim module package into the Community folders,
// and says what is true: this sentence for what it found.
std::string msfs_waiting_text(const SimulatorLook& look);
// Our SimConnect client's configuration names a server on another computer: the folders of this
// one say nothing about it, so the link does not look and waits with this sentence.
std::string msfs_elsewhere_text(const simconnect::Endpoint& endpoint);
// Whether the address is this computer's own (a loopback address, "localhost" or no address at all).
bool endpoint_on_this_computer(const simconnect::Endpoint& endpoint);
// The page opened the simulator card: every link that finds no server looks again at its next
// attempt.
void request_simulator_look();
inline constexpr std::string_view kMsfsUnavailable =
    "Trelon ACARS's SimConnect client (libSimConnect.so) is not beside the program, so Microsoft Flight "
    "Simulator can't be reached.";

// A variable without which no flight can be followed (position, altitude, on the ground) was
// refused by the simulator: the badge names it, and no sample is sent.
std::string msfs_refused_text(std::string_view variable, std::string_view unit);
// A data record whose size matches no definition the simulator accepted: never read as a sample.
std::string msfs_bad_record_text(std::size_t got, std::size_t expected);

// The time the link reads and waits on: the program's clocks and real sleeps, or a test's clock.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual double monotonic() = 0;          // seconds, as monotonic_seconds
  virtual std::int64_t unix_ms() = 0;      // as unix_millis
  virtual void sleep(double seconds) = 0;  // blocks the link's thread
  // Blocks the link's thread for `seconds` or until `stop` is set, whichever comes first.
  // This one sleeps unless the stop is already set.
  virtual void sleep_unless_stopped(double seconds, const rt::StopSignal& stop);
};

// monotonic_seconds, unix_millis and real sleeps.
LinkClock& real_link_clock();

// look_for_simulator with the process's environment and the resource folder beside the program.
SimulatorLook default_simulator_look();

struct MsfsLinkOptions {
  std::function<std::optional<SimConnectLibrary>()> load = load_simconnect;
  LinkClock* clock = &real_link_clock();  // must outlive the link
  // Where the link reports what the simulator refused (each exception with the call it names) and
  // records it could not read; the program's log (warning) by default.
  std::function<void(const std::string& line)> log;
  // Looks for the simulator's folders and adds our entry (look_for_simulator with the process's
  // environment by default); empty: never looks, and waits with kMsfsWaiting.
  std::function<SimulatorLook()> look = default_simulator_look;
  // Where our SimConnect client connects, read again before every attempt; empty: its configuration
  // beside the loaded library and in the program's configuration folder, as the client reads it.
  std::function<simconnect::Endpoint()> endpoint;
};

// The link itself; returns when the stop signal is set, or at once without a library.
void run_msfs_link(const SimSender& send, const rt::StopSignal& stop, const MsfsLinkOptions& options = {});

// The hub's starter for this link: runs run_msfs_link on a thread of its own.
LinkStarter msfs_link_starter(MsfsLinkOptions options = {});

}  // namespace tre::sim
