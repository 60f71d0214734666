#include "sim/sim_json.hpp"

#include <string>

namespace tre::sim {

using json::Json;

namespace {

Result<std::uint8_t> read_u8(const Json& value) {
  auto v = json::read_u32(value);
  if (!v) {
    // Keep the reader's wording but name the narrower type.
    std::string message = v.error().message;
    if (auto pos = message.rfind("expected u32"); pos != std::string::npos) {
      message.replace(pos, 12, "expected u8");
    }
    return fail(message);
  }
  if (*v > 255) return fail("invalid value: integer `" + std::to_string(*v) + "`, expected u8");
  return static_cast<std::uint8_t>(*v);
}

Json opt_bool(const std::optional<bool>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json shared_seat_json(const std::optional<SharedSeat>& seat) {
  if (!seat) return nullptr;
  Json out = Json::object();
  out["guest"] = seat->guest;
  out["role"] = seat->role;
  return out;
}

Result<std::optional<SharedSeat>> read_shared_seat(const Json& value) {
  if (value.is_null()) return std::optional<SharedSeat>{};
  auto rec = json::Record::open(value, "struct SharedSeat", {"guest", "role"});
  if (!rec) return rec.error();
  SharedSeat seat;
  auto guest = rec->required<bool>("guest", json::read_bool);
  if (!guest) return guest.error();
  seat.guest = *guest;
  auto role = rec->required<std::uint8_t>("role", read_u8);
  if (!role) return role.error();
  seat.role = *role;
  return std::optional<SharedSeat>(seat);
}

Json sim_state_json(const SimState& s) {
  Json o = Json::object();
  o["t"] = s.t;
  o["atMs"] = s.at_ms;
  o["lat"] = s.lat;
  o["lon"] = s.lon;
  o["altFt"] = s.alt_ft;
  o["pressAltFt"] = s.press_alt_ft;
  o["indAltFt"] = s.ind_alt_ft;
  o["aglFt"] = s.agl_ft;
  o["headingTrue"] = s.heading_true;
  o["gsKt"] = s.gs_kt;
  o["iasKt"] = s.ias_kt;
  o["vsFpm"] = s.vs_fpm;
  o["onGround"] = s.on_ground;
  o["parkingBrake"] = s.parking_brake;
  o["fuelKg"] = s.fuel_kg;
  o["weightKg"] = s.weight_kg;
  o["engineCount"] = s.engine_count;
  o["enginesRunning"] = s.engines_running;
  o["beacon"] = s.beacon;
  o["landingLights"] = s.landing_lights;
  o["strobe"] = s.strobe;
  o["gearDown"] = s.gear_down;
  o["flaps"] = s.flaps;
  o["pitchDeg"] = s.pitch_deg;
  o["gForce"] = s.g_force;
  o["doorsOpen"] = opt_bool(s.doors_open);
  o["paused"] = s.paused;
  o["slew"] = s.slew;
  o["pushback"] = s.pushback;
  o["overspeed"] = s.overspeed;
  o["stall"] = s.stall;
  o["crashed"] = s.crashed;
  o["simRate"] = s.sim_rate;
  o["transponderOn"] = s.transponder_on;
  o["sharedSeat"] = shared_seat_json(s.shared_seat);
  return o;
}

Json sim_state_json(const std::optional<SimState>& sample) {
  return sample ? sim_state_json(*sample) : Json(nullptr);
}

Result<std::optional<SimState>> read_sim_state(const Json& value) {
  if (value.is_null()) return std::optional<SimState>{};
  auto opened = json::Record::open(
      value, "struct SimState",
      {"t",        "atMs",          "lat",         "lon",        "altFt",          "pressAltFt",
       "indAltFt", "aglFt",         "headingTrue", "gsKt",       "iasKt",          "vsFpm",
       "onGround", "parkingBrake",  "fuelKg",      "weightKg",   "engineCount",    "enginesRunning",
       "beacon",   "landingLights", "strobe",      "gearDown",   "flaps",          "pitchDeg",
       "gForce",   "doorsOpen",     "paused",      "slew",       "pushback",       "overspeed",
       "stall",    "crashed",       "simRate",     "transponderOn", "sharedSeat"});
  if (!opened) return opened.error();
  const json::Record& rec = *opened;
  SimState s;
  std::optional<Error> error;

  auto num = [&](std::string_view key, double& out) {
    if (error) return;
    auto v = rec.required<double>(key, json::read_f64_or_nan);
    if (v) out = *v; else error = v.error();
  };
  auto num_or_zero = [&](std::string_view key, double& out) {
    if (error) return;
    auto v = rec.with_default<double>(key, 0.0, json::read_f64_or_nan);
    if (v) out = *v; else error = v.error();
  };
  auto flag = [&](std::string_view key, bool& out) {
    if (error) return;
    auto v = rec.required<bool>(key, json::read_bool);
    if (v) out = *v; else error = v.error();
  };
  auto small = [&](std::string_view key, std::uint8_t& out) {
    if (error) return;
    auto v = rec.required<std::uint8_t>(key, read_u8);
    if (v) out = *v; else error = v.error();
  };

  num("t", s.t);
  if (!error) {
    auto v = rec.required<std::int64_t>("atMs", json::read_i64);
    if (v) s.at_ms = *v; else error = v.error();
  }
  num("lat", s.lat);
  num("lon", s.lon);
  num("altFt", s.alt_ft);
  num_or_zero("pressAltFt", s.press_alt_ft);
  num_or_zero("indAltFt", s.ind_alt_ft);
  num("aglFt", s.agl_ft);
  num("headingTrue", s.heading_true);
  num("gsKt", s.gs_kt);
  num("iasKt", s.ias_kt);
  num("vsFpm", s.vs_fpm);
  flag("onGround", s.on_ground);
  flag("parkingBrake", s.parking_brake);
  num("fuelKg", s.fuel_kg);
  num("weightKg", s.weight_kg);
  small("engineCount", s.engine_count);
  small("enginesRunning", s.engines_running);
  flag("beacon", s.beacon);
  flag("landingLights", s.landing_lights);
  flag("strobe", s.strobe);
  flag("gearDown", s.gear_down);
  num("flaps", s.flaps);
  num("pitchDeg", s.pitch_deg);
  num("gForce", s.g_force);
  if (!error) {
    auto v = rec.optional<bool>("doorsOpen", json::read_bool);
    if (v) s.doors_open = *v; else error = v.error();
  }
  flag("paused", s.paused);
  flag("slew", s.slew);
  flag("pushback", s.pushback);
  flag("overspeed", s.overspeed);
  flag("stall", s.stall);
  flag("crashed", s.crashed);
  num("simRate", s.sim_rate);
  if (!error) {
    auto v = rec.with_default<bool>("transponderOn", false, json::read_bool);
    if (v) s.transponder_on = *v; else error = v.error();
  }
  if (!error) {
    if (const Json* seat = rec.find("sharedSeat")) {
      auto v = read_shared_seat(*seat);
      if (v) s.shared_seat = *v; else error = v.error();
    }
  }
  if (error) return *error;
  return std::optional<SimState>(s);
}

Json sim_kind_to_json(SimKind kind) {
  return std::string(sim_kind_json(kind));
}

Result<SimKind> read_sim_kind(const Json& value) {
  auto index = json::read_variant(value, {"MSFS", "XPLANE"});
  if (!index) return index.error();
  return *index == 0 ? SimKind::Msfs : SimKind::Xplane;
}

Json link_status_json(const LinkStatus& status) {
  Json o = Json::object();
  o["sim"] = sim_kind_to_json(status.sim);
  o["state"] = std::string(link_state_json(status.state));
  o["message"] = status.message;
  return o;
}

}  // namespace tre::sim
