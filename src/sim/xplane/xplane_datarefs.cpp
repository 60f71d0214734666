/*
 * Turns X-Plane's web API traffic into simulator samples. The dataref table pairs each dataref
 * name with a field column. The capabilities and dataref-list documents are read first, and
 * lookup_url asks for the ids. build_subscription turns the ids found into a subscribe message and
 * an id-sorted field map. apply_message stores each update's values by field in XplaneValues, and
 * publish_xplane_state converts them with convert_datarefs and sends an identity message and a
 * sample to the hub. Elevation, height above ground and ground speed arrive in meters and meters
 * per second and are converted here.
 */
#include "sim/xplane/xplane_datarefs.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/form.hpp"
#include "core/utf8.hpp"

namespace tre::sim::xplane {

namespace {

constexpr std::array<std::uint32_t, 8> kEightEngines{0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<std::uint32_t, 10> kTenDoors{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// A simulator row; indices lists the array elements to subscribe and stays empty for a scalar
// dataref.
constexpr XplaneDataref row(std::string_view name, XplaneField field, bool required,
                            std::span<const std::uint32_t> indices = {}) {
  return XplaneDataref{name, indices, field, required, false};
}

// Add-on rows are never required and have no indices; the last flag marks them for the add-on name
// list and keeps them out of the simulator list.
constexpr XplaneDataref addon_row(std::string_view name, XplaneField field) {
  return XplaneDataref{name, {}, field, false, true};
}

// Fields that the conversion reads by name; the numbers are the table's field column.
enum F : XplaneField {
  kLat = 0, kLon = 1, kElevation = 2, kPressureAlt = 3, kIndicatedAlt = 4, kAgl = 5, kHeading = 6,
  kGroundSpeed = 7, kIas = 8, kVs = 9, kOnGround = 10, kParkBrake = 11, kFuel = 12, kWeight = 13,
  kNumEngines = 14, kEngineRunning = 15, kN1 = 16, kBeacon = 17, kLanding = 18, kStrobe = 19,
  kGear = 20, kFlaps = 21, kPitch = 22, kG = 23, kPaused = 24, kSimSpeed = 25, kGroundSpeedMult = 26,
  kReplay = 27, kDoors = 28, kCrashed = 29, kPushback = 30, kOverVne = 31, kOverVfe = 32,
  kOverVle = 33, kStall = 34, kTransponder = 35, kSeatActive = 36, kSeatGuest = 37, kSeatRole = 38,
  kIcao = 39, kTail = 40, kTitle = 41,
};

constexpr double kFeetPerMeter = 3.28084;
constexpr double kKnotsPerMps = 1.943844;

Result<std::vector<std::string>> read_string_list(const json::Json& v) {
  return json::read_list<std::string>(v, json::read_string);
}

// A missing or null "x-plane" part means the version is unknown, not an error; when present it
// must be an object with a string "version".
Result<std::optional<std::string>> read_xplane_part(const json::Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_object()) return fail("invalid type: " + json::describe(*v) + ", expected struct CapXp");
  auto rec = json::Record::open(*v, "struct CapXp", {"version"});
  if (!rec) return rec.error();
  auto version = rec->required<std::string>("version", json::read_string);
  if (!version) return version.error();
  return std::optional<std::string>(std::move(*version));
}

// A value counts as set from 0.5 up; NaN compares false, so it reads as off.
bool on(double v) { return v >= 0.5; }

}  // namespace

// The second argument is the field column, not the row's place, so the above-ground row (5) can
// precede pressure altitude (3). Row order sets the order of subscribe entries and missing-name
// lists, and decides which row wins when two names share an id.
const std::array<XplaneDataref, kFieldCount> XPLANE_DATAREFS{{
    row("sim/flightmodel/position/latitude", 0, true),
    row("sim/flightmodel/position/longitude", 1, true),
    row("sim/flightmodel/position/elevation", 2, true),
    row("sim/flightmodel/position/y_agl", 5, true),
    row("sim/flightmodel2/position/pressure_altitude", 3, false),
    row("sim/flightmodel/misc/h_ind", 4, false),
    row("sim/flightmodel/position/true_psi", 6, true),
    row("sim/flightmodel/position/groundspeed", 7, true),
    row("sim/flightmodel/position/indicated_airspeed", 8, true),
    row("sim/flightmodel/position/vh_ind_fpm", 9, true),
    row("sim/flightmodel/failures/onground_any", 10, true),
    row("sim/flightmodel/controls/parkbrake", 11, true),
    row("sim/flightmodel/weight/m_fuel_total", 12, true),
    row("sim/flightmodel/weight/m_total", 13, true),
    row("sim/aircraft/engine/acf_num_engines", 14, false),
    row("sim/flightmodel/engine/ENGN_running", 15, false, kEightEngines),
    row("sim/flightmodel/engine/ENGN_N1_", 16, false, kEightEngines),
    row("sim/cockpit2/switches/beacon_on", 17, false),
    row("sim/cockpit2/switches/landing_lights_on", 18, false),
    row("sim/cockpit2/switches/strobe_lights_on", 19, false),
    row("sim/cockpit2/controls/gear_handle_down", 20, false),
    row("sim/cockpit2/controls/flap_handle_request_ratio", 21, false),
    row("sim/flightmodel/position/theta", 22, false),
    row("sim/flightmodel/forces/g_nrml", 23, false),
    row("sim/time/paused", 24, false),
    row("sim/time/sim_speed", 25, false),
    row("sim/time/ground_speed", 26, false),
    row("sim/time/is_in_replay", 27, false),
    row("sim/flightmodel2/misc/door_open_ratio", 28, false, kTenDoors),
    row("sim/flightmodel2/misc/has_crashed", 29, false),
    row("sim/aircraft/overflow/pushback_attached", 30, false),
    row("sim/flightmodel/failures/over_vne", 31, false),
    row("sim/flightmodel/failures/over_vfe", 32, false),
    row("sim/flightmodel/failures/over_vle", 33, false),
    row("sim/cockpit2/annunciators/stall_warning", 34, false),
    row("sim/cockpit2/radios/actuators/transponder_mode", 35, false),
    addon_row("CL650/shared_ckpt/is_active", 36),
    addon_row("CL650/shared_ckpt/is_guest", 37),
    addon_row("CL650/shared_ckpt/my_role", 38),
    row("sim/aircraft/view/acf_ICAO", 39, false),
    row("sim/aircraft/view/acf_tailnum", 40, false),
    row("sim/aircraft/view/acf_ui_name", 41, false),
}};

std::vector<std::string> xplane_dataref_names() {
  std::vector<std::string> names;
  names.reserve(XPLANE_DATAREFS.size());
  for (const auto& d : XPLANE_DATAREFS) names.emplace_back(d.name);
  return names;
}

// Add-on rows are left out here and listed only by xplane_addon_dataref_names.
std::vector<std::string> xplane_simulator_dataref_names() {
  std::vector<std::string> names;
  for (const auto& d : XPLANE_DATAREFS) {
    if (!d.addon) names.emplace_back(d.name);
  }
  return names;
}

std::vector<std::string> xplane_addon_dataref_names() {
  std::vector<std::string> names;
  for (const auto& d : XPLANE_DATAREFS) {
    if (d.addon) names.emplace_back(d.name);
  }
  return names;
}

std::pair<LinkState, std::string> xplane_status_text(const SessionEnd& end) {
  switch (end.kind) {
    case SessionEnd::Kind::NotRunning: return {LinkState::Waiting, std::string(kNotRunning)};
    case SessionEnd::Kind::Blocked: return {LinkState::Blocked, std::string(kBlocked)};
    case SessionEnd::Kind::TooOld:
      // TooOld uses the session's own text when it has one and falls back to the fixed sentence.
      return {LinkState::Unavailable, end.text.empty() ? std::string(kTooOld) : end.text};
    case SessionEnd::Kind::Message: return {LinkState::Waiting, end.text};
  }
  // Reached only for a kind value outside the enum, which no case covers.
  return {LinkState::Waiting, std::string(kNotRunning)};
}

std::string connected_text(const std::optional<std::string>& xplane_version) {
  if (xplane_version) return fmt::format("Connected to X-Plane {}", *xplane_version);
  return "Connected to X-Plane";
}

// Arrays compare lexicographically, so "12.2" gives {12,2,0} and passes, "12.1.0" and "11.55"
// fail, and "12.x" stops after 12, giving {12,0,0}, which fails.
bool xplane_version_supported(std::string_view version) {
  constexpr std::array<std::uint32_t, 3> kFirst{12, 1, 1};
  // Up to three dotted numbers; what follows them ("-r1", " beta") does not count, and a missing
  // part is 0 ("12.2" is 12.2.0).
  std::array<std::uint32_t, 3> parts{};
  const char* at = version.data();
  const char* const end = version.data() + version.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto [next, ec] = std::from_chars(at, end, parts[i]);
    // No digits at the start, or a part too large for 32 bits, rejects the version; a later part
    // that is not a number only ends the scan.
    if (ec == std::errc::result_out_of_range || (ec != std::errc{} && i == 0)) return false;
    if (ec != std::errc{}) break;
    at = next;
    if (at == end || *at != '.') break;
    ++at;
  }
  return parts >= kFirst;
}

std::string missing_datarefs_text(std::string_view xplane_version, std::span<const std::string_view> names) {
  return fmt::format(
      "X-Plane {} has no {} {}, which Trelon ACARS needs to follow a flight. Check the crew site for an update "
      "of Trelon ACARS.",
      xplane_version, names.size() == 1 ? "dataref" : "datarefs", fmt::join(names, ", "));
}

// ---- documents ------------------------------------------------------------------------------

Result<Capabilities> read_capabilities(std::string_view body) {
  // Any failure is returned as an error naming the struct that was expected, and no partial
  // Capabilities is produced.
  auto doc = json::parse_strict(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return fail("invalid type: " + json::describe(*doc) + ", expected struct Capabilities");
  auto rec = json::Record::open(*doc, "struct Capabilities", {"api", "x-plane"});
  if (!rec) return rec.error();
  auto api = rec->require("api");
  if (!api) return api.error();
  if (!(*api)->is_object()) return fail("invalid type: " + json::describe(**api) + ", expected struct CapApi");
  auto api_rec = json::Record::open(**api, "struct CapApi", {"versions"});
  if (!api_rec) return api_rec.error();
  Capabilities caps;
  auto versions = api_rec->required<std::vector<std::string>>("versions", read_string_list);
  if (!versions) return versions.error();
  caps.versions = std::move(*versions);
  // find gives null when "x-plane" is absent, which read_xplane_part reads as an unknown version.
  auto xp = read_xplane_part(rec->find("x-plane"));
  if (!xp) return xp.error();
  caps.xplane_version = std::move(*xp);
  return caps;
}

std::string choose_api_version(const Capabilities& caps) {
  // Gives v2 only when the capabilities list it, and v1 otherwise, including for an empty list.
  return std::find(caps.versions.begin(), caps.versions.end(), "v2") != caps.versions.end() ? "v2" : "v1";
}

Result<DatarefIds> read_dataref_list(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return fail("invalid type: " + json::describe(*doc) + ", expected struct DatarefList");
  auto rec = json::Record::open(*doc, "struct DatarefList", {"data"});
  if (!rec) return rec.error();
  auto data = rec->require("data");
  if (!data) return data.error();
  if (!(*data)->is_array()) return fail("invalid type: " + json::describe(**data) + ", expected a sequence");
  DatarefIds ids;
  for (const auto& item : **data) {
    if (!item.is_object()) return fail("invalid type: " + json::describe(item) + ", expected struct DatarefDesc");
    auto desc = json::Record::open(item, "struct DatarefDesc", {"id", "name"});
    if (!desc) return desc.error();
    auto id = desc->required<std::uint64_t>("id", json::read_u64);
    if (!id) return id.error();
    auto name = desc->required<std::string>("name", json::read_string);
    if (!name) return name.error();
    // A name listed twice keeps its last id.
    ids[std::move(*name)] = *id;
  }
  // An empty data array gives empty ids, which has_required_ids rejects.
  return ids;
}

std::string lookup_url(std::string_view address, std::string_view version, std::span<const std::string> names) {
  form::Pairs pairs;
  pairs.reserve(names.size() + 1);
  // One filter[name] pair per dataref, so a single request looks up every name; "fields" limits
  // each answer to its id and name.
  for (const auto& name : names) pairs.emplace_back("filter[name]", name);
  pairs.emplace_back("fields", "id,name");
  return fmt::format("http://{}/api/{}/datarefs?{}", address, version, form::encode_pairs(pairs));
}

Subscription build_subscription(const DatarefIds& ids) {
  Subscription sub;
  json::Json list = json::Json::array();
  for (const auto& d : XPLANE_DATAREFS) {
    auto found = ids.find(d.name);
    // Names that X-Plane did not return are left out of both the message and the field map.
    if (found == ids.end()) continue;
    sub.fields_by_id.emplace_back(found->second, d.field);
    json::Json entry = json::Json::object();
    entry["id"] = found->second;
    // Array datarefs name the elements to receive; the engine rows ask for elements 0 to 7.
    if (!d.indices.empty()) entry["index"] = std::vector<std::uint32_t>(d.indices.begin(), d.indices.end());
    list.push_back(std::move(entry));
  }
  // Two names with one id keep the later row, as a map filled in table order would.
  std::stable_sort(sub.fields_by_id.begin(), sub.fields_by_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The stable sort keeps equal ids in table order. unique over reverse iterators keeps the last
  // of each equal-id run, gathered at the forward end, and last.base() marks where that kept tail
  // starts.
  auto last = std::unique(sub.fields_by_id.rbegin(), sub.fields_by_id.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  // Leaves fields_by_id sorted by id with no repeats, which apply_message's binary search needs.
  sub.fields_by_id.erase(sub.fields_by_id.begin(), last.base());
  json::Json msg = json::Json::object();
  msg["params"] = json::Json::object();
  msg["params"]["datarefs"] = std::move(list);
  msg["req_id"] = 1;
  msg["type"] = "dataref_subscribe_values";
  sub.message = json::write_compact(msg);
  return sub;
}

bool has_required_ids(const DatarefIds& ids) {
  // Empty ids fail before any row is checked.
  if (ids.empty()) return false;
  return std::all_of(XPLANE_DATAREFS.begin(), XPLANE_DATAREFS.end(),
                     [&](const XplaneDataref& d) { return !d.required || ids.contains(d.name); });
}

// Lists required names absent from ids in table order, for missing_datarefs_text.
std::vector<std::string_view> missing_required_names(const DatarefIds& ids) {
  std::vector<std::string_view> missing;
  for (const auto& d : XPLANE_DATAREFS) {
    if (d.required && !ids.contains(d.name)) missing.push_back(d.name);
  }
  return missing;
}

// Anything that is not a well-formed result gives nullopt rather than an error: a type other than
// "result", a req_id that is not an unsigned number, or a non-boolean success. Error fields that
// are missing or not strings read as empty text.
std::optional<ResultAnswer> read_result(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || type->get_ref<const std::string&>() != "result") return std::nullopt;
  auto req_id = doc->find("req_id");
  auto success = doc->find("success");
  if (req_id == doc->end() || !req_id->is_number_unsigned()) return std::nullopt;
  if (success == doc->end() || !success->is_boolean()) return std::nullopt;
  ResultAnswer answer;
  answer.req_id = req_id->get<std::uint64_t>();
  answer.success = success->get<bool>();
  auto text_of = [&](const char* key) {
    auto found = doc->find(key);
    return found != doc->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  answer.error_code = text_of("error_code");
  answer.error_message = text_of("error_message");
  return answer;
}

// ---- values ---------------------------------------------------------------------------------

bool XplaneValues::empty() const {
  // True when no field has received a value yet.
  return std::none_of(by_field.begin(), by_field.end(), [](const auto& v) { return v.has_value(); });
}

bool has_field(const XplaneValues& values, XplaneField field) { return values.get(field) != nullptr; }

// Takes a scalar number, or the first element of a numeric array; a null pointer, strings, empty
// arrays and other shapes read as 0.
double dataref_number(const json::Json* value) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_array() && !value->empty() && value->front().is_number()) return value->front().get<double>();
  return 0.0;
}

// Non-numeric elements become 0, so each element stays at its index, as the engine and N1 lists
// need.
std::vector<double> dataref_list(const json::Json* value) {
  std::vector<double> out;
  if (value == nullptr) return out;
  if (value->is_number()) {
    out.push_back(value->get<double>());
  } else if (value->is_array()) {
    out.reserve(value->size());
    for (const auto& item : *value) out.push_back(item.is_number() ? item.get<double>() : 0.0);
  }
  return out;
}

// String datarefs arrive base64 encoded, and the buffer of size / 4 * 3 + 3 fits any decoded
// length. The whole text must decode, or the result is empty text. The bytes are cut at the first
// NUL, then decoded with invalid UTF-8 replaced and trimmed.
std::string decode_string_dataref(const json::Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return {};
  }
  bytes.resize(len);
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return std::string(utf8::trim(utf8::decode_lossy(bytes)));
}

AircraftIdentity identity_of(const XplaneValues& values) {
  return AircraftIdentity{decode_string_dataref(values.get(kIcao)), decode_string_dataref(values.get(kTail)),
                          decode_string_dataref(values.get(kTitle))};
}

// Unlike dataref_number, only a plain number counts, so an absent, array or string position stays
// missing.
std::optional<double> position_number(const json::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

SimState convert_datarefs(const XplaneValues& values, double t, std::int64_t at_ms) {
  auto n = [&](XplaneField k) { return dataref_number(values.get(k)); };
  auto has = [&](XplaneField k) { return has_field(values, k); };
  SimState s;
  s.t = t;
  s.at_ms = at_ms;
  // A latitude or longitude that is not a number is missing, not 0: 0,0 is a place in the sea.
  s.lat = position_number(values.get(kLat)).value_or(std::numeric_limits<double>::quiet_NaN());
  s.lon = position_number(values.get(kLon)).value_or(std::numeric_limits<double>::quiet_NaN());
  s.alt_ft = n(kElevation) * kFeetPerMeter;
  // Pressure and indicated altitude are taken as delivered, falling back to the converted
  // elevation when X-Plane has not sent them.
  s.press_alt_ft = has(kPressureAlt) ? n(kPressureAlt) : s.alt_ft;
  s.ind_alt_ft = has(kIndicatedAlt) ? n(kIndicatedAlt) : s.alt_ft;
  s.agl_ft = n(kAgl) * kFeetPerMeter;
  const double psi = n(kHeading);
  // For example, psi 725 gives r 5; psi -30 gives r -30, which the next line turns into 330.
  const double r = psi - 360.0 * std::trunc(psi / 360.0);
  // A remainder just below 0 (-1e-20) plus 360 rounds to 360 itself, outside the range.
  const double heading = r < 0 ? r + 360.0 : r;
  s.heading_true = heading >= 360.0 ? 0.0 : heading;
  s.gs_kt = n(kGroundSpeed) * kKnotsPerMps;
  // Indicated airspeed and vertical speed are used as delivered, without conversion.
  s.ias_kt = n(kIas);
  s.vs_fpm = n(kVs);
  s.on_ground = on(n(kOnGround));
  s.parking_brake = on(n(kParkBrake));
  s.fuel_kg = n(kFuel);
  s.weight_kg = n(kWeight);

  const double declared = n(kNumEngines);
  // The declared count is truncated into 0..8, the eight running and N1 elements subscribed; NaN
  // gives 0.
  std::size_t engines = std::isnan(declared) ? 0 : static_cast<std::size_t>(std::clamp(declared, 0.0, 8.0));
  const auto running = dataref_list(values.get(kEngineRunning));
  const auto n1 = dataref_list(values.get(kN1));
  // With no declared count, at most two engines are taken from the running list, so eight running
  // elements give 2.
  if (engines == 0) engines = std::min<std::size_t>(2, running.size());
  std::uint8_t running_count = 0;
  for (std::size_t i = 0; i < engines; ++i) {
    // An engine counts only when its running flag is set and its N1 is above 5, or when no N1 is
    // known for that index.
    if (i < running.size() && on(running[i]) && (i >= n1.size() || n1[i] > 5.0)) ++running_count;
  }
  s.engine_count = static_cast<std::uint8_t>(engines);
  s.engines_running = running_count;

  s.beacon = on(n(kBeacon));
  s.landing_lights = on(n(kLanding));
  s.strobe = on(n(kStrobe));
  s.gear_down = on(n(kGear));
  s.flaps = std::clamp(n(kFlaps), 0.0, 1.0);
  s.pitch_deg = n(kPitch);
  s.g_force = has(kG) ? n(kG) : 1.0;
  // doors_open stays empty unless the doors dataref was received; then any door ratio above 0.1
  // counts as open, and an empty list gives false.
  if (has(kDoors)) {
    const auto doors = dataref_list(values.get(kDoors));
    s.doors_open = std::any_of(doors.begin(), doors.end(), [](double d) { return d > 0.1; });
  }
  // Replay counts as paused.
  s.paused = on(n(kPaused)) || on(n(kReplay));
  // No dataref feeds slew, so X-Plane samples always report false.
  s.slew = false;
  s.pushback = on(n(kPushback));
  s.overspeed = on(n(kOverVne)) || on(n(kOverVfe)) || on(n(kOverVle));
  s.stall = on(n(kStall));
  s.crashed = on(n(kCrashed));

  // The rate is sim speed times the ground speed multiplier, so sim_speed 2 with ground_speed 4
  // gives 8. A negative or NaN sim speed gives 0, a multiplier below 1 or NaN counts as 1, and a
  // paused sample reports 1.
  double rate = 1.0;
  if (has(kSimSpeed)) {
    const double speed = n(kSimSpeed);
    rate = std::isnan(speed) ? 0.0 : std::max(speed, 0.0);
  }
  if (has(kGroundSpeedMult)) {
    const double mult = n(kGroundSpeedMult);
    rate *= std::isnan(mult) ? 1.0 : std::max(mult, 1.0);
  }
  s.sim_rate = s.paused ? 1.0 : std::max(rate, 0.0);

  // X-Plane's modes: 0 off, 1 standby, 2 on (mode A), 3 alt (mode C), 4 test, 5 ground, 6 TA only,
  // 7 TA/RA. Every mode that replies to interrogations is on; an airliner flies in TA/RA.
  const double xpdr = n(kTransponder);
  // Fractional values count by range, so 2.5 reads as on and 3.5 as off.
  s.transponder_on = (xpdr >= 2.0 && xpdr <= 3.0) || (xpdr >= 5.0 && xpdr <= 7.0);

  // The seat is set only when the add-on reports an active shared cockpit. A NaN role gives 0;
  // other roles are clamped into 0..255 and truncated.
  if (has(kSeatActive) && on(n(kSeatActive))) {
    const double role = n(kSeatRole);
    s.shared_seat = SharedSeat{on(n(kSeatGuest)),
                               std::isnan(role) ? std::uint8_t{0}
                                                : static_cast<std::uint8_t>(std::clamp(role, 0.0, 255.0))};
  }
  return s;
}

// Data keys are decimal ids, and surrounding space and one leading plus are allowed, so " +42 "
// gives 42. Before each step the check rejects any id that would pass 64 bits instead of letting
// it wrap.
std::optional<std::uint64_t> parse_dataref_id(std::string_view name) {
  name = utf8::trim(name);
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

// Returns the message's type so the caller can handle other kinds, or empty text for input that
// does not parse or has no string type. Only "dataref_update_values" writes values, and a missing
// or non-object "data" writes nothing.
std::string apply_message(std::string_view text, std::span<const std::pair<std::uint64_t, XplaneField>> fields_by_id,
                          XplaneValues& values) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return {};
  std::string kind = type->get<std::string>();
  if (kind != "dataref_update_values") return kind;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return kind;
  for (auto& [name, value] : data->items()) {
    auto id = parse_dataref_id(name);
    if (!id) continue;
    // fields_by_id must be sorted by id, as build_subscription leaves it; ids not subscribed are
    // skipped.
    auto found = std::lower_bound(fields_by_id.begin(), fields_by_id.end(), *id,
                                  [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    if (found == fields_by_id.end() || found->first != *id) continue;
    // The value is moved out of the parsed document, which is local and dropped on return.
    values.set(found->second, std::move(value));
  }
  return kind;
}

void publish_xplane_state(const XplaneValues& values, AircraftIdentity& identity, const SimSender& send, double t,
                          std::int64_t at_ms) {
  // Nothing is sent until both latitude and longitude are numbers, so no sample goes out with a
  // NaN position.
  if (!position_number(values.get(kLat)) || !position_number(values.get(kLon))) return;
  AircraftIdentity now = identity_of(values);
  // The identity message goes before the sample and only when the decoded identity changed.
  // identity is stored before sending and the send's result is ignored, so each change is sent
  // once.
  if (now != identity) {
    identity = now;
    (void)send(AircraftMessage{SimKind::Xplane, std::move(now)});
  }
  (void)send(SampleMessage{SimKind::Xplane, convert_datarefs(values, t, at_ms)});
}

}  // namespace tre::sim::xplane
