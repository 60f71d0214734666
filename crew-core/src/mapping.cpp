#include "crewcore/mapping.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>

namespace crewcore {

namespace {

constexpr std::size_t kWireIndexLimit = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;

// First position of each name; later duplicates keep the first.
std::unordered_map<std::string_view, std::size_t> first_positions(
    std::span<const std::string> names) {
  std::unordered_map<std::string_view, std::size_t> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], i);
  return out;
}

IndexEntry entry_for(std::size_t index) {
  // A position beyond what a u16 carries cannot be named on the wire: not shared.
  if (index >= kWireIndexLimit) return {};
  return {true, static_cast<std::uint16_t>(index)};
}

}  // namespace

IndexMapping build_index_mapping(const Profile& own, std::uint32_t their_version,
                                 std::span<const std::string> their_names) {
  IndexMapping m;
  m.version = std::max(own.version, their_version);

  std::vector<std::string> own_names;
  own_names.reserve(own.vars.size());
  for (const auto& v : own.vars) own_names.push_back(v.get);
  const auto own_pos = first_positions(own_names);
  const auto their_pos = first_positions(their_names);

  m.theirs_to_mine.resize(their_names.size());
  for (std::size_t i = 0; i < their_names.size(); ++i) {
    auto it = own_pos.find(their_names[i]);
    if (it != own_pos.end()) m.theirs_to_mine[i] = entry_for(it->second);
  }
  m.mine_to_theirs.resize(own.vars.size());
  for (std::size_t j = 0; j < own.vars.size(); ++j) {
    auto it = their_pos.find(own.vars[j].get);
    if (it != their_pos.end()) m.mine_to_theirs[j] = entry_for(it->second);
  }
  return m;
}

IndexMapping identity_mapping(const Profile& own) {
  std::vector<std::string> names;
  names.reserve(own.vars.size());
  for (const auto& v : own.vars) names.push_back(v.get);
  return build_index_mapping(own, own.version, names);
}

std::optional<std::size_t> to_local(const std::optional<IndexMapping>& mapping,
                                    std::uint64_t shared, std::size_t own_count) {
  if (!mapping || shared >= mapping->theirs_to_mine.size()) return std::nullopt;
  const auto& e = mapping->theirs_to_mine[static_cast<std::size_t>(shared)];
  if (!e.present || e.index >= own_count) return std::nullopt;
  return std::size_t{e.index};
}

std::optional<std::uint16_t> to_shared(const std::optional<IndexMapping>& mapping,
                                       std::size_t local) {
  if (!mapping || local >= mapping->mine_to_theirs.size()) return std::nullopt;
  const auto& e = mapping->mine_to_theirs[local];
  if (!e.present) return std::nullopt;
  return e.index;
}

}  // namespace crewcore
