#pragma once
// The crew member's request type lives with the crew sessions (src/crew); the command table reads
// it under these names.

#include "crew/crew_action.hpp"

namespace tre::app {

using crew::CrewAction;
using crew::read_crew_action;
namespace crew_action = crew::crew_action;

}  // namespace tre::app
