#pragma once
// Routes the crew commands (crew_create, crew_join, crew_leave, crew_invites, crew_action,
// crew_status) from the command bridge to the crew manager. The first four run as tasks of their
// own; crew_action and crew_status answer at once and never wait.

#include <memory>

#include "app/commands.hpp"

namespace tre::crew {
class CrewManager;
}
namespace tre::rt {
class Runtime;
}

namespace tre::app {

// `runtime` lives as long as the bridge.
void add_crew_commands(CommandBridge& bridge, rt::Runtime& runtime, std::shared_ptr<crew::CrewManager> manager);

}  // namespace tre::app
