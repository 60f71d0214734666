#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "app/airline_commands.hpp"
#include "app/app_state.hpp"
#include "app/base_url.hpp"
#include "app/bridge_commands.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/settings.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "net/http.hpp"

namespace tre {

namespace {

// Everything start-up builds. It lives until the process ends and is never destroyed: exit does not
// wait for the threads that may still be using it.
struct Program {
  const app::AppContext* ctx = nullptr;
  rt::Runtime* runtime = nullptr;
  AppState state;
  app::CommandBridge bridge;
  app::BridgeDeps deps;
  app::AirlineDeps airline;
};

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The per-user configuration folder: the XDG configuration home joined with the identifier.
Result<std::filesystem::path> config_folder(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / identifier;
  }
  return fail("Could not find the configuration folder (neither XDG_CONFIG_HOME nor HOME is set).");
}

// The setup step: runs once on the main thread when the shell's loop is ready.
Status setup(Program& p, app::AppHandle& shell, bool minimized) {
  auto folder = config_folder(p.ctx->identifier);
  if (!folder) return folder.error();
  p.state.settings_path = *folder / "settings.json";
  p.state.settings.replace(read_settings_file(p.state.settings_path));
  p.state.base_url = choose_base_url(p.state.settings.get().base_url_override);
  p.state.http = std::make_shared<net::HttpClient>();

  p.deps.shell = &shell;
  p.deps.state = &p.state;
  p.deps.version = p.ctx->version;
  // Launch at login and the simulator links come with their own modules; until then a change of
  // launch at login cannot be made and is refused, and the simulator choice has nothing to restart.
  p.deps.settings_effects.set_launch_at_login = [](bool) -> Status {
    return fail("launch at login is not available");
  };
  p.deps.settings_effects.apply_sim = [](SimChoice) {};

  // The airline client: sign-in with the refresh token in the desktop's credential store, and the
  // web-API client on the same HTTP client.
  api::AuthOptions auth;
  auth.base_url = p.state.base_url;
  auth.http = p.state.http;
  auth.credentials = api::make_secret_service_store();
  p.airline.shell = &shell;
  p.airline.auth = std::make_shared<api::AuthClient>(std::move(auth));
  p.airline.api = std::make_shared<const api::ApiClient>(api::ApiClient::for_auth(p.airline.auth));
  p.airline.auth->set_auth_changed_listener([&shell](const api::AuthChanged& changed) {
    app::events::emit(shell, app::events::kAuthChanged, api::to_json(changed));
  });
  p.deps.bootstrap.signed_in = [auth = p.airline.auth] {
    return auth->load_refresh_token().has_value();
  };

  app::add_bridge_commands(p.bridge, p.deps);
  app::add_airline_commands(p.bridge, *p.runtime, p.airline);

  if (!minimized) shell.show_main_window();
  return {};
}

}  // namespace

ProgramArgs read_program_args(int argc, const char* const* argv) {
  ProgramArgs out;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") out.version = true;
    if (a == "--minimized") out.minimized = true;
    if (a == "--automation") out.automation = true;
  }
  return out;
}

void run_app(int argc, char** argv, const app::EmbeddedPage& page, const RunShell& run_shell) {
  ProgramArgs args = read_program_args(argc, argv);
  if (args.version) {
    std::printf("Trelon ACARS %s\n", program_version());
    end_process(0);
  }

  auto* program = new Program;
  program->ctx = new app::AppContext(app::build_app_context(page));
  program->runtime = new rt::Runtime();

  app::ShellHooks hooks;
  hooks.setup = [program, minimized = args.minimized](app::AppHandle& shell) {
    return setup(*program, shell, minimized);
  };
  hooks.dispatch = [program](app::AppHandle&, app::CommandMessage& msg) {
    return program->bridge.dispatch(msg);
  };

  Result<int> code = run_shell(*program->ctx, args.automation, std::move(hooks));
  if (!code) {
    std::fprintf(stderr, "Trelon ACARS: %s\n", code.error().message.c_str());
    end_process(1);
  }
  end_process(*code);
}

}  // namespace tre
