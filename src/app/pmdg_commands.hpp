#pragma once
// Routes crew_pmdg_status and crew_pmdg_enable from the command bridge to the PMDG 777 options
// file. Both are immediate: they read (and at most rewrite) one small local file.

#include "app/commands.hpp"
#include "sim/pmdg/pmdg_options.hpp"

namespace tre::app {

// `env` is copied into the commands; the program passes the process environment.
void add_pmdg_commands(CommandBridge& bridge, sim::pmdg::PmdgOptionsEnv env = sim::pmdg::process_pmdg_env());

}  // namespace tre::app
