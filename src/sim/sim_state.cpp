/*
 * Holds the fixed text forms of the simulator kinds and link states, plus small helpers for
 * simulator messages and for raw data blocks. The JSON, key and display forms are picked by a
 * two-way choice, and link states map to text by their enum position.
 */
#include "sim/sim_state.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace tre::sim {

std::string_view sim_kind_json(SimKind kind) {
  return kind == SimKind::Msfs ? "MSFS" : "XPLANE";
}

std::string_view sim_kind_key(SimKind kind) {
  return kind == SimKind::Msfs ? "Msfs" : "Xplane";
}

std::string_view sim_kind_display(SimKind kind) {
  return kind == SimKind::Msfs ? "Microsoft Flight Simulator" : "X-Plane";
}

std::optional<SimKind> sim_kind_from_json(std::string_view text) {
  if (text == "MSFS") return SimKind::Msfs;
  if (text == "XPLANE") return SimKind::Xplane;
  return std::nullopt;
}

namespace {
// Entries follow the declaration order of LinkState, so an enum value's number is its index and
// the reverse lookup returns the index of the match.
constexpr std::string_view kLinkStates[] = {"waiting", "connected", "blocked", "unavailable"};
}

std::string_view link_state_json(LinkState state) {
  return kLinkStates[static_cast<std::size_t>(state)];
}

std::optional<LinkState> link_state_from_json(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kLinkStates); ++i) {
    if (kLinkStates[i] == text) return static_cast<LinkState>(i);
  }
  return std::nullopt;
}

SimKind message_sim(const SimMessage& message) {
  return std::visit([](const auto& m) { return m.sim; }, message);
}

SimMessage status_message(LinkState state, std::string_view text) {
  return StatusMessage{SimKind::Msfs, state, std::string(text)};
}

// A slot exists only when index is below size / 8, so a 20-byte block has indexes 0 and 1. Bytes
// are assembled from raw[7] down to raw[0], so byte 0 ends lowest whatever the host's byte order.
double read_f64_at(std::span<const std::byte> block, std::size_t index) {
  if (index >= block.size() / 8) return std::numeric_limits<double>::quiet_NaN();
  unsigned char raw[8];
  std::memcpy(raw, block.data() + index * 8, 8);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | raw[i];
  return std::bit_cast<double>(bits);
}

}  // namespace tre::sim
