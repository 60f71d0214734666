#pragma once
// What the aircraft makers' sources share: "{field}[{index}]" names, lookups by exact name in a
// fixed table, and knob presses repeated in a row. The PMDG 777 and iFly 737 MAX sources use them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tre::sim {

// "{field}" or "{field}[{index}]" with a decimal index (an optional "+", no overflow): the field
// and the index, 0 without brackets. Any other form is none.
struct IndexedName {
  std::string_view field;
  std::uint32_t index = 0;
};
std::optional<IndexedName> split_indexed_name(std::string_view text);

// The row of `rows` whose `name` is exactly `name`, or null.
template <class Row>
const Row* find_row(std::span<const Row> rows, std::string_view name) {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Presses a knob `times` times in a row and gives the first failure, or success.
template <class Press>
auto press_repeatedly(std::uint32_t times, Press press) -> decltype(press()) {
  decltype(press()) first{};
  for (std::uint32_t i = 0; i < times; ++i) {
    auto r = press();
    if (!r.ok() && first.ok()) first = std::move(r);
  }
  return first;
}

}  // namespace tre::sim
