#include "app/bridge_commands.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "crewcore/builtin_profiles.hpp"
#include "sim/finder.hpp"
#include "sim/msfs/msfs_link.hpp"

namespace tre::app {

namespace {

Answer json_answer(const json::Json& value) { return json::write_compact(value); }

json::Json read_or(const std::function<json::Json()>& source, json::Json empty) {
  return source ? source() : std::move(empty);
}

// The commands of the simulator links, flight tracking and the crew sessions that the program's
// state already answers while those parts are missing: each answer is what its owner gives with
// nothing to report. The owners replace them as they arrive.
void add_answers_from_state(CommandBridge& bridge, const BridgeDeps* d) {
  bridge.on_immediate("get_sim", [d](const CommandArgs&) {
    return json_answer(read_or(d->bootstrap.sim, empty_sim_view()));
  });
  bridge.on_immediate("get_flight", [d](const CommandArgs&) {
    return json_answer(read_or(d->bootstrap.flight, nullptr));
  });
  bridge.on_immediate("crew_status", [d](const CommandArgs&) {
    return json_answer(read_or(d->bootstrap.crew_session, nullptr));
  });
  // The page opened the simulator card: a simulator link that finds no server looks for the
  // simulator's folders again at its next attempt, so that the card says what is true.
  bridge.on_immediate("look_for_simulator", [](const CommandArgs&) -> Answer {
    sim::request_simulator_look();
    return "null";
  });
  bridge.on_immediate("check_departure", [d](const CommandArgs& args) {
    return json_answer(d->check_departure ? d->check_departure(args.text("depIcao"))
                                          : departure_not_connected());
  });
  // The finder slot lives in the program's state; a bridge without one (tests) keeps its own.
  auto finder = d->state ? d->state->finder : nullptr;
  if (!finder) finder = std::make_shared<sim::FinderSlot>();
  if (d->state) d->state->finder = finder;
  bridge.on_immediate("finder_start", [finder](const CommandArgs&) -> Answer {
    finder->start();
    return "null";
  });
  bridge.on_immediate("finder_poll", [finder](const CommandArgs&) { return json_answer(finder->poll()); });
  bridge.on_immediate("finder_stop", [finder](const CommandArgs&) -> Answer {
    finder->stop();
    return "null";
  });
  bridge.on_immediate("crew_action", [](const CommandArgs&) -> Answer {
    return fail(std::string(kNoCrewSession));
  });
  // Leaving without a session publishes nothing new and calls nobody.
  bridge.on_immediate("crew_leave", [](const CommandArgs&) -> Answer { return "null"; });
  // Task commands, answered at once while their owner is missing.
  bridge.on_immediate("start_flight", [](const CommandArgs&) -> Answer {
    return fail(std::string(kConnectSimulator));
  });
  bridge.on_immediate("file_flight", [](const CommandArgs&) -> Answer {
    return fail(std::string(kNoFlightToFile));
  });
  // Cancelling without an active flight sends nothing.
  bridge.on_immediate("cancel_flight", [](const CommandArgs&) -> Answer { return "null"; });
}

}  // namespace

json::Json empty_sim_view() {
  json::Json v = json::Json::object();
  v["active"] = nullptr;
  v["statuses"] = json::Json::array();
  v["info"] = nullptr;
  v["lat"] = nullptr;
  v["lon"] = nullptr;
  v["onGround"] = nullptr;
  v["nearestIcao"] = nullptr;
  v["nearestNm"] = nullptr;
  return v;
}

json::Json departure_not_connected() {
  json::Json v = json::Json::object();
  v["connected"] = false;
  v["ok"] = false;
  v["distanceNm"] = nullptr;
  v["message"] = kConnectSimulator;
  return v;
}

json::Json profile_info_answer(std::string_view title) {
  // Choosing a profile loads all nine built-in texts (about 14 ms, on the main thread); the page
  // asks again and again for the one aircraft loaded in the simulator, so the last answer is kept.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, json::Json>> last;
  std::lock_guard lock(mutex);
  if (last && last->first == title) return last->second;
  const crewcore::ProfileInfo info = crewcore::profile_info(crewcore::find_embedded_profile(title));
  json::Json v = json::Json::object();
  v["name"] = info.name;
  v["label"] = info.label;
  v["version"] = info.version;
  v["varCount"] = info.var_count;
  v["generic"] = info.generic;
  last.emplace(std::string(title), v);
  return v;
}

std::string bootstrap_answer(std::string_view version, std::string_view base_url,
                             const SettingsCell& settings, const BootstrapSources& sources) {
  // The credential store is read before any lock is taken.
  bool signed_in = sources.signed_in ? sources.signed_in() : false;
  const auto read = read_or;
  json::Json info = json::Json::object();
  info["version"] = version;
  info["platform"] = kPlatform;
  info["signedIn"] = signed_in;
  info["baseUrl"] = base_url;
  // The settings lock is taken first and held while the services are read, one after another.
  settings.with_lock([&](const Settings& current) {
    info["settings"] = settings_to_json(current);
    info["sim"] = read(sources.sim, empty_sim_view());
    info["flight"] = read(sources.flight, nullptr);
    info["crew"] = read(sources.crew, nullptr);
    info["crewSession"] = read(sources.crew_session, nullptr);
    info["update"] = read(sources.update, json::Json{{"state", "idle"}});
    info["required"] = read(sources.required, nullptr);
  });
  return json::write_compact(info);
}

std::optional<std::string> link_target(std::string_view url, std::string_view base_url) {
  std::string target(url);
  if (!target.empty() && target[0] == '/') {
    std::string_view base = base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    target = std::string(base) + target;
  }
  if (target.size() < 8 || target.compare(0, 8, "https://") != 0) return std::nullopt;
  return target;
}

void add_bridge_commands(CommandBridge& bridge, const BridgeDeps& deps) {
  const BridgeDeps* d = &deps;

  bridge.on_immediate("bootstrap", [d](const CommandArgs&) -> Answer {
    std::string info =
        bootstrap_answer(d->version, d->state->base_url, d->state->settings, d->bootstrap);
    // Events held for the page go out after this answer, never before it.
    if (d->page_bootstrapped) d->page_bootstrapped();
    return info;
  });

  bridge.on_immediate("save_settings", [d](const CommandArgs& args) -> Answer {
    auto next = read_settings(args.record("settings"));
    if (!next) return fail(invalid_args("settings", "save_settings", next.error().message));
    auto saved =
        save_settings(d->state->settings, d->state->settings_path, *next, d->settings_effects);
    if (!saved) return saved.error();
    return settings_compact(*saved);
  });

  bridge.on_immediate("open_link", [d](const CommandArgs& args) -> Answer {
    auto target = link_target(args.text("url"), d->state->base_url);
    if (!target) return fail(std::string(kLinkRefused));
    if (!d->shell->open_url(*target)) return fail(std::string(kBrowserFailed));
    return std::string("null");
  });

  bridge.on_immediate("crew_profile_info", [](const CommandArgs& args) {
    return json_answer(profile_info_answer(args.text("title")));
  });

  add_answers_from_state(bridge, d);

  bridge.on_immediate("quit_app", [d](const CommandArgs&) -> Answer {
    // The answer may never reach the page: the process ends right after.
    d->shell->exit(0);
    return std::string("null");
  });
}

}  // namespace tre::app
