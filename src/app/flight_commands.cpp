#include "app/flight_commands.hpp"

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "app/command_tasks.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/flight_start.hpp"
#include "sim/hub.hpp"

namespace tre::app {

json::Json flight_view_answer(flight::FlightService& flight) {
  return flight::flight_view_json(flight::build_flight_view(flight));
}

void read_tray_flight(const flight::FlightService& flight,
                      const std::function<void(const std::optional<TrayFlight>&)>& use) {
  flight.with_flight([&](const std::optional<flight::ActiveFlight>& f) {
    if (!f) return use(std::nullopt);
    TrayFlight t;
    t.callsign = f->ctx.callsign;
    t.phase_label = std::string(flight::phase_label(f->tracker.phase));
    if (f->last_sample) {
      t.has_sample = true;
      t.press_alt_ft = f->last_sample->press_alt_ft;
      t.on_ground = f->last_sample->on_ground;
    }
    use(t);
  });
}

void add_flight_commands(CommandBridge& bridge, rt::Runtime& runtime, const FlightDeps& deps) {
  const FlightDeps* d = &deps;

  bridge.on_immediate("get_flight", [d](const CommandArgs&) -> Answer {
    return json::write_compact(flight_view_answer(*d->flight));
  });

  bridge.on_immediate("check_departure", [d](const CommandArgs& args) -> Answer {
    return json::write_compact(
        flight::departure_check_to_json(flight::check_departure_position(*d->hub, args.text("depIcao"))));
  });

  on_blocking(bridge, runtime, "start_flight", [d](const CommandArgs& args) -> Answer {
    auto req = api::read_start_request(args.record("req"));
    if (!req) return fail(invalid_args("req", "start_flight", req.error().message));
    auto view = flight::start_flight(*d->flight, *d->hub, *d->api, *req, d->version);
    if (!view) return view.error();
    return flight::serialize_flight_view(*view);
  });
}

}  // namespace tre::app
