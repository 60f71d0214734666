/*
 * Holds the aircraft's state-block rows and event numbers as constant tables and turns lookups
 * into reads and wire values. read_pmdg_element finds one element from a row's offset, index and
 * type width and decodes it. resolve_pmdg_event_name splits a mouse suffix off an event name and
 * adds the event base, and pmdg_parameter_of converts a written double into the event parameter.
 */
#include "sim/pmdg/pmdg_fields.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace tre::sim::pmdg {

namespace {

using T = PmdgType;

// In the order of the aircraft's structure.
constexpr std::array kLayout{
    PmdgField{"ICE_WindowHeatBackUp_Sw_OFF", 0, 2, T::Bool},
    PmdgField{"ELEC_StandbyPowerSw", 2, 1, T::U8},
    PmdgField{"BRAKES_BrakePressNeedle", 236, 1, T::I32},
    PmdgField{"MCP_IASMach", 308, 1, T::F32},
    PmdgField{"MCP_Heading", 314, 1, T::U16},
    PmdgField{"MCP_VertSpeed", 318, 1, T::I16},
    PmdgField{"FMC_flightNumber", 576, 9, T::Text},
    PmdgField{"ECL_ChecklistComplete", 588, 10, T::Bool},
    PmdgField{"reserved", 598, 84, T::U8},
};

constexpr std::array kEvents{
    PmdgEventRow{"EVT_LDG_LIGHTS_TOGGLE", 14000},
    PmdgEventRow{"EVT_OH_HYD_DEMAND_ELEC1", 35},
    PmdgEventRow{"EVT_OH_LIGHTS_LOGO", 116},
    PmdgEventRow{"EVT_MCP_ALT_INCR_SELECTOR", 225},
    PmdgEventRow{"EVT_CDU_L_EXEC", 349},
};

// Bool, U8 and Text take one byte per element, so a Text row's count is its length in bytes.
std::size_t element_size(PmdgType type) {
  switch (type) {
    case T::U16:
    case T::I16: return 2;
    case T::I32:
    case T::U32:
    case T::F32: return 4;
    default: return 1;
  }
}

template <class V>
V load(const std::uint8_t* at) {
  V v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

std::span<const PmdgField> pmdg777_layout() { return kLayout; }
std::span<const PmdgEventRow> pmdg777_events() { return kEvents; }

const PmdgField* find_pmdg_field(std::string_view name) { return find_row(pmdg777_layout(), name); }

std::optional<std::uint32_t> find_pmdg_event(std::string_view name) {
  const auto* row = find_row(pmdg777_events(), name);
  if (!row) return std::nullopt;
  return row->number;
}

std::optional<double> read_pmdg_element(const PmdgField& field, std::uint32_t index,
                                        std::span<const std::uint8_t> block) {
  if (field.type == T::Text || index >= field.count) return std::nullopt;
  const std::size_t size = element_size(field.type);
  // For example, index 3 of the ten-element Bool row at 588 is the byte at 591; a two-byte type at
  // index 1 starts two bytes after its row's offset.
  const std::size_t at = field.offset + static_cast<std::size_t>(index) * size;
  if (at + size > block.size()) return std::nullopt;
  const std::uint8_t* p = block.data() + at;
  // The block is little-endian, as is every machine this runs on.
  switch (field.type) {
    case T::Bool: return *p != 0 ? 1.0 : 0.0;
    case T::U8: return *p;
    case T::U16: return load<std::uint16_t>(p);
    case T::I16: return load<std::int16_t>(p);
    case T::I32: return load<std::int32_t>(p);
    case T::U32: return load<std::uint32_t>(p);
    case T::F32: return static_cast<double>(load<float>(p));
    case T::Text: break;
  }
  return std::nullopt;
}

crewcore::SimResult<PmdgEventCall> resolve_pmdg_event_name(std::string_view name) {
  std::string_view event = name;
  PmdgEventCall call;
  // rfind takes the last colon, so only a final ":L" or ":R" counts as a suffix; a name without a
  // colon gets no click flag, and any other suffix, including an empty one, is refused.
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view suffix = name.substr(colon + 1);
    if (suffix == "L") {
      call.click = kLeftClick;
    } else if (suffix == "R") {
      call.click = kRightClick;
    } else {
      return crewcore::err(crewcore::SimError::unavailable("E:" + std::string(name)));
    }
    event = name.substr(0, colon);
  }
  const auto number = find_pmdg_event(event);
  if (!number) return crewcore::err(crewcore::SimError::unavailable("E:" + std::string(event)));
  // For instance "EVT_OH_LIGHTS_LOGO:L" gives the table's 116 plus kEventBase, with the left-click
  // flag.
  call.event_id = *number + kEventBase;
  return call;
}

std::uint32_t pmdg_parameter_of(double value) {
  // NaN is handled first because every comparison below is false for it and the cast would then be
  // undefined; 2.5 rounds to 3, and -0.4 and -7 both give 0.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

}  // namespace tre::sim::pmdg
