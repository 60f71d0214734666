#include "app/startup.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "api/api_client.hpp"
#include "api/api_task.hpp"
#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "api/refresh_task.hpp"
#include "api/updates.hpp"
#include "app/base_url.hpp"
#include "app/crew_commands.hpp"
#include "app/deep_link.hpp"
#include "app/events.hpp"
#include "app/filing_commands.hpp"
#include "app/pmdg_commands.hpp"
#include "app/quit.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "crew/manager.hpp"
#include "crew/signalling.hpp"
#include "sim/crew/crew_source.hpp"
#include "desktop/desktop_entries.hpp"
#include "desktop/icons.hpp"
#include "flight/service/feed_task.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/presence.hpp"
#include "flight/service/uploader.hpp"
#include "flight/store.hpp"
#include "net/http.hpp"
#include "sim/hub.hpp"
#include "sim/msfs/msfs_link.hpp"
#include "sim/xplane/xplane_link.hpp"
#include "sim/installers/installer_threads.hpp"
#include "sim/installers/module_installer.hpp"

namespace tre {

namespace {

void note(const std::string& text) { std::fprintf(stderr, "trelon-acars: %s\n", text.c_str()); }

// Writes the application icon into the per-user icon theme and the desktop entry that puts the
// program in the applications menu and lets the browser hand trelon-acars links to it. Best
// effort: the program works without them.
void register_url_handler(const StartupOptions& options, const Result<std::filesystem::path>& executable) {
  if (!options.register_url_handler || !executable) return;
  auto home = desktop::data_home(options.env);
  if (!home) return;
  if (auto icons = desktop::install_app_icons(*home); !icons) note(icons.error().message);
  auto handler = desktop::install_url_handler(*home, *executable, kDeepLinkScheme, options.ask_default_handler);
  if (!handler) note(handler.error().message);
}

}  // namespace

Program::Program() : stop(std::make_unique<rt::StopSignal>()) {}

// A task still parked on the stop signal holds its own frame through it: stopping lets it end and
// free what it holds.
Program::~Program() { shutdown_app(*this); }

bool shutdown_app(Program& p) {
  if (p.stop) p.stop->request_stop();
  if (p.tray) p.tray->flush();
  // Links and the flight service call their listeners from their own threads; the listeners hold
  // the shell by reference, so they are let go before anything they reach is.
  if (p.state.hub) sim::set_sim_view_emitter(*p.state.hub, nullptr);
  if (p.state.flight) p.state.flight->set_flight_view_listener(nullptr);
  if (p.state.flight) p.state.flight->set_filed_listener(nullptr);
  if (p.state.crew) p.state.crew->set_crew_session_emitter(nullptr);
  if (p.state.flight) flight::set_presence_listener(*p.state.flight, nullptr);
  if (p.runtime == nullptr) return true;

  // Every task must end before the runtime goes: one still parked there would be resumed or freed
  // on an io_context that no longer exists. Tasks that watch the stop signal end by themselves;
  // the links have a stop of their own, a crew session ends with its runtime and links, and a
  // request still waiting for an answer ends with a failure once the client is closed.
  if (p.state.hub) sim::stop_sim_links(*p.state.hub);
  if (p.state.crew && !p.runtime->io().stopped()) {
    auto left = p.state.crew->leave_crew_session(std::nullopt, false);
    try {
      (void)rt::block_on(*p.runtime, std::move(left));
    } catch (const std::exception& e) {
      note(std::string("leaving the crew session at exit failed: ") + e.what());
    }
  }
  if (p.state.http) p.state.http->close();
  if (!p.runtime->drain(kShutdownGrace)) {
    note("some background tasks were still running at exit");
    p.runtime->stop();
    return false;
  }
  return true;
}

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

std::function<Status(bool)> launch_at_login_switch(desktop::EnvReader env, std::filesystem::path executable) {
  return [env = std::move(env), executable = std::move(executable)](bool enable) -> Status {
    auto home = desktop::config_home(env);
    if (!home) return home.error();
    return desktop::set_launch_at_login(enable, *home, executable, {std::string(kMinimizedArg)});
  };
}

namespace {

// The per-user folders and the program's own file, resolved once.
struct Places {
  std::filesystem::path config;
  std::filesystem::path data;
  Result<std::filesystem::path> executable;
};

Result<Places> resolve_places(const StartupOptions& options) {
  auto config = desktop::config_folder(options.env);
  if (!config) return config.error();
  auto data = desktop::data_folder(options.env);
  if (!data) return data.error();
  Places places{std::move(*config), std::move(*data), desktop::current_executable()};
  // An update a kill interrupted is finished or undone before anything reads the program folder.
  if (places.executable) api::tidy_after_updates(*places.executable);
  register_url_handler(options, places.executable);
  return places;
}

// The settings, the base URL chosen from them once per run, and the one HTTP client on the
// runtime that everything speaking HTTP shares.
void read_settings(Program& p, const Places& places) {
  p.state.settings_path = places.config / kSettingsFileName;
  p.state.settings.replace(read_settings_file(p.state.settings_path));
  p.state.base_url = choose_base_url(p.state.settings.get().base_url_override);
  p.state.http = std::make_shared<net::HttpClient>(*p.runtime);
}

// Sign-in with the refresh token in the desktop's credential store, and the web-API client on the
// shared HTTP client.
void build_airline_client(Program& p, app::AppHandle& shell, const StartupOptions& options) {
  api::AuthOptions auth;
  auth.base_url = p.state.base_url;
  auth.http = p.state.http;
  auth.credentials = options.credentials ? options.credentials : api::make_secret_service_store();
  p.airline.shell = &shell;
  p.airline.auth = std::make_shared<api::AuthClient>(std::move(auth));
  p.airline.api = std::make_shared<const api::ApiClient>(api::ApiClient::for_auth(p.airline.auth));
}

Status open_flight_store(Program& p, const Places& places) {
  auto store = flight::open_store(places.data / kStoreFileName);
  if (!store) return store.error();
  if (auto schema = (*store)->apply_store_schema(); !schema) return schema.error();
  // SQLite opens a file it may not write for reading only, without a word, and every write of
  // the next flight would fail: the pilot hears of it now, before flying.
  if ((*store)->read_only()) {
    return fail(fmt::format(
        "The flight store {} is read-only (it may belong to another user), so no flight could be kept. "
        "Make the file and its folder writable for your user, then start Trelon ACARS again.",
        (*store)->path().string()));
  }
  p.store = *store;
  return {};
}

// The stored flight, active again exactly as it was saved (an unreadable one is left in the store
// and not restored); the flight service around it; the simulator hub, feeding it every sample of
// the active simulator. Both links are only built here: the simulator choice starts them later.
void build_flight_and_sim(Program& p) {
  flight::FlightServiceOptions flight_options;
  flight_options.api = *p.airline.api;
  flight_options.store = p.store;
  flight_options.restored = flight::load_active_flight(*p.store);
  p.state.flight = std::make_shared<flight::FlightService>(std::move(flight_options));
  sim::xplane::XplaneLinkOptions xplane;
  xplane.http = p.state.http;
  p.state.hub = std::make_shared<sim::Hub>(
      sim::HubLinks{sim::msfs_link_starter(), sim::xplane::xplane_link_starter(*p.runtime, std::move(xplane))},
      p.state.flight);
  p.airline.flight_active = [flight = p.state.flight] { return flight->flight_active(); };
}

// The crew manager, with its own copy of the web-API client; its stations reach each other over
// WebRTC, signalled through the airline's mailbox.
void build_crew_manager(Program& p) {
  rt::Runtime& runtime = *p.runtime;
  crew::CrewManagerOptions crew;
  crew.api = crew::CrewApi{*p.airline.api, &runtime};
  crew.start_sim = [](const crewcore::Profile& profile) { return sim::crew::start_crew_sim(profile); };
  crew.env.executor = runtime.executor();
  crew::RtcContext rtc;
  rtc.runtime = &runtime;
  rtc.timers = &rt::real_timers();
  crew.connector = std::make_shared<crew::RtcConnector>(rtc);
  crew.aircraft_title = [hub = std::weak_ptr(p.state.hub)]() -> std::optional<std::string> {
    auto h = hub.lock();
    auto snapshot = h ? sim::read_hub_sim(*h) : std::nullopt;
    if (!snapshot) return std::nullopt;
    return snapshot->aircraft.title;
  };
  crew.active_pirep = [flight = std::weak_ptr(p.state.flight)] {
    std::optional<std::string> pirep;
    if (auto f = flight.lock()) {
      f->with_flight([&](const std::optional<flight::ActiveFlight>& active) {
        if (active) pirep = active->ctx.pirep_id;
      });
    }
    return pirep;
  };
  p.state.crew = crew::CrewManager::create(std::move(crew));
}

// Weak: the flight service's own listener holds this reader.
ActiveFlightTrayReader tray_flight_reader(const Program& p) {
  return [weak = std::weak_ptr(p.state.flight)](const auto& use) {
    if (auto flight = weak.lock()) return app::read_tray_flight(*flight, use);
    use(std::nullopt);
  };
}

// The update state, and what update passes need of the program: events for the page, the
// build-time update settings, and the install that restarts into the new version with this
// launch's arguments. The main window lives until exit (closing only hides it), so the update
// loops run as long as the program does.
std::shared_ptr<api::UpdateApp> build_updates(Program& p, app::AppHandle& shell, const StartupOptions& options,
                                              const Places& places) {
  p.state.updates = std::make_shared<api::Updates>();
  auto update_app = std::make_shared<api::UpdateApp>();
  update_app->runtime = p.runtime;
  update_app->timers = &rt::real_timers();
  update_app->emit = [&shell](std::string_view name, const json::Json& payload) {
    app::events::emit(shell, name, payload);
  };
  update_app->updater = api::default_updater_config();
  update_app->install = api::program_installer(options.args, [&p] {
    if (p.tray) p.tray->flush();
  });
  update_app->enabled = places.executable && api::looks_for_updates(update_app->updater.public_key, *places.executable);
  update_app->main_window_exists = [] { return true; };
  update_app->stop = *p.stop;
  return update_app;
}

// The application state's remaining parts, what bootstrap answers, and the command table.
void add_commands(Program& p, app::AppHandle& shell, const StartupOptions& options, const Places& places,
                  const std::shared_ptr<api::UpdateApp>& update_app) {
  rt::Runtime& runtime = *p.runtime;
  p.deps.shell = &shell;
  p.deps.state = &p.state;
  p.deps.version = p.ctx->version;
  p.deps.settings_effects.set_launch_at_login = launch_at_login_switch(
      options.env, places.executable ? *places.executable : std::filesystem::path("trelon-acars"));
  p.deps.settings_effects.apply_sim = [hub = p.state.hub](SimChoice choice) {
    sim::apply_sim_setting(*hub, choice);
  };
  // get_sim answers from the same source as bootstrap's "sim".
  p.deps.bootstrap.sim = [hub = p.state.hub] { return sim::get_sim(*hub); };
  p.deps.bootstrap.signed_in = [auth = p.airline.auth] { return auth->load_refresh_token().has_value(); };
  p.deps.bootstrap.flight = [flight = p.state.flight] { return app::flight_view_answer(*flight); };
  p.deps.bootstrap.crew_session = [crew = p.state.crew] { return crew::crew_status_json(crew->crew_status_snapshot()); };
  p.deps.bootstrap.crew = [flight = p.state.flight] {
    return flight::crew_presence_json(flight::read_presence_context(*flight));
  };
  p.flight = app::FlightDeps{p.state.flight, p.state.hub, p.airline.api, p.ctx->version};
  p.deps.page_bootstrapped = [events = p.page_events.get()] { events->page_bootstrapped(); };
  p.deps.bootstrap.update = [u = p.state.updates] { return api::update_status_json(api::read_update_status(*u)); };
  p.deps.bootstrap.required = [u = p.state.updates] {
    return api::update_required_json(api::read_required_update(*u));
  };
  p.airline.updates = p.state.updates;
  p.airline.update_app = update_app;
  p.airline.base_url = p.state.base_url;
  p.airline.start_update_check = [update_app, base = p.state.base_url, http = p.state.http, u = p.state.updates] {
    api::start_required_update_task(update_app, base, http, u);
  };
  app::add_bridge_commands(p.bridge, p.deps);
  app::add_airline_commands(p.bridge, runtime, p.airline);
  app::add_flight_commands(p.bridge, runtime, p.flight);
  app::add_filing_commands(p.bridge, runtime, p.state.flight);
  app::add_pmdg_commands(p.bridge, runtime);
  app::add_crew_commands(p.bridge, runtime, p.state.crew);
}

// The tray and the window's close request. Quit asks the pilot first while a flight is active.
Status build_tray(Program& p, app::AppHandle& shell, const StartupOptions& options) {
  const TrayActions tray_actions{
      p.airline.flight_active,
      [&shell] { shell.show_main_window(); },
      [&shell](std::string_view event) { app::events::emit(shell, event, nullptr); },
      // The tray host still waits for the answer to its click: send it before the process ends.
      [&p, &shell](int code) {
        if (p.tray) p.tray->flush();
        shell.exit(code);
      },
  };
  auto tray = desktop::Tray::create(
      desktop::TrayCallbacks{[&shell] { shell.show_main_window(); },
                             [tray_actions](std::string_view id) { on_tray_menu_item(id, tray_actions); }},
      desktop::TrayText{tray_status_text(std::nullopt), std::string(kTrayTitle)});
  if (!tray) return tray.error();
  p.tray = std::move(*tray);
  p.close_requested = [&p, tray_actions] { return on_close_request(p.tray->registered(), tray_actions); };
  const desktop::MainThreadPoster post =
      options.post_to_main ? options.post_to_main : [](std::function<void()> fn) { fn(); };
  p.state.tray_status = std::make_shared<TrayStatusRelay>(
      post, [tray = p.tray.get()](const std::string& text) { tray->set_text({text, tray_tooltip(text)}); });
  return {};
}

// The sign-in state's own event, the flight view (event "flight", the tray text and the crew
// session's flight link), filed reports, presence (event "crew"), the simulator view and the crew
// status.
void add_listeners(Program& p, app::AppHandle& shell) {
  p.state.flight->set_flight_view_listener([&shell, relay = p.state.tray_status, tray_flight = tray_flight_reader(p),
                                            crew = std::weak_ptr(p.state.crew)](std::optional<flight::FlightView> view) {
    // A hosted crew session is linked to the active flight's PIREP before the page hears of it.
    if (auto c = crew.lock()) c->attach_session_pirep(view ? std::optional(view->ctx.pirep_id) : std::nullopt);
    app::events::emit(shell, app::events::kFlight, flight::flight_view_json(view));
    update_tray_status(*relay, tray_flight);
  });
  // A report the uploader filed reaches the page as the answer of a filing by hand would.
  p.state.flight->set_filed_listener([&shell](const json::Json& filed) {
    app::events::emit(shell, app::events::kFiled, filed);
  });
  flight::set_presence_listener(*p.state.flight, [&shell](std::optional<flight::CrewPresenceAck> ack) {
    app::events::emit(shell, app::events::kCrew, flight::crew_presence_json(ack));
  });
  p.airline.auth->set_auth_changed_listener([&shell](const api::AuthChanged& changed) {
    app::events::emit(shell, app::events::kAuthChanged, api::to_json(changed));
  });
  sim::set_sim_view_emitter(*p.state.hub, [&shell](const sim::SimView& view) {
    app::events::emit(shell, app::events::kSim, sim::sim_view_json(view));
  });
  // A pushed sample's flight and simulator views reach the page in one delivery.
  sim::set_push_scope(*p.state.hub, [events = p.page_events.get()](const std::function<void()>& publish) {
    events->deliver_together(publish);
  });
  p.state.crew->set_crew_session_emitter([&shell](const std::optional<crew::CrewSessionStatus>& status) {
    app::events::emit(shell, app::events::kCrewSession, crew::crew_status_json(status));
  });
}

// First the report uploader (a restored flight's queued rows and report go out at once), presence
// reports, the online-network feed, then the simulator choice (its links), the access-token
// refresh and the update loops. Each watches the program's stop signal.
void start_background_tasks(Program& p, const StartupOptions& options,
                            const std::shared_ptr<api::UpdateApp>& update_app) {
  rt::Runtime& runtime = *p.runtime;
  {
    flight::UploaderOptions uploader;
    uploader.stop = *p.stop;
    flight::spawn_report_uploader(p.state.flight, runtime, std::move(uploader));
  }
  // Presence reports go out as tasks of their own, ended with the program.
  flight::attach_presence(p.state.flight, runtime, p.state.hub, *p.stop);
  {
    flight::NetworkFeedOptions feed;
    feed.stop = *p.stop;
    const Settings settings = p.state.settings.get();
    if (settings.vatsim_feed_host) feed.hosts.vatsim = *settings.vatsim_feed_host;
    if (settings.fsdn_feed_host) feed.hosts.fsdn = *settings.fsdn_feed_host;
    flight::spawn_network_feed(p.state.flight, runtime, p.state.http, std::move(feed));
  }
  sim::apply_sim_setting(*p.state.hub, p.state.settings.get().sim);
  rt::spawn(runtime, api::run_token_refresh(p.airline.auth, runtime, rt::real_timers(), *p.stop));
  // The start-up install waits while a flight is active.
  if (options.start_update_loops) {
    api::start_update_tasks(update_app, p.state.updates, p.state.http, p.state.base_url,
                            [&p] { return p.airline.flight_active && p.airline.flight_active(); });
  }
}

// The installer threads (in-sim module package, vPilot's rules), each only when its folder
// resolves. Without the simulators' folders they end at once and say nothing.
void start_installers(Program& p, const Places& places, const StartupOptions& options) {
  if (places.executable) {
    if (auto resources = sim::resource_folder_for(*places.executable)) {
      sim::spawn_module_install(*resources, options.env);
    }
  }
  sim::spawn_vpilot_install(places.data, options.env, *p.runtime, rt::real_timers());
}

// Later launches and the links given at launch. An accepted sign-in callback completes the sign-in
// as a task of its own (it awaits the airline); its outcome reaches the page as "auth-changed".
void follow_launches(Program& p, app::AppHandle& shell, const StartupOptions& options) {
  const DeepLinkActions links{
      [&shell] { shell.show_main_window(); },
      [auth = p.airline.auth, runtime = p.runtime](const std::string& link) {
        api::start_sign_in_completion(auth, *runtime, link);
      },
  };
  if (p.instance && options.post_to_main) {
    // The launch's activation token lets the window take the focus from it (Wayland and X11
    // desktops refuse a window that just asks for it).
    p.instance->listen(options.post_to_main, [links, &shell](desktop::Handover handover) {
      DeepLinkActions with_token = links;
      with_token.show_window = [&shell, token = std::move(handover.activation_token)] {
        shell.activate_main_window(token);
      };
      on_second_instance(handover.args, with_token);
    });
  }
  on_deep_links(deep_links_at_launch(options.args), links);
}

// The tray text (from a restored flight too, which is not published), then the window. A
// minimised start leaves the window hidden only when a tray host shows the icon: without one
// (stock GNOME) nothing would lead the pilot back to it.
void show_window(Program& p, app::AppHandle& shell, const StartupOptions& options) {
  update_tray_status(*p.state.tray_status, tray_flight_reader(p));
  if (!started_minimized(options.args)) {
    shell.show_main_window();
  } else {
    p.tray->when_host_known([&shell](bool shown) {
      if (!shown) shell.show_main_window();
    });
  }
}

}  // namespace

Status setup_app(Program& p, app::AppHandle& desktop_shell, const StartupOptions& options) {
  p.page_events = std::make_unique<app::PageEvents>(desktop_shell);
  app::AppHandle& shell = *p.page_events;

  auto places = resolve_places(options);
  if (!places) return places.error();
  read_settings(p, *places);
  build_airline_client(p, shell, options);
  if (auto store = open_flight_store(p, *places); !store) return store.error();
  build_flight_and_sim(p);
  build_crew_manager(p);
  const auto update_app = build_updates(p, shell, options, *places);
  add_commands(p, shell, options, *places, update_app);
  if (auto tray = build_tray(p, shell, options); !tray) return tray.error();
  add_listeners(p, shell);
  start_background_tasks(p, options, update_app);
  start_installers(p, *places, options);
  follow_launches(p, shell, options);
  show_window(p, shell, options);
  return {};
}

}  // namespace tre
