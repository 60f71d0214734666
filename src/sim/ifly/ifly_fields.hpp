#pragma once
// What the iFly 737 MAX plugin publishes and takes: the rows of its shared block, its command
// names (a command's number is its position in the maker's list), the digit windows read as one
// number, and the 34-byte command record.
//
// The rows and numbers are the maker's. Only those we know for certain are here; a name the tables
// lack is reported unavailable rather than read from a guessed place.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tre::sim::ifly {

inline constexpr std::size_t kMappedBytes = 3241;
inline constexpr std::size_t kBlockBytes = 3240;
inline constexpr std::size_t kCommandBytes = 34;

enum class IflyType : std::uint8_t { U8 = 0, Bool = 1, Text = 2, I32 = 3, F64 = 4 };

struct IflyField {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint32_t count = 1;  // elements of an array, read by flat index
  IflyType type = IflyType::U8;
};

struct IflyCommandRow {
  std::string_view name;
  std::int32_t number = 0;
};

// A number the cockpit shows only as digit windows.
struct IflyDisplayValue {
  std::string_view name;
  std::array<std::string_view, 5> digits{};  // most significant first; unused slots empty
  std::string_view sign;                      // a field whose code 11 makes it negative, or empty
  std::string_view point;                     // a field whose code 1 makes it a Mach number, or empty
  std::uint8_t blank = 14;
  std::uint8_t minus = 11;
};

std::span<const IflyField> ifly737_fields();
std::span<const IflyCommandRow> ifly737_commands();
std::span<const IflyDisplayValue> ifly737_display_values();

const IflyField* find_ifly_field(std::string_view name);
std::optional<std::int32_t> find_ifly_command(std::string_view name);
const IflyDisplayValue* find_ifly_display_value(std::string_view name);

// Element `index` of `field` in `block`; none past the count, past the block, or for text.
std::optional<double> read_ifly_element(const IflyField& field, std::uint32_t index,
                                        std::span<const std::uint8_t> block);

// A field of the block by name, element 0; none when it is not a readable number.
using IflyFieldReader = std::function<std::optional<double>(std::string_view field)>;

// The shown number of a digit-window value, none when the windows are blank or unreadable.
std::optional<double> build_ifly_display_value(const IflyDisplayValue& value, const IflyFieldReader& read);

// command (signed 32-bit), 4 zero bytes, three doubles, 2 zero bytes; little-endian.
std::array<std::uint8_t, kCommandBytes> encode_ifly_command(std::int32_t command, double p0, double p1, double p2);

}  // namespace tre::sim::ifly
