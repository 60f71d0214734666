/*
 * Turns flight-script text into a FlightScript: parse_text splits lines, tokenize splits them into
 * words, and parse_line turns each statement into per-field keyframes, instant actions or checks,
 * all gathered in one Parser. After all text, including any included files, has been read, expand
 * walks script time in fixed steps. At each step it evaluates every field from its keyframes,
 * applies the actions that have come due and emits one sim::SimState sample. It then ties each
 * check to the sample at the same time. Parsing must finish before expand runs, because expand
 * needs the end time and the complete keyframe lists.
 */
#include "flight_script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace tre::testing {

namespace {

// Radius of the sphere advance moves on, in nautical miles; distances divided by it become angles
// in radians.
constexpr double kEarthNm = 3440.065;
// Multiplying by this turns degrees into radians, and dividing by it turns them back.
constexpr double kRad = 0.017453292519943295;
// Stored as a field value, this marks the special word of that field's kind ("auto", "unknown" or
// "none"), and expand tests for it with std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Chooses how field_value reads a value's text and which words it accepts.
enum class Kind { Number, Bool, Count, Doors, Seat, Position };

// A sample key: `initial` is the value before any keyframe exists, and `rampable` says whether
// "key~value" may interpolate towards it.
struct FieldInfo {
  std::string_view key;
  Kind kind;
  double initial;
  bool rampable;
};

// NaN marks "auto" for vs and ias, "unknown" for doors, "none" for seat.
constexpr std::size_t kFieldCount = 33;
// Indexed by the F enumerators below, so the order of entries must match that enum exactly.
const FieldInfo kFields[kFieldCount] = {
    {"lat", Kind::Position, 0, false},      {"lon", Kind::Position, 0, false},
    {"alt", Kind::Number, 0, true},         {"elev", Kind::Number, 0, true},
    {"pdiff", Kind::Number, 0, true},       {"idiff", Kind::Number, 0, true},
    {"hdg", Kind::Number, 0, true},         {"gs", Kind::Number, 0, true},
    {"ias", Kind::Number, kNaN, true},      {"vs", Kind::Number, kNaN, true},
    {"fuel", Kind::Number, 5000, false},    {"burn", Kind::Number, 0, true},
    {"zfw", Kind::Number, 50000, true},     {"flaps", Kind::Number, 0, true},
    {"pitch", Kind::Number, 0, true},       {"g", Kind::Number, 1, true},
    {"rate", Kind::Number, 1, true},        {"engines", Kind::Count, 2, false},
    {"running", Kind::Count, 0, false},     {"brake", Kind::Bool, 0, false},
    {"beacon", Kind::Bool, 0, false},       {"ldg", Kind::Bool, 0, false},
    {"strobe", Kind::Bool, 0, false},       {"gear", Kind::Bool, 1, false},
    {"push", Kind::Bool, 0, false},         {"back", Kind::Bool, 0, false},
    {"overspeed", Kind::Bool, 0, false},    {"stall", Kind::Bool, 0, false},
    {"crashed", Kind::Bool, 0, false},      {"slew", Kind::Bool, 0, false},
    {"xpdr", Kind::Bool, 0, false},         {"doors", Kind::Doors, kNaN, false},
    {"seat", Kind::Seat, kNaN, false},
};

// Positions in kFields, used to pick a field's keyframe list and value in expand.
enum F : std::size_t {
  kLat, kLon, kAlt, kElev, kPdiff, kIdiff, kHdg, kGs, kIas, kVs, kFuel, kBurn, kZfw, kFlaps,
  kPitch, kG, kRate, kEngines, kRunning, kBrake, kBeacon, kLdg, kStrobe, kGear, kPush, kBack,
  kOverspeed, kStall, kCrashed, kSlew, kXpdr, kDoors, kSeat,
};

// One scripted value of a field; with `ramp` set, the value is reached linearly from the previous
// keyframe instead of jumping at `time_ms`.
struct Keyframe {
  std::int64_t time_ms;
  double value;
  bool ramp;
};

// Something that happens at one instant, in line order.
struct Action {
  // The meaning of a and b depends on the type: Move takes a distance in nm and a bearing, MoveTo
  // takes a latitude and longitude, Restart takes the new sample clock in seconds, and Clock takes
  // a wall-clock shift in seconds.
  enum Type { Pause, Resume, Move, MoveTo, Restart, Stop, Mute, Unmute, Clock } type;
  std::int64_t time_ms;
  double a = 0, b = 0;
};

// Everything gathered while reading, shared by every line and every included file until expand
// consumes it.
struct Parser {
  FlightScript script;
  // One keyframe list per field, in the order of kFields, each kept in non-decreasing time.
  std::vector<std::vector<Keyframe>> frames = std::vector<std::vector<Keyframe>>(kFieldCount);
  std::vector<Action> actions;
  std::int64_t step_ms = 1000;
  std::optional<std::int64_t> end_ms;
  // Time of the latest timed line; "+N" times count from it, and no timed line may be earlier.
  std::int64_t last_time_ms = 0;
  // Keyed by time, so several check lines at one time merge and expand visits them in time order.
  std::map<std::int64_t, ScriptCheck> checks;
  int line_no = 0;
  std::string file;                  // the file being read, for messages
  std::filesystem::path base_dir;    // where included files are looked up
  int include_depth = 0;

