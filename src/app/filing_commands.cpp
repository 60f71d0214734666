#include "app/filing_commands.hpp"

#include "app/command_tasks.hpp"
#include "flight/service/filing.hpp"

namespace tre::app {

void add_filing_commands(CommandBridge& bridge, rt::Runtime& runtime, std::shared_ptr<flight::FlightService> flight) {
  rt::Runtime* rt = &runtime;
  on_task(bridge, runtime, "file_flight", [flight, rt](CommandArgs args) -> rt::Task<Answer> {
    auto filed = co_await flight::file_flight(*flight, *rt, args.optional_text("notes"), args.optional_text("delayCode"));
    if (!filed) co_return Answer(std::move(filed).error());
    co_return Answer(json::write_compact(flight::filed_flight_to_json(*filed)));
  });
  on_task(bridge, runtime, "cancel_flight", [flight, rt](CommandArgs) -> rt::Task<Answer> {
    auto cancelled = co_await flight::cancel_flight(*flight, *rt);
    if (!cancelled) co_return Answer(std::move(cancelled).error());
    co_return Answer(std::string("null"));
  });
}

}  // namespace tre::app
