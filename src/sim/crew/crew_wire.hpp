#pragma once
// What the crew link and the variable finder exchange with the in-sim module, as pure functions:
// the request pages, the values block, code batches, the pose block, the calculator-code text the
// plain cockpit source produces, and the finder's scan text. No SimConnect in here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crewcore/profile.hpp"

namespace tre::sim::crew {

inline constexpr std::size_t kAreaBytes = 8192;
inline constexpr std::size_t kPoseBytes = 104;
inline constexpr std::size_t kMaxCrewVars = 1020;
inline constexpr std::size_t kValuesHeaderBytes = 32;

struct SimVarSpec {
  std::string name;
  std::string units;
  bool operator==(const SimVarSpec&) const = default;
};

// The session's registered variables: their order is their index in the pages and the values.
struct CrewRegistry {
  std::vector<SimVarSpec> vars;
  bool contains(std::string_view name) const;
  std::optional<std::size_t> index_of(std::string_view name) const;
};

// Appends unless the name is shorter than 2 bytes, lacks the "A:" / "L:" prefix or is known.
void register_crew_var(CrewRegistry& registry, std::string_view name, std::string_view units);

// The clock and weather variables every session reads after the physics frame.
struct EnvVar {
  std::string_view name;
  std::string_view units;
};
inline constexpr std::array<EnvVar, 9> ENVIRONMENT_VARS{{
    {"A:ZULU YEAR", "number"},
    {"A:ZULU DAY OF YEAR", "number"},
    {"A:ZULU TIME", "seconds"},
    {"A:AMBIENT WIND VELOCITY", "knots"},
    {"A:AMBIENT WIND DIRECTION", "degrees"},
    {"A:AMBIENT TEMPERATURE", "celsius"},
    {"A:AMBIENT PRESSURE", "millibars"},
    {"A:AMBIENT VISIBILITY", "meters"},
    {"A:AMBIENT PRECIP STATE", "mask"},
}};

// The profile's own variables (get and units, in merge order), then the physics frame, then the
// clock and weather variables.
CrewRegistry build_crew_registry(const crewcore::Profile& profile);

// Why a variable list cannot be requested.
struct RequestError {
  std::size_t count = 0;        // variables in the list
  bool too_many = false;        // more than kMaxCrewVars
  std::size_t long_line = 0;    // otherwise: index of a variable whose line fits no page
  std::string text() const;     // the sentence for the pilot
};

using Page = std::vector<std::uint8_t>;  // always kAreaBytes

// The request pages "V2 seq page pages count" for a variable list. A list the pages cannot carry
// is refused rather than cut short.
Result<std::vector<Page>, RequestError> encode_crew_request(const std::vector<SimVarSpec>& vars,
                                                            std::uint32_t sequence);

// The next request sequence: +1, skipping 0.
std::uint32_t next_request_sequence(std::uint32_t sequence);

// A decoded values block.
struct ValuesBlock {
  double module_version = 0;
  std::uint32_t echo = 0;  // clamped and truncated; NaN gives 0
  std::vector<double> values;
};

// None when fewer than kAreaBytes arrive. `count` values are decoded; beyond the block NaN.
std::optional<ValuesBlock> decode_crew_values(const std::uint8_t* data, std::size_t size, std::size_t count);
// The module side: version, echo and values into one 8192-byte block (values beyond it dropped).
std::vector<std::uint8_t> encode_crew_values(double version, double echo, const std::vector<double>& values);

// Packs code texts into 8192-byte batches numbered from `sequence` on (which is advanced). Texts
// of 8184 bytes or more are dropped.
std::vector<Page> pack_code_batches(std::vector<std::string> texts, std::uint32_t& sequence);
// The module side: the texts of one batch, none when the block is malformed.
std::optional<std::vector<std::string>> unpack_code_batch(const std::uint8_t* data, std::size_t size);

// The 104-byte pose block: stamp then the 12 pose values.
std::array<std::uint8_t, kPoseBytes> encode_pose_block(double stamp, const std::array<double, 12>& pose);
inline constexpr double kStampFollowing = -2.0;
inline constexpr double kStampFlying = -1.0;

// The three freeze codes of a peer mode.
std::array<std::string, 3> freeze_codes(bool following);

// The number text of calculator code.
std::string format_sim_number(double value);
// Position of a pose variable in the physics table, none for other names.
std::optional<std::size_t> pose_index(std::string_view name);
// The code a write becomes (pose names excluded by the caller).
std::string write_code(std::string_view name, std::string_view units, double value);
// A bare "K:"/"H:" event becomes "(>...)"; anything else runs unchanged.
std::string normalise_code(std::string_view code);
// A knob press: min(max_per_frame, clicks) copies of the chosen unit, space separated.
std::string step_code(const crewcore::Step& step, std::int32_t direction, std::uint32_t clicks);

// The finder's scan reply.
struct ScanRow {
  std::string name;
  double value = 0;
  bool operator==(const ScanRow&) const = default;
};
struct FinderBatch {
  std::vector<ScanRow> rows;
  std::uint32_t run = 0;
  std::uint32_t total = 0;
  std::uint32_t count = 0;
  bool overflow = false;
};
// None when the header line is missing, unterminated, not "S3" or lacks its three numbers.
std::optional<FinderBatch> parse_scan_reply(const std::uint8_t* data, std::size_t size);

}  // namespace tre::sim::crew
