#pragma once
// Routes the flight commands (start_flight, get_flight, check_departure) from the command bridge to
// the flight service, and builds what the shell reads of the active flight: the flight view for
// the "flight" event and bootstrap, and the tray's status inputs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/tray_text.hpp"
#include "core/json.hpp"

namespace tre::api {
struct ApiClient;
}
namespace tre::flight {
class FlightService;
}
namespace tre::sim {
class Hub;
}
namespace tre::rt {
class Runtime;
}

namespace tre::app {

struct FlightDeps {
  std::shared_ptr<flight::FlightService> flight;
  std::shared_ptr<sim::Hub> hub;
  std::shared_ptr<const api::ApiClient> api;  // the shell's client: the start posts through it
  std::string version;                         // sent as the client version of a start
};

// get_flight and check_departure answer at once; start_flight runs on the blocking pool (it posts
// to the airline). `deps` and `runtime` live as long as the bridge.
void add_flight_commands(CommandBridge& bridge, rt::Runtime& runtime, const FlightDeps& deps);

// The active flight's view as get_flight and bootstrap answer it: the view, or null.
json::Json flight_view_answer(flight::FlightService& flight);

// Calls `use` with the tray's inputs of the active flight (none without one), under the flight's
// own lock.
void read_tray_flight(const flight::FlightService& flight,
                      const std::function<void(const std::optional<TrayFlight>&)>& use);

}  // namespace tre::app
