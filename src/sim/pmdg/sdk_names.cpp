#include "sim/pmdg/sdk_names.hpp"

namespace tre::sim {

std::optional<IndexedName> split_indexed_name(std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos) return IndexedName{text, 0};
  if (text.back() != ']') return std::nullopt;
  std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::uint64_t>(c - '0');
    if (index > 0xFFFFFFFFu) return std::nullopt;
  }
  return IndexedName{text.substr(0, open), static_cast<std::uint32_t>(index)};
}

}  // namespace tre::sim
