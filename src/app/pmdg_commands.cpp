#include "app/pmdg_commands.hpp"

#include <memory>
#include <mutex>

#include "app/command_tasks.hpp"

namespace tre::app {

void add_pmdg_commands(CommandBridge& bridge, rt::Runtime& runtime, sim::pmdg::PmdgOptionsEnv env) {
  auto one_at_a_time = std::make_shared<std::mutex>();
  on_blocking(bridge, runtime, "crew_pmdg_status", [env, one_at_a_time](const CommandArgs& args) -> Answer {
    std::lock_guard lock(*one_at_a_time);
    return json::write_compact(sim::pmdg::pmdg_status_json(sim::pmdg::crew_pmdg_status(args.text("title"), env)));
  });
  on_blocking(bridge, runtime, "crew_pmdg_enable", [env, one_at_a_time](const CommandArgs& args) -> Answer {
    std::lock_guard lock(*one_at_a_time);
    auto status = sim::pmdg::crew_pmdg_enable(args.text("title"), env);
    if (!status) return status.error();
    return json::write_compact(sim::pmdg::pmdg_status_json(*status));
  });
}

}  // namespace tre::app
