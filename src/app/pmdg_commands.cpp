#include "app/pmdg_commands.hpp"

namespace tre::app {

void add_pmdg_commands(CommandBridge& bridge, sim::pmdg::PmdgOptionsEnv env) {
  bridge.on_immediate("crew_pmdg_status", [env](const CommandArgs& args) -> Answer {
    return json::write_compact(sim::pmdg::pmdg_status_json(sim::pmdg::crew_pmdg_status(args.text("title"), env)));
  });
  bridge.on_immediate("crew_pmdg_enable", [env](const CommandArgs& args) -> Answer {
    auto status = sim::pmdg::crew_pmdg_enable(args.text("title"), env);
    if (!status) return status.error();
    return json::write_compact(sim::pmdg::pmdg_status_json(*status));
  });
}

}  // namespace tre::app
