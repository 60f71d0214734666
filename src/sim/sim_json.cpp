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
  json::Fields f(*rec);
  SharedSeat seat;
  f.required("guest", seat.guest, json::read_bool);
  f.required("role", seat.role, read_u8);
  if (f.error()) return *f.error();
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
  o["doorsOpen"] = json::or_null(s.doors_open);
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
  json::Fields f(*opened);
  SimState s;
  // A number written from a non-finite double comes back as NaN.
  auto num = [&](std::string_view key, double& out) {
    f.required(key, out, json::read_f64_or_nan);
  };
  auto num_or_zero = [&](std::string_view key, double& out) {
    f.with_default(key, out, 0.0, json::read_f64_or_nan);
  };
  auto flag = [&](std::string_view key, bool& out) { f.required(key, out, json::read_bool); };
  auto small = [&](std::string_view key, std::uint8_t& out) { f.required(key, out, read_u8); };

  num("t", s.t);
  f.required("atMs", s.at_ms, json::read_i64);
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
  f.optional("doorsOpen", s.doors_open, json::read_bool);
  flag("paused", s.paused);
  flag("slew", s.slew);
  flag("pushback", s.pushback);
  flag("overspeed", s.overspeed);
  flag("stall", s.stall);
  flag("crashed", s.crashed);
  num("simRate", s.sim_rate);
  f.with_default("transponderOn", s.transponder_on, false, json::read_bool);
  f.with_default("sharedSeat", s.shared_seat, std::nullopt, read_shared_seat);
  if (f.error()) return *f.error();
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