  // Prefixes the message with the current file and line, which parse_line swaps while an include
  // is being read.
  Error error(std::string_view what) const {
    return Error(fmt::format("{} line {}: {}", file, line_no, what));
  }
};

// Splits on spaces, tabs and carriage returns. Double quotes group text with spaces and may sit
// inside a word (a"b c"d gives `ab cd`). A quoted empty string still yields an empty word, and an
// unclosed quote takes the rest of the line.
std::vector<std::string> tokenize(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, have = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false; else cur += c;
      continue;
    }
    // Outside quotes, `#` ends the line; inside quotes it is plain text.
    if (c == '#') break;
    if (c == '"') { quoted = true; have = true; continue; }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (have) out.push_back(std::move(cur));
  return out;
}

// Accepts a leading '+', which from_chars alone rejects, and refuses text with anything left over
// after the number.
std::optional<double> to_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty input is rejected, so "" and a bare "+" both give no value.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "90", "12.5", "1:30", "1:02:03".
std::optional<std::int64_t> to_time_ms(std::string_view s) {
  // Each colon multiplies the running total by 60: "1:02:03" gives (1*60+2)*60+3 = 3723 s, and
  // "1:30" gives 90 s. Every part may be fractional, and an empty or negative part fails.
  double total = 0;
  std::size_t parts = 0;
  while (true) {
    auto colon = s.find(':');
    auto part = to_double(s.substr(0, colon));
    if (!part || *part < 0) return std::nullopt;
    total = total * 60 + *part;
    // More than three parts fails, so "1:2:3:4" is rejected.
    if (++parts > 3) return std::nullopt;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  // Rounded to whole milliseconds, so "12.5" becomes 12500.
  return static_cast<std::int64_t>(std::llround(total * 1000));
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return i;
  }
  return std::nullopt;
}

