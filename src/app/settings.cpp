#include "app/settings.hpp"

#include "app/base_url.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace tre {

namespace {

constexpr std::string_view kRecord = "struct Settings";

Result<SimChoice> read_sim_choice(const json::Json& v) {
  auto i = json::read_variant(v, {"auto", "msfs", "xplane"});
  if (!i) return i.error();
  return static_cast<SimChoice>(*i);
}

Result<WeightUnit> read_weight_unit(const json::Json& v) {
  auto i = json::read_variant(v, {"kg", "lb"});
  if (!i) return i.error();
  return static_cast<WeightUnit>(*i);
}

}  // namespace

std::string_view sim_choice_name(SimChoice choice) {
  switch (choice) {
    case SimChoice::Auto: return "auto";
    case SimChoice::Msfs: return "msfs";
    case SimChoice::Xplane: return "xplane";
  }
  return "auto";
}

std::string_view weight_unit_name(WeightUnit unit) {
  switch (unit) {
    case WeightUnit::Kg: return "kg";
    case WeightUnit::Lb: return "lb";
  }
  return "kg";
}

json::Json settings_to_json(const Settings& s) {
  json::Json out = json::Json::object();
  out["sim"] = std::string(sim_choice_name(s.sim));
  out["launchAtLogin"] = s.launch_at_login;
  out["units"] = std::string(weight_unit_name(s.units));
  out["baseUrlOverride"] = s.base_url_override ? json::Json(*s.base_url_override) : json::Json(nullptr);
  out["radio"] = s.radio;
  return out;
}

std::string settings_compact(const Settings& s) { return json::write_compact(settings_to_json(s)); }

std::string settings_file_text(const Settings& s) {
  json::Json out = settings_to_json(s);
  if (s.vatsim_feed_host) out["vatsimFeedHost"] = *s.vatsim_feed_host;
  if (s.fsdn_feed_host) out["fsdnFeedHost"] = *s.fsdn_feed_host;
  return json::write_pretty(out);
}

Result<Settings> read_settings(const json::Json& value) {
  auto rec = json::Record::open(value, kRecord, {"sim", "launchAtLogin", "units", "baseUrlOverride", "radio"}, 0);
  if (!rec) return rec.error();
  Settings out;
  auto sim = rec->with_default<SimChoice>("sim", out.sim, read_sim_choice);
  if (!sim) return sim.error();
  auto launch = rec->with_default<bool>("launchAtLogin", out.launch_at_login, json::read_bool);
  if (!launch) return launch.error();
  auto units = rec->with_default<WeightUnit>("units", out.units, read_weight_unit);
  if (!units) return units.error();
  auto base = rec->optional<std::string>("baseUrlOverride", json::read_string);
  if (!base) return base.error();
  auto radio = rec->with_default<bool>("radio", out.radio, json::read_bool);
  if (!radio) return radio.error();
  out.sim = *sim;
  out.launch_at_login = *launch;
  out.units = *units;
  out.base_url_override = std::move(*base);
  out.radio = *radio;
  if (value.is_object()) {
    // The feed hosts are the file's own extras, which only a hand edits: one that does not read is
    // left out alone (its built-in default serves) instead of costing the pilot's five settings.
    for (auto [key, host] : {std::pair{"vatsimFeedHost", &out.vatsim_feed_host},
                             std::pair{"fsdnFeedHost", &out.fsdn_feed_host}}) {
      auto hosts = json::Record::open(value, kRecord, {key}, 0);
      if (!hosts) continue;
      json::Fields f(*hosts);
      std::optional<std::string> read;
      f.optional(key, read, json::read_string);
      if (!f.error()) *host = std::move(read);
    }
  }
  return out;
}

Result<Settings> parse_settings_text(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read_settings(*doc);
}

Settings read_settings_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text || !utf8::is_valid(*text)) return Settings{};
  auto s = parse_settings_text(*text);
  return s ? std::move(*s) : Settings{};
}

Result<Settings> save_settings(SettingsCell& current, const std::filesystem::path& settings_path,
                               const Settings& page_next, const SettingsEffects& effects) {
  const Settings before = current.get();
  // The page does not know the feed hosts: they stay as the file had them.
  Settings next = page_next;
  next.vatsim_feed_host = before.vatsim_feed_host;
  next.fsdn_feed_host = before.fsdn_feed_host;

  // An address start-up would refuse is refused here, with the reason, instead of being saved and
  // silently replaced by the built-in one at the next start. A blank one means none.
  if (next.base_url_override && !utf8::trim(*next.base_url_override).empty()) {
    if (auto base = check_base_url(*next.base_url_override); !base) return base.error();
  }

  const bool switch_launch = next.launch_at_login != before.launch_at_login;
  if (switch_launch) {
    if (!effects.set_launch_at_login || !effects.set_launch_at_login(next.launch_at_login)) {
      return fail(std::string(kLaunchAtLoginFailed));
    }
  }

  // From here a failure must not leave the login registration out of step with the record, which
  // stays as it was: switch it back (a failure to do so cannot be reported any better).
  auto file_failed = [&]() -> Result<Settings> {
    if (switch_launch) (void)effects.set_launch_at_login(before.launch_at_login);
    return fail(std::string(kSaveFailed));
  };

  const auto folder = settings_path.parent_path();
  if (!folder.empty() && !fs::create_folders(folder)) return file_failed();
  auto temp = settings_path;
  temp.replace_extension("json.tmp");
  if (!fs::write_file_atomic(settings_path, settings_file_text(next), temp)) return file_failed();

  if (next.sim != before.sim && effects.apply_sim) effects.apply_sim(next.sim);
  current.replace(next);
  return next;
}

}  // namespace tre
