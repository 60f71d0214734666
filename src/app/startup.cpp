#include "app/startup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/base_url.hpp"
#include "app/deep_link.hpp"
#include "app/quit.hpp"
#include "desktop/desktop_entries.hpp"
#include "flight/store.hpp"
#include "net/http.hpp"

namespace tre {
namespace fs = std::filesystem;

namespace {

void note(const std::string& text) { std::fprintf(stderr, "trelon-acars: %s\n", text.c_str()); }

DeepLinkActions link_actions(const ShellAccess& shell, const StartupOptions& options) {
  return DeepLinkActions{shell.show_main_window, options.complete_sign_in};
}

}  // namespace

void update_tray_status(TrayStatusRelay& relay, const ActiveFlightTrayReader& read_flight) {
  std::uint64_t sequence = 0;
  std::string text;
  auto build = [&](const std::optional<TrayFlight>& flight) {
    sequence = relay.next_sequence();
    text = tray_status_text(flight);
  };
  if (read_flight) {
    read_flight(build);
  } else {
    build(std::nullopt);
  }
  if (sequence != 0) relay.publish(sequence, std::move(text));  // outside the flight's lock
}

std::function<Status(bool)> launch_at_login_switch(desktop::EnvReader env, fs::path executable) {
  return [env = std::move(env), executable = std::move(executable)](bool enable) -> Status {
    auto home = desktop::config_home(env);
    if (!home) return home.error();
    return desktop::set_launch_at_login(enable, *home, executable, {std::string(kMinimizedArg)});
  };
}

Result<std::unique_ptr<Program>> setup_app(const ShellAccess& shell, const StartupOptions& options) {
  auto program = std::make_unique<Program>();

  // Folders.
  auto config = desktop::config_folder(options.env);
  if (!config) return config.error();
  auto data = desktop::data_folder(options.env);
  if (!data) return data.error();

  // Links of the program's scheme open this program. Best effort: the program works without it.
  auto executable = desktop::current_executable();
  if (options.register_url_handler && executable) {
    if (auto home = desktop::data_home(options.env)) {
      auto handler = desktop::install_url_handler(*home, *executable, kDeepLinkScheme,
                                                   options.ask_default_handler);
      if (!handler) note(handler.error().message);
    }
  }
  program->settings_effects.set_launch_at_login =
      launch_at_login_switch(options.env, executable ? *executable : fs::path("trelon-acars"));

  // Settings, base URL, the shared HTTP client.
  auto state = std::make_shared<AppState>();
  state->settings_path = *config / kSettingsFileName;
  const Settings settings = read_settings_file(state->settings_path);
  state->settings.replace(settings);
  state->base_url = choose_base_url(settings.base_url_override);
  state->http = std::make_shared<net::HttpClient>();
  // Later here: the sign-in client and the web-API client on the base URL and the HTTP client.

  // Store.
  auto store = flight::open_store(*data / kStoreFileName);
  if (!store) return store.error();
  if (auto schema = (*store)->apply_store_schema(); !schema) return schema.error();
  program->store = *store;
  // Later here: restore the active flight, then the flight service, the simulator hub, the crew
  // manager and the update state, each kept in the state.

  // Tray.
  const TrayActions tray_actions{
      [] { return false; },  // no flight service yet, so never a flight
      shell.show_main_window,
      [emit = shell.emit](std::string_view event) {
        if (emit) emit(event, "null");
      },
      shell.exit,
  };
  const std::string first_status = tray_status_text(std::nullopt);
  auto tray = desktop::Tray::create(
      desktop::TrayCallbacks{shell.show_main_window,
                             [tray_actions](std::string_view id) { on_tray_menu_item(id, tray_actions); }},
      desktop::TrayText{first_status, std::string(kTrayTitle)});
  if (!tray) return tray.error();
  program->tray = std::move(*tray);
  state->tray_status = std::make_shared<TrayStatusRelay>(
      options.post_to_main ? options.post_to_main : [](std::function<void()> fn) { fn(); },
      [tray = program->tray.get()](const std::string& text) { tray->set_text({text, tray_tooltip(text)}); });
  program->state = state;

  // Later here: the listeners (flight view, presence, simulator view, crew status), then the
  // background tasks and the installer threads.

  // Later launches and the links given at launch.
  const DeepLinkActions links = link_actions(shell, options);
  if (options.instance != nullptr && options.post_to_main) {
    options.instance->listen(options.post_to_main,
                             [links](desktop::Handover handover) { on_second_instance(handover.args, links); });
  }
  on_deep_links(deep_links_at_launch(options.args), links);

  // Tray text, then the window.
  update_tray_status(*state->tray_status, nullptr);
  if (!started_minimized(options.args) && shell.show_main_window) shell.show_main_window();
  return program;
}

}  // namespace tre
