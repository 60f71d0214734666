#include "app/crew_commands.hpp"

#include <utility>

#include "app/command_tasks.hpp"
#include "crew/manager.hpp"

namespace tre::app {

namespace {

Answer status_answer(Result<crew::CrewSessionStatus, std::string> started) {
  if (!started) return fail(std::move(started).error());
  return json::write_compact(crew::crew_status_json(*started));
}

}  // namespace

void add_crew_commands(CommandBridge& bridge, rt::Runtime& runtime, std::shared_ptr<crew::CrewManager> manager) {
  on_task(bridge, runtime, "crew_create", [manager](CommandArgs args) -> rt::Task<Answer> {
    std::vector<std::int64_t> invites;
    if (const auto& numbers = args.optional_integers("invitePilotNumbers")) {
      invites.assign(numbers->begin(), numbers->end());
    }
    std::optional<std::string> pirep = args.optional_text("pirepId");
    auto started = co_await manager->crew_create(std::move(pirep), std::move(invites));
    co_return status_answer(std::move(started));
  });
  on_task(bridge, runtime, "crew_join", [manager](CommandArgs args) -> rt::Task<Answer> {
    std::string code = args.text("code");
    auto started = co_await manager->crew_join(std::move(code));
    co_return status_answer(std::move(started));
  });
  on_task(bridge, runtime, "crew_leave", [manager](CommandArgs) -> rt::Task<Answer> {
    auto left = co_await manager->crew_leave();
    if (!left) co_return Answer(fail(std::move(left).error()));
    co_return Answer(std::string("null"));
  });
  on_task(bridge, runtime, "crew_invites", [manager](CommandArgs) -> rt::Task<Answer> {
    auto mine = co_await manager->crew_invites();
    if (!mine) co_return Answer(fail(api::api_error_text(mine.error())));
    co_return Answer(json::write_compact(crew::mine_json(*mine)));
  });
  bridge.on_immediate("crew_action", [manager](const CommandArgs& args) -> Answer {
    auto action = crew::read_crew_action(args.record("action"));
    if (!action) return action.error();  // the bridge has read it once already
    auto handed = manager->crew_action(std::move(*action));
    if (!handed) return fail(std::move(handed).error());
    return std::string("null");
  });
  bridge.on_immediate("crew_status", [manager](const CommandArgs&) -> Answer {
    return json::write_compact(crew::crew_status_json(manager->crew_status_snapshot()));
  });
}

}  // namespace tre::app