// Turns a value's text into the double stored in a keyframe, or gives no value when the text does
// not fit the kind.
std::optional<double> field_value(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::Number:
    case Kind::Position:
      if (text == "auto") return kNaN;
      return to_double(text);
    case Kind::Count: {
      auto v = to_double(text);
      // Counts must be whole numbers from 0 to 255, because expand casts them to std::uint8_t.
      if (!v || *v < 0 || *v > 255 || *v != std::trunc(*v)) return std::nullopt;
      return v;
    }
    case Kind::Bool:
      if (text == "1" || text == "on" || text == "true" || text == "yes") return 1.0;
      if (text == "0" || text == "off" || text == "false" || text == "no") return 0.0;
      return std::nullopt;
    case Kind::Doors:
      if (text == "open") return 1.0;
      if (text == "closed") return 0.0;
      if (text == "unknown") return kNaN;
      return std::nullopt;
    case Kind::Seat: {
      if (text == "none") return kNaN;
      const bool guest = text.starts_with("guest:");
      if (!guest && !text.starts_with("host:")) return std::nullopt;
      auto role = to_double(text.substr(text.find(':') + 1));
      if (!role || *role < 0 || *role > 255 || *role != std::trunc(*role)) return std::nullopt;
      // Packs the seat into one number: a guest seat adds 1000 to the role, so "guest:3" is stored
      // as 1003 and "host:3" as 3. Expand splits it back apart.
      return (guest ? 1000.0 : 0.0) + *role;
    }
  }
  return std::nullopt;
}

// Adds one keyframe per key=value or key~value word from index `from` on, stopping at the first
// bad word.
Status parse_assignments(Parser& p, const std::vector<std::string>& tok, std::size_t from,
                         std::int64_t time_ms, bool allow_ramp) {
  for (std::size_t i = from; i < tok.size(); ++i) {
    const std::string& item = tok[i];
    // The first '=' or '~' splits the word, so a value may itself contain either character.
    auto eq = item.find_first_of("=~");
    if (eq == std::string::npos) return p.error("expected key=value, found `" + item + "`");
    const std::string key = item.substr(0, eq);
    const bool ramp = item[eq] == '~';
    auto index = field_index(key);
    if (!index) return p.error("unknown key `" + key + "`");
    const FieldInfo& info = kFields[*index];
    if (ramp && (!allow_ramp || !info.rampable)) return p.error("`" + key + "` cannot ramp");
    auto value = field_value(info.kind, std::string_view(item).substr(eq + 1));
    if (!value) return p.error("bad value for `" + key + "`: " + item.substr(eq + 1));
    // Positions may only be keyframed at time 0, which is why expand can simply take the last lat
    // and lon keyframe as the start position.
    if (info.kind == Kind::Position && time_ms != 0) {
      return p.error("positions change with move or moveto");
    }
    if (ramp && std::isnan(*value)) return p.error("cannot ramp to auto");
    auto& frames = p.frames[*index];
    // Equal times are allowed; value_at then uses the later keyframe, so repeating a key at one
    // time overrides the earlier value.
    if (!frames.empty() && frames.back().time_ms > time_ms) return p.error("time goes backwards");
    // A ramp needs an earlier keyframe to start from, so the first keyframe of a field can never
    // ramp.
    if (ramp && frames.empty()) return p.error("`" + key + "` ramps from nothing");
    frames.push_back(Keyframe{time_ms, *value, ramp});
  }
  return {};
}

Status parse_text(Parser& p, std::string_view text);

