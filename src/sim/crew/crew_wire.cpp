/*
 * Defines the byte and text formats exchanged with the in-sim module through client-data areas,
 * and builds the calculator code the module runs. The registry takes profile, physics and
 * environment variables in that order, keeping only A: and L: names and each name once; its order
 * gives each variable's slot in the values block. Variable requests are zero-padded text pages,
 * values blocks and the pose are raw doubles at fixed offsets, and code batches are a sequence and
 * count followed by NUL-terminated strings. Scan replies are "S3" text turned into name and value
 * rows.
 */
#include "sim/crew/crew_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "crewcore/interp.hpp"

namespace tre::sim::crew {

namespace {

// Doubles are copied in the machine's own byte order, while the u32 helpers below always write
// little-endian.
void put_f64(std::uint8_t* at, double v) { std::memcpy(at, &v, 8); }
double get_f64(const std::uint8_t* at) {
  double v = 0;
  std::memcpy(&v, at, 8);
  return v;
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool CrewRegistry::contains(std::string_view name) const { return index_of(name).has_value(); }

std::optional<std::size_t> CrewRegistry::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].name == name) return i;
  }
  return std::nullopt;
}

void register_crew_var(CrewRegistry& registry, std::string_view name, std::string_view units) {
  // Only A: and L: variables are registered. For a repeated name the first units win, so a
  // profile's units override the physics and environment lists.
  if (name.size() < 2 || !(starts_with(name, "A:") || starts_with(name, "L:"))) return;
  if (registry.contains(name)) return;
  registry.vars.push_back(SimVarSpec{std::string(name), std::string(units)});
}

CrewRegistry build_crew_registry(const crewcore::Profile& profile) {
  CrewRegistry registry;
  for (const auto& v : profile.vars) register_crew_var(registry, v.get, v.units);
  for (const auto& v : crewcore::PHYSICS_VARS) register_crew_var(registry, v.name, v.units);
  for (const auto& v : ENVIRONMENT_VARS) register_crew_var(registry, v.name, v.units);
  return registry;
}

std::string RequestError::text() const {
  // long_line is a zero-based index and is shown one-based.
  if (too_many) return fmt::format("profile has {} variables; the sim link carries at most {}", count, kMaxCrewVars);
  return fmt::format("variable {} of the profile has a name too long for the sim link", long_line + 1);
}

Result<std::vector<Page>, RequestError> encode_crew_request(const std::vector<SimVarSpec>& vars,
                                                            std::uint32_t sequence) {
  if (vars.size() > kMaxCrewVars) return unexpected(RequestError{vars.size(), true, 0});
  // One byte is kept back so each page's text is followed by at least one zero byte.
  constexpr std::size_t kTextLimit = kAreaBytes - 1;
  // Header room is reserved with three digits each for page index and page count. For sequence 7
  // and 40 variables, "V2 7 999 999 40\n" gives a budget of 16 bytes.
  const std::size_t budget = fmt::format("V2 {} 999 999 {}\n", sequence, vars.size()).size();
  // Page breaks: the index of the first variable of each page.
  std::vector<std::size_t> starts{0};
  std::vector<std::string> lines;
  lines.reserve(vars.size());
  std::size_t used = budget;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    lines.push_back(fmt::format("{}|{}\n", vars[i].name, vars[i].units));
    const std::size_t len = lines.back().size();
    // A line that fits no page at all would otherwise be cut or loop forever.
    if (budget + len > kTextLimit) return unexpected(RequestError{vars.size(), false, i});
    // When the next line would overflow, a new page starts at this variable and its line is
    // counted against a fresh header budget.
    if (used + len > kTextLimit) {
      starts.push_back(i);
      used = budget;
    }
    used += len;
  }
  std::vector<Page> pages;
  pages.reserve(starts.size());
  for (std::size_t p = 0; p < starts.size(); ++p) {
    const std::size_t end = p + 1 < starts.size() ? starts[p + 1] : vars.size();
    // The real header carries the sequence, this page's index, the page count and the total
    // variable count.
    std::string text = fmt::format("V2 {} {} {} {}\n", sequence, p, starts.size(), vars.size());
    for (std::size_t i = starts[p]; i < end; ++i) text += lines[i];
    Page page(kAreaBytes, 0);
    std::memcpy(page.data(), text.data(), text.size());
    pages.push_back(std::move(page));
  }
  return pages;
}

