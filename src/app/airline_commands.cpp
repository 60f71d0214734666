#include "app/airline_commands.hpp"

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "api/commands.hpp"
#include "api/updates.hpp"
#include "app/command_tasks.hpp"

namespace tre::app {

namespace {

Answer to_answer(Result<json::Json> r) {
  if (!r) return r.error();
  return json::write_compact(*r);
}

rt::Task<Answer> answered(rt::Task<Result<json::Json>> command) {
  co_return to_answer(co_await std::move(command));
}

// check_updates: one update pass, answered with the status it ended in.
rt::Task<Answer> check_updates(std::shared_ptr<const api::UpdateApp> app, std::shared_ptr<api::Updates> updates,
                               std::string base_url) {
  auto pass = api::check_and_download_update(std::move(app), std::move(updates), std::move(base_url));
  api::UpdateStatus status = co_await std::move(pass);
  co_return json::write_compact(api::update_status_json(status));
}

}  // namespace

void add_airline_commands(CommandBridge& bridge, rt::Runtime& runtime, const AirlineDeps& deps) {
  const AirlineDeps* d = &deps;
  auto flight_active = [d] { return d->flight_active && d->flight_active(); };

  bridge.on_immediate("sign_in", [d](const CommandArgs&) {
    return to_answer(api::sign_in(*d->auth, [d](const std::string& url) {
      return d->shell->open_url(url).ok();
    }));
  });
  bridge.on_immediate("sign_out", [d, flight_active](const CommandArgs&) {
    return to_answer(api::sign_out(*d->auth, flight_active));
  });

  // Each call awaits the service on the task threads: a slow answer holds no thread, so it never
  // makes another call, a sign-in completion or a token refresh wait.
  on_task(bridge, runtime, "get_pilot", [d, &runtime](CommandArgs) {
    return answered(api::get_pilot(*d->api, runtime, [d] {
      if (d->start_update_check) d->start_update_check();
    }));
  });
  on_task(bridge, runtime, "get_bids",
          [d, &runtime](CommandArgs) { return answered(api::get_bids(*d->api, runtime)); });
  on_task(bridge, runtime, "get_fleet", [d, &runtime](CommandArgs args) {
    return answered(api::get_fleet(*d->api, runtime, args.optional_text("icaoType")));
  });
  on_task(bridge, runtime, "get_latest_ofp",
          [d, &runtime](CommandArgs) { return answered(api::get_latest_ofp(*d->api, runtime)); });
  on_task(bridge, runtime, "get_live_map", [d, &runtime](CommandArgs args) {
    return answered(api::get_live_map(*d->api, runtime, args.flag("all")));
  });
  on_task(bridge, runtime, "deadhead", [d, &runtime, flight_active](CommandArgs args) {
    return answered(api::deadhead(*d->api, runtime, flight_active, std::string(args.text("toIcao")),
                                  args.optional_text("icaoType")));
  });
  on_task(bridge, runtime, "get_finance",
          [d, &runtime](CommandArgs) { return answered(api::get_finance(*d->api, runtime)); });

  if (!d->updates || !d->update_app) return;
  on_task(bridge, runtime, "check_updates",
          [d](CommandArgs) { return check_updates(d->update_app, d->updates, d->base_url); });
  // The unpacking and flushing take a while: on the blocking pool, so that the window stays live.
  // On success the new version replaces this process, so the answer may never reach the page.
  on_blocking(bridge, runtime, "apply_update", [d, flight_active](const CommandArgs&) -> Answer {
    if (flight_active()) return fail(std::string(api::kUpdateAfterFlight));
    if (auto installed = api::apply_pending_update(*d->updates, *d->update_app); !installed) {
      return installed.error();
    }
    return std::string("null");
  });
}

}  // namespace tre::app
