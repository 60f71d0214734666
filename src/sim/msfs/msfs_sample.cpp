/*
 * Turns the raw bytes SimConnect returns into the link's values. convert_sample reads the 37
 * doubles of the sample block by index into a SimState, and read_identity cuts the three
 * fixed-width text fields out of the same block. The other helpers build and read the byte areas
 * exchanged with the in-sim module. Every function works only on the span it is given and keeps no
 * state.
 */
#include "sim/msfs/msfs_sample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utf8.hpp"

namespace tre::sim::msfs {

namespace {

constexpr double kPoundsToKg = 0.45359237;

// Bool variables arrive as doubles: anything from 0.5 up reads as on, so small rounding noise
// around 1.0 still counts, while NaN reads as off.
bool on(double v) { return v >= 0.5; }

}  // namespace

// fmod keeps the sign of its input, so a negative heading needs 360 added: -90 stays -90 and then
// becomes 270, and 725 gives 5.
double normalize_heading(double degrees) {
  double h = std::fmod(degrees, 360.0);
  if (h < 0) h += 360.0;
  // A tiny negative remainder rounds up to exactly 360 when it is added back.
  if (h >= 360.0) h = 0.0;
  return h;
}

SimState convert_sample(std::span<const std::byte> block, const SimFlags& flags, double t, std::int64_t at_ms) {
  auto v = [&](std::size_t i) { return read_f64_at(block, i); };
  SimState s;
  s.t = t;
  s.at_ms = at_ms;
  s.lat = v(0);
  s.lon = v(1);
  s.alt_ft = v(2);
  s.agl_ft = v(3);
  s.heading_true = normalize_heading(v(4));
  s.gs_kt = v(5);
  s.ias_kt = v(6);
  s.vs_fpm = v(7);
  s.on_ground = on(v(8));
  s.parking_brake = on(v(9));
  s.fuel_kg = v(10) * kPoundsToKg;
  s.weight_kg = v(11) * kPoundsToKg;
  const double engines = v(12);
  // The count is clamped to the four combustion entries at 13 to 16 and truncated by the cast, so
  // 2.7 gives 2 and a negative value 0; only that many entries are then checked.
  s.engine_count = std::isnan(engines) ? 0 : static_cast<std::uint8_t>(std::clamp(engines, 0.0, 4.0));
  std::uint8_t running = 0;
  for (std::size_t i = 0; i < s.engine_count; ++i) {
    if (on(v(13 + i))) ++running;
  }
  s.engines_running = running;
  s.beacon = on(v(17));
  s.landing_lights = on(v(18));
  s.strobe = on(v(19));
  s.gear_down = on(v(20));
  s.flaps = std::clamp(v(21), 0.0, 1.0);
  s.pitch_deg = -v(23);  // SimConnect counts nose down as positive
  s.g_force = v(24);
  s.doors_open = v(25) > 0.1 || v(26) > 0.1 || v(27) > 0.1 || v(28) > 0.1;
  const double rate = v(29);
  // A rate of zero, a negative rate or NaN falls back to 1.
  s.sim_rate = rate > 0 ? rate : 1.0;
  const double push = v(30);
  // The state is cut to a whole number first, with NaN read as 0, so any state below 3 marks
  // pushback.
  s.pushback = (std::isnan(push) ? 0.0 : std::trunc(push)) < 3.0;
  s.overspeed = on(v(31));
  s.stall = on(v(32));
  s.slew = on(v(33));
  s.transponder_on = v(34) >= 3.0;
  s.press_alt_ft = v(35);
  s.ind_alt_ft = v(36);
  // Paused covers both a pause event and a stopped simulation; the shared seat is always left
  // empty here.
  s.paused = flags.pause_event || !flags.running;
  s.crashed = flags.crashed;
  s.shared_seat.reset();
  return s;
}

namespace {

std::string read_text(std::span<const std::byte> block, std::size_t offset, std::size_t size) {
  // An offset past the block gives an empty text, and a field running past the end is cut to the
  // bytes present, so a short block never reads out of range.
  if (offset >= block.size()) return {};
  size = std::min(size, block.size() - offset);
  const char* begin = reinterpret_cast<const char*>(block.data() + offset);
  const char* end = static_cast<const char*>(std::memchr(begin, 0, size));
  std::string_view raw(begin, end ? static_cast<std::size_t>(end - begin) : size);
  return std::string(utf8::trim(utf8::decode_lossy(raw)));
}

}  // namespace

AircraftIdentity read_identity(std::span<const std::byte> block) {
  return AircraftIdentity{read_text(block, kTextVars[0].offset, kTextVars[0].size),
                          read_text(block, kTextVars[1].offset, kTextVars[1].size),
                          read_text(block, kTextVars[2].offset, kTextVars[2].size)};
}

std::optional<std::string> brake_variable(std::string_view title) {
  std::string lower(title);
  // Only ASCII capitals are lowered; the tests run in order, and the last one needs both words in
  // the title.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("fslabs") || has("flight sim labs")) return "FSLA320_ParkBrake";
  if (has("fenix")) return "S_MIP_PARKING_BRAKE";
  if (has("ifly")) return "VC_Parking_Brake_SW_VAL";
  if (has("a300") && has("inibuilds")) return "INI_PARKING_BRAKE_STATUS";
  return std::nullopt;
}

std::vector<std::byte> request_area(std::span<const std::string> names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += '\n';
    joined += names[i];
  }
  std::vector<std::byte> area(kRequestAreaBytes, std::byte{0});
  // Capping at one byte below the area size keeps at least one zero byte after the text; for
  // example {"A","BC"} gives "A\nBC" followed by zeros.
  const std::size_t n = std::min(joined.size(), kRequestAreaBytes - 1);
  std::memcpy(area.data(), joined.data(), n);
  return area;
}

bool module_answer_counts(std::span<const std::byte> values) {
  const double marker = read_f64_at(values, 0);
  return !(marker < 1);
}

bool module_answer_brake(std::span<const std::byte> values) { return read_f64_at(values, 2) >= 0.5; }

}  // namespace tre::sim::msfs