// Wraps 4294967295 to 1 instead of 0; decode_crew_values reports a missing, NaN or non-positive
// echo as 0.
std::uint32_t next_request_sequence(std::uint32_t sequence) {
  const std::uint32_t next = sequence + 1;
  return next == 0 ? 1 : next;
}

std::optional<ValuesBlock> decode_crew_values(const std::uint8_t* data, std::size_t size, std::size_t count) {
  if (size < kAreaBytes) return std::nullopt;
  ValuesBlock block;
  // Version sits at byte 0 and the echo at byte 16; this code reads nothing from bytes 8 to 15.
  block.module_version = get_f64(data);
  const double echo = get_f64(data + 16);
  if (std::isnan(echo) || echo <= 0) {
    block.echo = 0;
  } else if (echo >= 4294967295.0) {
    block.echo = 4294967295u;
  } else {
    block.echo = static_cast<std::uint32_t>(echo);
  }
  block.values.resize(count, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kValuesHeaderBytes + 8 * i;
    // Slots past the supplied bytes stay NaN, which readers treat as not delivered.
    if (at + 8 > size) break;
    block.values[i] = get_f64(data + at);
  }
  return block;
}

std::vector<std::uint8_t> encode_crew_values(double version, double echo, const std::vector<double>& values) {
  std::vector<std::uint8_t> out(kAreaBytes, 0);
  put_f64(out.data(), version);
  put_f64(out.data() + 16, echo);
  // Values that would run past the area are dropped rather than written.
  for (std::size_t i = 0; i < values.size() && kValuesHeaderBytes + 8 * i + 8 <= kAreaBytes; ++i) {
    put_f64(out.data() + kValuesHeaderBytes + 8 * i, values[i]);
  }
  return out;
}

std::vector<Page> pack_code_batches(std::vector<std::string> texts, std::uint32_t& sequence) {
  // Eight bytes are kept for the sequence and count header.
  constexpr std::size_t kTextRoom = kAreaBytes - 8;
  std::vector<Page> batches;
  Page current;
  std::size_t used = 8;
  std::uint32_t count = 0;
  auto finish = [&] {
    if (count == 0) return;
    put_u32(current.data(), sequence++);
    put_u32(current.data() + 4, count);
    batches.push_back(std::move(current));
    count = 0;
  };
  for (auto& text : texts) {
    // A text that cannot fit even an empty batch with its terminator is skipped silently.
    if (text.size() >= kTextRoom) continue;
    // Each text takes its length plus one NUL, which comes from the zero-filled page. The batch is
    // closed when the next text would pass kAreaBytes.
    if (count > 0 && used + text.size() + 1 > kAreaBytes) finish();
    if (count == 0) {
      current.assign(kAreaBytes, 0);
      used = 8;
    }
    std::memcpy(current.data() + used, text.data(), text.size());
    used += text.size() + 1;
    ++count;
  }
  // Flushes the last partial batch. No texts, or only skipped ones, give an empty result and leave
  // sequence unchanged.
  finish();
  return batches;
}

std::optional<std::vector<std::string>> unpack_code_batch(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return std::nullopt;
  // Bytes 0 to 3 carry the sequence, which unpacking ignores; only the count drives the loop.
  const std::uint32_t count = get_u32(data + 4);
  std::vector<std::string> texts;
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each string runs to the next NUL inside the buffer; a missing terminator, including at ==
    // size, rejects the whole batch.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + at, 0, size - at));
    if (!end) return std::nullopt;
    texts.emplace_back(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(end - (data + at)));
    at = static_cast<std::size_t>(end - data) + 1;
    if (at > size) return std::nullopt;
  }
  return texts;
}

std::array<std::uint8_t, kPoseBytes> encode_pose_block(double stamp, const std::array<double, 12>& pose) {
  std::array<std::uint8_t, kPoseBytes> out{};
  // The stamp comes first, then the twelve pose doubles at 8-byte steps from offset 8.
  put_f64(out.data(), stamp);
  for (std::size_t i = 0; i < 12; ++i) put_f64(out.data() + 8 + 8 * i, pose[i]);
  return out;
}

std::array<std::string, 3> freeze_codes(bool following) {
  // The same flag sets or releases all three freezes: following gives 1, otherwise 0.
  const int d = following ? 1 : 0;
  return {fmt::format("{} (>K:FREEZE_LATITUDE_LONGITUDE_SET)", d), fmt::format("{} (>K:FREEZE_ALTITUDE_SET)", d),
          fmt::format("{} (>K:FREEZE_ATTITUDE_SET)", d)};
}

