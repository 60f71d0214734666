#include "sim/ifly/ifly_fields.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sim/pmdg/sdk_names.hpp"

namespace tre::sim::ifly {

static_assert(std::endian::native == std::endian::little, "the block and the record are little-endian");

namespace {

using T = IflyType;

constexpr std::array kFields{
    IflyField{"iFly737MAX_STATE", 0, 1, T::I32},
    IflyField{"Aircraft_Model", 4, 1, T::I32},
    IflyField{"Tick18", 8, 1, T::I32},
    IflyField{"UNITstyle", 12, 1, T::U8},
    IflyField{"Duct_Pressure_Pointer_Status", 104, 2, T::F64},
    IflyField{"CabinAltitude", 168, 1, T::F64},
    IflyField{"SPD_Point_Status", 271, 1, T::U8},
    IflyField{"ELEC_LED_TEXT", 626, 2 * 12, T::Text},
    IflyField{"LSKChar", 1068, 2 * 14 * 24, T::Text},
    IflyField{"CVR_Switch_Status", 3235, 1, T::U8},
};

constexpr std::array kCommands{
    IflyCommandRow{"GENERAL_LIGHTS_TEST_DEC", 0},
    IflyCommandRow{"AUTOMATICFLIGHT_IAS_MACH_SET", 215},
    IflyCommandRow{"AUTOMATICFLIGHT_HDG_SEL_INC", 222},
    IflyCommandRow{"IFLY737MAX_END", 1407},
};

constexpr std::array kDisplayValues{
    IflyDisplayValue{"MCP_HDG", {"HDG_100_Status", "HDG_10_Status", "HDG_1_Status"}, "", "", 14, 11},
    IflyDisplayValue{"MCP_ALT",
                     {"ALT_10000_Status", "ALT_1000_Status", "ALT_100_Status", "ALT_10_Status", "ALT_1_Status"},
                     "", "", 14, 11},
    IflyDisplayValue{"MCP_SPD", {"SPD_100_Status", "SPD_10_Status", "SPD_1_Status"}, "", "SPD_Point_Status", 14, 11},
    IflyDisplayValue{"MCP_VS", {"VS_1000_Status", "VS_100_Status", "VS_10_Status", "VS_1_Status"}, "VS_Symbol_Status",
                     "", 14, 11},
    IflyDisplayValue{"COURSE_1", {"Course_1_100_Status", "Course_1_10_Status", "Course_1_1_Status"}, "", "", 14, 11},
    IflyDisplayValue{"COURSE_2", {"Course_2_100_Status", "Course_2_10_Status", "Course_2_1_Status"}, "", "", 14, 11},
    IflyDisplayValue{"FLT_ALT",
                     {"Flight_Altitude_Indicator_10000_Status", "Flight_Altitude_Indicator_1000_Status",
                      "Flight_Altitude_Indicator_100_Status", "Flight_Altitude_Indicator_10_Status",
                      "Flight_Altitude_Indicator_1_Status"},
                     "", "", 11, 10},
    IflyDisplayValue{"LDG_ALT",
                     {"Landing_Altitude_Indicator_10000_Status", "Landing_Altitude_Indicator_1000_Status",
                      "Landing_Altitude_Indicator_100_Status", "Landing_Altitude_Indicator_10_Status",
                      "Landing_Altitude_Indicator_1_Status"},
                     "", "", 11, 10},
};

std::size_t element_size(IflyType type) {
  switch (type) {
    case T::I32: return 4;
    case T::F64: return 8;
    default: return 1;
  }
}

// A window's code: the field as a number clamped to 0..255, truncated.
std::optional<int> code_of(const IflyFieldReader& read, std::string_view field) {
  const auto v = read(field);
  if (!v || std::isnan(*v)) return std::nullopt;
  return static_cast<int>(std::clamp(*v, 0.0, 255.0));
}

}  // namespace

std::span<const IflyField> ifly737_fields() { return kFields; }
std::span<const IflyCommandRow> ifly737_commands() { return kCommands; }
std::span<const IflyDisplayValue> ifly737_display_values() { return kDisplayValues; }

const IflyField* find_ifly_field(std::string_view name) { return find_row(ifly737_fields(), name); }

std::optional<std::int32_t> find_ifly_command(std::string_view name) {
  const auto* row = find_row(ifly737_commands(), name);
  if (!row) return std::nullopt;
  return row->number;
}

const IflyDisplayValue* find_ifly_display_value(std::string_view name) {
  return find_row(ifly737_display_values(), name);
}

std::optional<double> read_ifly_element(const IflyField& field, std::uint32_t index,
                                        std::span<const std::uint8_t> block) {
  if (field.type == T::Text || index >= field.count) return std::nullopt;
  const std::size_t size = element_size(field.type);
  const std::size_t at = field.offset + static_cast<std::size_t>(index) * size;
  if (at + size > block.size()) return std::nullopt;
  const std::uint8_t* p = block.data() + at;
  switch (field.type) {
    case T::U8: return *p;
    case T::Bool: return *p != 0 ? 1.0 : 0.0;
    case T::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case T::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case T::Text: break;
  }
  return std::nullopt;
}

std::optional<double> build_ifly_display_value(const IflyDisplayValue& value, const IflyFieldReader& read) {
  double number = 0;
  bool negative = false;
  bool any_digit = false;
  for (std::string_view field : value.digits) {
    if (field.empty()) break;
    const auto code = code_of(read, field);
    if (!code) return std::nullopt;
    if (*code == value.blank) continue;
    if (*code == value.minus) {
      negative = true;
    } else if (*code >= 0 && *code <= 9) {
      number = number * 10 + *code;
      any_digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit) return std::nullopt;
  if (!value.sign.empty()) {
    const auto code = code_of(read, value.sign);
    if (!code || (*code != 11 && *code != 12 && *code != 14)) return std::nullopt;
    if (*code == 11) negative = true;
  }
  if (!value.point.empty()) {
    const auto code = code_of(read, value.point);
    if (!code) return std::nullopt;
    if (*code == 1) number /= 100;
  }
  return negative ? -number : number;
}

std::array<std::uint8_t, kCommandBytes> encode_ifly_command(std::int32_t command, double p0, double p1, double p2) {
  std::array<std::uint8_t, kCommandBytes> out{};
  std::memcpy(out.data(), &command, 4);
  std::memcpy(out.data() + 8, &p0, 8);
  std::memcpy(out.data() + 16, &p1, 8);
  std::memcpy(out.data() + 24, &p2, 8);
  return out;
}

}  // namespace tre::sim::ifly
