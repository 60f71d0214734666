#pragma once
// Routes crew_pmdg_status and crew_pmdg_enable from the command bridge to the PMDG 777 options
// file. The file work (finding the file, reading it, the backup, the flushed rewrite) may wait on a
// slow or busy disk, so both run on the blocking pool and answer when done, never on the main
// thread; they run one at a time, so two clicks never edit the file at once.

#include "app/commands.hpp"
#include "sim/pmdg/pmdg_options.hpp"

namespace tre::rt {
class Runtime;
}

namespace tre::app {

// `env` is copied into the commands; the program passes the process environment. `runtime` must
// outlive the bridge.
void add_pmdg_commands(CommandBridge& bridge, rt::Runtime& runtime,
                       sim::pmdg::PmdgOptionsEnv env = sim::pmdg::process_pmdg_env());

}  // namespace tre::app
