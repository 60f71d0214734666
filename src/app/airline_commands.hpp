#pragma once
// Routes the airline client's commands (sign-in, pilot data, live map, deadhead, finance) from the
// command bridge to their operations in src/api.

#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/commands.hpp"

namespace tre::api {
class AuthClient;
struct ApiClient;
struct Updates;
struct UpdateApp;
}  // namespace tre::api

namespace tre::rt {
class Runtime;
}

namespace tre::app {

struct AirlineDeps {
  AppHandle* shell = nullptr;
  std::shared_ptr<api::AuthClient> auth;
  std::shared_ptr<const api::ApiClient> api;
  // Whether a flight is active (the flight service's answer).
  std::function<bool()> flight_active;
  // Starts the one-off required-version check; nothing until updates are part of the program.
  std::function<void()> start_update_check;
  // check_updates and apply_update: the update state, what the update passes need of the program,
  // and the base URL they put the update path behind.
  std::shared_ptr<api::Updates> updates;
  std::shared_ptr<const api::UpdateApp> update_app;
  std::string base_url;
};

// sign_in and sign_out run on the main thread; the web-API commands run as tasks that await their
// requests. `deps` and `runtime` live as long as the bridge.
void add_airline_commands(CommandBridge& bridge, rt::Runtime& runtime, const AirlineDeps& deps);

}  // namespace tre::app
