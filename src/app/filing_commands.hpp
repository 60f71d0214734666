#pragma once
// Routes file_flight and cancel_flight from the command bridge to the flight service; each call runs
// as a task of its own (both talk to the airline) and answers once.
#include <memory>

#include "app/commands.hpp"

namespace tre::flight {
class FlightService;
}
namespace tre::rt {
class Runtime;
}

namespace tre::app {

// `runtime` lives as long as the bridge.
void add_filing_commands(CommandBridge& bridge, rt::Runtime& runtime, std::shared_ptr<flight::FlightService> flight);

}  // namespace tre::app