Status parse_line(Parser& p, const std::vector<std::string>& tok) {
  const std::string& head = tok[0];
  auto need = [&](std::size_t n) { return tok.size() >= n; };

  // Reads another file in place with the same Parser, so its keyframes, checks and "+N" times
  // continue the outer timeline. The limit of 8 stops a file that includes itself.
  if (head == "include") {
    if (tok.size() != 2) return p.error("include FILE");
    if (p.include_depth >= 8) return p.error("includes nest too deeply");
    // Always joined to the top-level base_dir, not to the folder of the including file.
    const std::filesystem::path path = p.base_dir / tok[1];
    std::ifstream in(path, std::ios::binary);
    if (!in) return p.error("cannot read " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    // The outer file name and line are restored after the include, so later messages point at the
    // right place.
    const std::string outer_file = p.file;
    const int outer_line = p.line_no;
    p.file = tok[1];
    p.line_no = 0;
    ++p.include_depth;
    Status st = parse_text(p, buf.str());
    --p.include_depth;
    p.file = outer_file;
    p.line_no = outer_line;
    return st;
  }

  if (head == "plan") {
    if (!need(3) || tok.size() > 4) return p.error("plan DEP ARR [ALT]");
    p.script.dep_icao = tok[1];
    p.script.arr_icao = tok[2];
    if (tok.size() == 4) p.script.alt_icao = tok[3];
    return {};
  }
  // Both values are truncated towards zero into integers.
  if (head == "level" || head == "fuelplan") {
    auto v = need(2) ? to_double(tok[1]) : std::nullopt;
    if (!v) return p.error(head + " needs a number");
    (head == "level" ? p.script.cruise_level : p.script.planned_fuel_kg) =
        static_cast<std::int64_t>(*v);
    return {};
  }
  if (head == "epoch") {
    if (!need(2)) return p.error("epoch needs a time");
    // A plain number is taken as Unix milliseconds as it stands.
    if (auto ms = to_double(tok[1])) {
      p.script.epoch_ms = static_cast<std::int64_t>(*ms);
      return {};
    }
    int y, mo, d, h, mi, s;
    if (std::sscanf(tok[1].c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6) {
      return p.error("epoch: expected YYYY-MM-DDTHH:MM:SSZ or Unix ms");
    }
    // Days from civil (proleptic Gregorian).
    y -= mo <= 2;
    // Moving January and February to the end of the previous year puts the leap day last, so each
    // 400-year era holds 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of a March-based year: the 153/5 term gives the lengths of the 30- and 31-day months
    // from March on.
    const std::int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves the day count so that it counts from the Unix epoch, which makes the
    // result below Unix milliseconds.
    const std::int64_t days = era * 146097 + doe - 719468;
    p.script.epoch_ms = ((days * 24 + h) * 60 + mi) * 60000 + s * 1000;
    return {};
  }
  if (head == "every") {
    auto v = need(2) ? to_double(tok[1]) : std::nullopt;
    // Allowed steps are greater than 0 and at most 5 s; the last every line wins for the whole
    // expansion, wherever it appears.
    if (!v || *v <= 0 || *v > 5) return p.error("every: more than 0 and at most 5 seconds");
    p.step_ms = std::llround(*v * 1000);
    return {};
  }
  // Init values are keyframes at time 0 and may not ramp.
  if (head == "init") return parse_assignments(p, tok, 1, 0, false);

  // Timed lines.
  std::optional<std::int64_t> time_ms;
  // "+30" after a line at 1:00 gives 90000 ms; a bad relative time falls through to the
  // unknown-statement error.
  if (head.starts_with("+")) {
    auto rel = to_time_ms(std::string_view(head).substr(1));
    if (rel) time_ms = p.last_time_ms + *rel;
  } else {
    time_ms = to_time_ms(head);
  }
  if (!time_ms) return p.error("unknown statement `" + head + "`");
  if (*time_ms < p.last_time_ms) return p.error("time goes backwards");
  // The end line itself passes this check because end_ms is set only after it has been read.
  if (p.end_ms) return p.error("nothing may follow end");
  p.last_time_ms = *time_ms;
  if (!need(2)) return p.error("a time needs a command");
  const std::string& cmd = tok[1];
  const std::int64_t t = *time_ms;

  if (cmd == "set") return parse_assignments(p, tok, 2, t, true);
  if (cmd == "restart") {
    // The new run's sample clock at this time; 0.5 s unless given.
    double starts_at = 0.5;
    if (need(3)) {
      auto a = to_double(tok[2]);
      if (!a || *a < 0) return p.error("restart takes the new sample clock in seconds");
      starts_at = *a;
    }
    // The starting clock travels in Action::a, and expand reads it back from there.
    p.actions.push_back({Action::Restart, t, starts_at});
    return {};
  }
  if (cmd == "pause" || cmd == "resume" || cmd == "stop" || cmd == "mute" || cmd == "unmute") {
    p.actions.push_back({cmd == "pause"    ? Action::Pause
                         : cmd == "resume" ? Action::Resume
                         : cmd == "stop"   ? Action::Stop
                         : cmd == "mute"   ? Action::Mute
                                           : Action::Unmute,
                         t});
    return {};
  }
  // Both commands need exactly two numbers at tokens 2 and 3; any extra tokens are ignored.
  if (cmd == "move" || cmd == "moveto") {
    auto a = need(4) ? to_double(tok[2]) : std::nullopt;
    auto b = need(4) ? to_double(tok[3]) : std::nullopt;
    if (!a || !b) return p.error(cmd + " needs two numbers");
    p.actions.push_back({cmd == "move" ? Action::Move : Action::MoveTo, t, *a, *b});
    return {};
  }
  if (cmd == "clock") {
    auto a = need(3) ? to_double(tok[2]) : std::nullopt;
    if (!a) return p.error("clock needs seconds");
    // Clock shifts add up, and each one moves the Unix time of every later sample.
    p.actions.push_back({Action::Clock, t, *a});
    return {};
  }
  if (cmd == "end") {
    p.end_ms = t;
    return {};
  }

  // Every remaining command is a check. They share one ScriptCheck per time, and the check keeps
  // the file and line of its first line.
  ScriptCheck& check = p.checks[t];
  check.time_ms = t;
  if (check.line == 0) check.line = p.line_no;
  if (check.file.empty()) check.file = p.file;
  if (cmd == "events") {
    // Only one events line per time; a "-" word lets it expect an empty list of codes.
    if (check.codes) return p.error("two events lines for one time");
    check.codes.emplace();
    for (std::size_t i = 2; i < tok.size(); ++i) {
      if (tok[i] != "-") check.codes->push_back(tok[i]);
    }
    return {};
  }
  if (cmd == "event") {
    if (!need(3)) return p.error("event needs a code");
    ExpectedEvent e;
    e.line = p.line_no;
    e.file = p.file;
    e.code = tok[2];
    for (std::size_t i = 3; i < tok.size(); ++i) {
      auto eq = tok[i].find('=');
      if (eq == std::string::npos) return p.error("expected key=value, found `" + tok[i] + "`");
      std::string key = tok[i].substr(0, eq), value = tok[i].substr(eq + 1);
      // An `at` value uses the same time forms as line times and is stored in seconds.
      if (key == "at") {
        auto at = to_time_ms(value);
        if (!at) return p.error("bad event time " + value);
        e.at_s = static_cast<double>(*at) / 1000.0;
      } else if (key == "msg") {
        e.message = value;
      } else {
        // Any other key becomes expected event data, compared as text.
        e.data.emplace_back(key, value);
      }
    }
    check.events.push_back(std::move(e));
    return {};
  }
  // Expected state pairs are kept as raw text, unparsed, in line order.
  if (cmd == "expect") {
    for (std::size_t i = 2; i < tok.size(); ++i) {
      auto eq = tok[i].find('=');
      if (eq == std::string::npos) return p.error("expected key=value, found `" + tok[i] + "`");
      check.state.emplace_back(tok[i].substr(0, eq), tok[i].substr(eq + 1));
    }
    return {};
  }
  return p.error("unknown command `" + cmd + "`");
}

// The field's value at a time from its keyframes: the last keyframe at or before the time, or a
// ramp towards the next keyframe.
double value_at(const std::vector<Keyframe>& frames, std::size_t field, std::int64_t time_ms) {
  // A field with no keyframes, or a time before its first keyframe, gives the field's initial
  // value.
  if (frames.empty()) return kFields[field].initial;
  // Finds the first keyframe later than the time; the one before it is the latest at or before the
  // time.
  auto next = std::upper_bound(frames.begin(), frames.end(), time_ms,
                               [](std::int64_t t, const Keyframe& k) { return t < k.time_ms; });
  if (next == frames.begin()) return kFields[field].initial;
  const Keyframe& prev = *(next - 1);
  // Example: alt=0 at 0 s and alt~3000 at 60 s gives 0 + 3000 * 20/60 = 1000 at 20 s.
  if (next != frames.end() && next->ramp && next->time_ms > prev.time_ms) {
    const double f = static_cast<double>(time_ms - prev.time_ms) /
                     static_cast<double>(next->time_ms - prev.time_ms);
    return prev.value + (next->value - prev.value) * f;
  }
  return prev.value;
}

// Great-circle destination on the same sphere the tracker measures with.
void advance(double& lat, double& lon, double distance_nm, double bearing_deg) {
  const double d = distance_nm / kEarthNm;
  const double b = bearing_deg * kRad;
  const double p1 = lat * kRad, l1 = lon * kRad;
  // Great-circle destination formula on the kEarthNm sphere, with d as the angular distance and b
  // as the bearing in radians.
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
  const double l2 =
      l1 + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  lat = p2 / kRad;
  // std::remainder brings the longitude into [-180, 180].
  lon = std::remainder(l2 / kRad, 360.0);
}

// Runs the parsed script step by step into samples. It fails without an end line or a plan line,
// or when a check's time has no sample.
Result<FlightScript> expand(Parser& p) {
  FlightScript& script = p.script;
  if (!p.end_ms) return Error(script.name + ": the script has no end line");
  if (script.dep_icao.empty()) return Error(script.name + ": the script has no plan line");

  // Position keyframes exist only at time 0 (see parse_assignments), so the last one is the
  // starting point; from then on only motion and move actions change it.
  double lat = p.frames[kLat].empty() ? 0 : p.frames[kLat].back().value;
  double lon = p.frames[kLon].empty() ? 0 : p.frames[kLon].back().value;
  // Fuel starts from its time-0 value and is then burned down step by step. Keyframes at time 0
  // are skipped here because that value already includes them.
  double fuel = value_at(p.frames[kFuel], kFuel, 0);
  std::size_t fuel_frame = 0;
  while (fuel_frame < p.frames[kFuel].size() && p.frames[kFuel][fuel_frame].time_ms <= 0) {
    ++fuel_frame;
  }
  bool paused = false;
  bool stopped = false;  // the client is stopped: the simulator flies on, nobody takes samples
  bool muted = false;    // the link sends nothing; the client and its sample clock run on
  bool silence = false;  // samples were left out for a mute since the last one taken
  // s.t is t_base plus script seconds, so samples start at 100 s on their clock until a restart
  // resets it.
  double t_base = 100.0;       // monotonic seconds of script time 0
  std::int64_t clock_shift = 0;
  std::size_t next_action = 0;
  std::optional<double> prev_alt;

  // Samples fall on every multiple of step_ms up to end; if end is not a multiple, the last sample
  // lies before it.
  for (std::int64_t now = 0; now <= *p.end_ms; now += p.step_ms) {
    auto v = [&](std::size_t f) { return value_at(p.frames[f], f, now); };
    const double rate = v(kRate);
    // Simulated seconds per step: step length times the sim rate, with rate at or below 0 counted
    // as 1 here while s.sim_rate keeps the raw value.
    const double dt_sim = static_cast<double>(p.step_ms) / 1000.0 * (rate > 0 ? rate : 1.0);

    // Motion over the step that ends now, before anything that happens at this instant.
    if (now > 0 && !paused) {
      const double hdg = v(kHdg);
      // gs in knots times hours gives nautical miles; with `back` set the aircraft moves opposite
      // to its heading.
      advance(lat, lon, v(kGs) * dt_sim / 3600.0, v(kBack) != 0 ? hdg + 180.0 : hdg);
      fuel -= v(kBurn) * dt_sim / 3600.0;
    }
    // A later fuel keyframe replaces the burned-down value at its time, so fuel jumps rather than
    // ramps.
    while (fuel_frame < p.frames[kFuel].size() && p.frames[kFuel][fuel_frame].time_ms <= now) {
      fuel = p.frames[kFuel][fuel_frame++].value;
    }
    bool restart = false;
    // Actions apply in line order once their time is reached. One that falls between steps takes
    // effect at the next step, after that step's motion.
    while (next_action < p.actions.size() && p.actions[next_action].time_ms <= now) {
      const Action& a = p.actions[next_action++];
      switch (a.type) {
        case Action::Pause: paused = true; break;
        case Action::Resume: paused = false; break;
        case Action::Move: advance(lat, lon, a.a, a.b); break;
        case Action::MoveTo: lat = a.a; lon = a.b; break;
        case Action::Stop: stopped = true; break;
        case Action::Restart:
          stopped = false;
          restart = true;
          // Example: restart at 60 s with the default 0.5 gives t_base = -59.5, so the sample at
          // 60 s has t = 0.5 and the one at 61 s has t = 1.5.
          t_base = a.a - static_cast<double>(now) / 1000.0;
          break;
        case Action::Mute: muted = true; break;
        case Action::Unmute: muted = false; break;
        case Action::Clock: clock_shift += std::llround(a.a * 1000); break;
      }
    }

    sim::SimState s;
    s.t = t_base + static_cast<double>(now) / 1000.0;
    s.at_ms = script.epoch_ms + now + clock_shift;
    s.lat = lat;
    s.lon = lon;
    const double alt = v(kAlt), elev = v(kElev);
    s.alt_ft = alt;
    s.press_alt_ft = alt + v(kPdiff);
    s.ind_alt_ft = alt + v(kIdiff);
    // At or below field elevation counts as on the ground, with AGL clamped to 0.
    s.on_ground = alt <= elev;
    s.agl_ft = s.on_ground ? 0.0 : alt - elev;
    // The double fmod maps any heading into [0, 360): -90 becomes 270 and 370 becomes 10.
    s.heading_true = std::fmod(std::fmod(v(kHdg), 360.0) + 360.0, 360.0);
    s.gs_kt = v(kGs);
    s.ias_kt = std::isnan(v(kIas)) ? s.gs_kt : v(kIas);
    // Auto vertical speed comes from the altitude change over dt_sim: 1000 to 1050 ft in a 1 s
    // step at rate 1 gives 3000 fpm. At time 0 vs_fpm is left as it is.
    if (!std::isnan(v(kVs))) {
      s.vs_fpm = v(kVs);
    } else if (prev_alt && now > 0) {
      s.vs_fpm = (alt - *prev_alt) / dt_sim * 60.0;
    }
    // Updated even on steps that give no sample, so the derived vs always uses the previous step.
    prev_alt = alt;
    s.parking_brake = v(kBrake) != 0;
    s.fuel_kg = fuel;
    s.weight_kg = v(kZfw) + fuel;
    s.engine_count = static_cast<std::uint8_t>(v(kEngines));
    s.engines_running = static_cast<std::uint8_t>(v(kRunning));
    s.beacon = v(kBeacon) != 0;
    s.landing_lights = v(kLdg) != 0;
    s.strobe = v(kStrobe) != 0;
    s.gear_down = v(kGear) != 0;
    s.flaps = v(kFlaps);
    s.pitch_deg = v(kPitch);
    s.g_force = v(kG);
    // Unknown doors and seat "none" leave those SimState members untouched.
    if (const double doors = v(kDoors); !std::isnan(doors)) s.doors_open = doors != 0;
    s.paused = paused;
    s.slew = v(kSlew) != 0;
    s.pushback = v(kPush) != 0;
    s.overspeed = v(kOverspeed) != 0;
    s.stall = v(kStall) != 0;
    s.crashed = v(kCrashed) != 0;
    s.sim_rate = rate;
    s.transponder_on = v(kXpdr) != 0;
    if (const double seat = v(kSeat); !std::isnan(seat)) {
      // Undoes field_value's encoding: 1003 gives a guest seat with role 3.
      s.shared_seat = sim::SharedSeat{seat >= 1000, static_cast<std::uint8_t>(std::fmod(seat, 1000))};
    }
    // Stopped and muted steps still advance all state, including prev_alt, but push no sample.
    if (stopped) continue;
    if (muted) {
      silence = true;
      continue;
    }
    script.samples.push_back(s);
    script.sample_ms.push_back(now);
    script.restart_before.push_back(restart);
    // The silence mark goes on the first sample taken after a muted stretch and is then cleared.
    script.silence_before.push_back(std::exchange(silence, false));
  }

  // Checks come out of the map in time order, and each must fall on a taken sample; one during a
  // stop or mute fails.
  for (auto& [time, check] : p.checks) {
    if (!script.sample_at(time)) {
      return Error(fmt::format("{} line {}: no sample at {}", check.file, check.line,
                               format_script_time(time)));
    }
    script.checks.push_back(std::move(check));
  }
  return std::move(script);
}

// Feeds each line to parse_line. Every line, blank or comment-only, advances line_no, so messages
// match the file.
Status parse_text(Parser& p, std::string_view text) {
  std::size_t pos = 0;
  // The condition `<=` also reads a last line that has no newline; after a final newline, the
  // empty remainder counts as one more blank line.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    ++p.line_no;
    auto tok = tokenize(line);
    if (!tok.empty()) {
      if (auto st = parse_line(p, tok); !st) return st;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

// sample_ms rises strictly with each step, so a binary search finds an exact match or nothing.
std::optional<std::size_t> FlightScript::sample_at(std::int64_t time_ms) const {
  auto it = std::lower_bound(sample_ms.begin(), sample_ms.end(), time_ms);
  if (it == sample_ms.end() || *it != time_ms) return std::nullopt;
  return static_cast<std::size_t>(it - sample_ms.begin());
}

// Adds only the epoch; "clock" shifts are not applied.
std::int64_t FlightScript::unix_ms(double time_s) const {
  return epoch_ms + std::llround(time_s * 1000.0);
}

// 62000 gives "1:02", 3723000 gives "1:02:03", and 62500 gives "1:02.500".
std::string format_script_time(std::int64_t time_ms) {
  const std::int64_t s = time_ms / 1000, ms = time_ms % 1000;
  std::string out = s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60)
                              : fmt::format("{}:{:02}", s / 60, s % 60);
  if (ms != 0) out += fmt::format(".{:03}", ms);
  return out;
}

// The given name serves both as the script name and as the file name in messages.
Result<FlightScript> parse_flight_script(std::string_view text, std::string name,
                                         std::filesystem::path base_dir) {
  Parser p;
  p.script.name = name;
  p.file = std::move(name);
  p.base_dir = std::move(base_dir);
  // Parsing stops at the first error, and expand runs only on text that parsed completely.
  if (auto st = parse_text(p, text); !st) return st.error();
  return expand(p);
}

// Includes are resolved next to the loaded file, and messages use its bare file name.
Result<FlightScript> load_flight_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_flight_script(buf.str(), path.filename().string(), path.parent_path());
}

std::filesystem::path fixture_path(std::string_view relative) {
  // The environment variable wins over the built-in default folder.
  const char* root = std::getenv("TRELON_TEST_FIXTURES");
  std::filesystem::path base = root != nullptr ? root : TRELON_FIXTURES_DEFAULT;
  return base / relative;
}

std::vector<std::filesystem::path> fixture_files(std::string_view folder, std::string_view ext) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code overload means a missing folder gives an empty list instead of throwing; `ext`
  // must include its dot, as in ".flight".
  for (const auto& entry : std::filesystem::directory_iterator(fixture_path(folder), ec)) {
    if (entry.path().extension() == ext) out.push_back(entry.path());
  }
  // Sorted so that tests run in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tre::testing
