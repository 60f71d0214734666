#pragma once
// What the PMDG 777 publishes and takes: the rows of its state block and the numbers of its control
// events, and how a cockpit name ("P:MCP_Heading", "E:EVT_OH_LIGHTS_LOGO:L") turns into a field
// read or an event to send.
//
// The rows and numbers are the aircraft maker's. Only those we know for certain are here; a name
// the tables lack is reported unavailable rather than read from a guessed place, because a wrong
// offset would show the crew plausible nonsense. Adding a row is all it takes to serve one more.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crewcore/cockpit.hpp"
#include "sim/pmdg/sdk_names.hpp"

namespace tre::sim::pmdg {

inline constexpr std::uint32_t kDataBytes = 684;
inline constexpr std::uint32_t kControlBytes = 8;
inline constexpr std::uint32_t kEventBase = 0x11000;
inline constexpr std::uint32_t kLeftClick = 0x20000000u;
inline constexpr std::uint32_t kRightClick = 0x80000000u;

enum class PmdgType : std::uint8_t { Bool = 0, U8 = 1, U16 = 2, I16 = 3, I32 = 4, U32 = 5, F32 = 6, Text = 7 };

struct PmdgField {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint16_t count = 1;
  PmdgType type = PmdgType::U8;
};

struct PmdgEventRow {
  std::string_view name;
  std::uint32_t number = 0;
};

std::span<const PmdgField> pmdg777_layout();
std::span<const PmdgEventRow> pmdg777_events();

const PmdgField* find_pmdg_field(std::string_view name);
std::optional<std::uint32_t> find_pmdg_event(std::string_view name);

// Element `index` of `field` in `block`, as a double; none when it is not a readable number there
// (index past the count, past the end of the block, or text).
std::optional<double> read_pmdg_element(const PmdgField& field, std::uint32_t index,
                                        std::span<const std::uint8_t> block);

// An "E:" name resolved to what goes on the wire.
struct PmdgEventCall {
  std::uint32_t event_id = 0;   // the SDK number plus kEventBase
  std::optional<std::uint32_t> click;  // the suffix's mouse flag, if any
};
// Resolves the part after "E:". Errors are Unavailable: with the whole name for a bad suffix, with
// "E:" and the event name for an event the table lacks.
crewcore::SimResult<PmdgEventCall> resolve_pmdg_event_name(std::string_view name);

// A written value as an event parameter: rounded half away from zero, clamped to 32 bits, NaN 0.
std::uint32_t pmdg_parameter_of(double value);

}  // namespace tre::sim::pmdg