std::string format_sim_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Whole numbers below 1e15 print without a decimal point, so 3.0 gives "3".
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  // Other values get six decimals with trailing zeros and dot trimmed: 2.5 gives "2.5". A value of
  // -0.0000001 gives "-0.000000", which trims to "-0" and is rewritten to "0".
  std::string text = fmt::format("{:.6f}", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

std::optional<std::size_t> pose_index(std::string_view name) {
  // Only the first twelve physics variables form the pose, in the order of the Pose array.
  for (std::size_t i = 0; i < 12; ++i) {
    if (crewcore::PHYSICS_VARS[i].name == name) return i;
  }
  return std::nullopt;
}

std::string write_code(std::string_view name, std::string_view units, double value) {
  // H: events carry no value: "H:X" becomes "(>H:X)".
  if (name.size() >= 2 && starts_with(name, "H:")) return fmt::format("(>H:{})", name.substr(2));
  // K: events take the value without units. Any other name gets value, name and units, as in "2.5
  // (>L:X, Number)".
  if (starts_with(name, "K:")) return fmt::format("{} (>{})", format_sim_number(value), name);
  return fmt::format("{} (>{}, {})", format_sim_number(value), name, units);
}

std::string normalise_code(std::string_view code) {
  // Only a bare K: or H: name with no spaces is wrapped as "(>K:...)"; anything else is passed
  // through as written.
  if (code.size() >= 2 && (starts_with(code, "K:") || starts_with(code, "H:")) &&
      code.find(' ') == std::string_view::npos) {
    return fmt::format("(>{})", code);
  }
  return std::string(code);
}

std::string step_code(const crewcore::Step& step, std::int32_t direction, std::uint32_t clicks) {
  // Any direction that is not positive, including zero, uses dec.
  const std::string& chosen = direction > 0 ? step.inc : step.dec;
  // Clicks are capped at max_per_frame; a cap of 0 yields an empty string. For example, 3 clicks
  // with cap 2 on "K:X" give "(>K:X) (>K:X)".
  const std::uint32_t n = std::min(step.max_per_frame, clicks);
  // An entry that already contains "(>" is used as written; otherwise it is wrapped as an event.
  const std::string unit = chosen.find("(>") != std::string::npos ? chosen : fmt::format("(>{})", chosen);
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += unit;
  }
  return out;
}

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view word) {
  // One leading '+' is accepted, while a second sign or any '-' is rejected. Unlike parse_finite,
  // nothing is trimmed, and from_chars must consume the whole word without overflow.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_finite(std::string_view word) {
  word = trim_ws(word);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Infinities, NaN and partly numeric words are rejected.
  if (ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<FinderBatch> parse_scan_reply(const std::uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  // The reply text ends at the first NUL, or at size when none is present.
  const std::string_view text(reinterpret_cast<const char*>(data), zero ? static_cast<std::size_t>(zero - data) : size);
  const std::size_t first_end = text.find('\n');
  // A reply without a newline has no complete header and is rejected.
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, first_end);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  std::vector<std::string_view> words;
  // Splitting on single spaces keeps empty words, so a doubled space produces an empty word that
  // fails parse_u32.
  for (std::size_t at = 0; at <= header.size();) {
    const std::size_t sp = std::min(header.find(' ', at), header.size());
    words.push_back(header.substr(at, sp - at));
    at = sp + 1;
  }
  // The header needs "S3" and three unsigned numbers; any further words are ignored.
  if (words.size() < 4 || words[0] != "S3") return std::nullopt;
  const auto run = parse_u32(words[1]);
  const auto total = parse_u32(words[2]);
  const auto count = parse_u32(words[3]);
  if (!run || !total || !count) return std::nullopt;
  // The header's count is stored as given and not checked against the rows actually parsed.
  FinderBatch batch{{}, *run, *total, *count, false};
  std::size_t at = first_end + 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An "!overflow" line only sets the flag; it is not a row.
    if (line == "!overflow") {
      batch.overflow = true;
      continue;
    }
    const std::size_t tab = line.find('\t');
    // Lines without a tab or with a non-finite value are skipped and do not fail the batch.
    if (tab == std::string_view::npos) continue;
    const auto value = parse_finite(line.substr(tab + 1));
    if (!value) continue;
    batch.rows.push_back(ScanRow{std::string(line.substr(0, tab)), *value});
  }
  return batch;
}

}  // namespace tre::sim::crew
