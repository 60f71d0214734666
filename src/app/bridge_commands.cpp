#include "app/bridge_commands.hpp"

namespace tre::app {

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

std::string bootstrap_answer(std::string_view version, std::string_view base_url,
                             const SettingsCell& settings, const BootstrapSources& sources) {
  // The credential store is read before any lock is taken.
  bool signed_in = sources.signed_in ? sources.signed_in() : false;
  auto read = [](const std::function<json::Json()>& source, json::Json empty) {
    return source ? source() : std::move(empty);
  };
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
    return bootstrap_answer(d->version, d->state->base_url, d->state->settings, d->bootstrap);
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

  bridge.on_immediate("quit_app", [d](const CommandArgs&) -> Answer {
    // The answer may never reach the page: the process ends right after.
    d->shell->exit(0);
    return std::string("null");
  });
}

}  // namespace tre::app
