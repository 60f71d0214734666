#pragma once
// Translation between a station's own variable indexes (positions in its profile) and the
// shared ones (positions in the host's profile), built from the host's Hello by variable name.
// Every variable index on the wire is a shared index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crewcore/profile.hpp"

namespace crewcore {

struct IndexEntry {
  bool present = false;     // false: the variable is not shared
  std::uint16_t index = 0;  // the index on the other side
  bool operator==(const IndexEntry&) const = default;
};

struct IndexMapping {
  std::vector<IndexEntry> mine_to_theirs;  // one entry per local variable
  std::vector<IndexEntry> theirs_to_mine;  // one entry per shared variable
  std::uint32_t version = 0;               // the session's profile version: the larger of both

  bool operator==(const IndexMapping&) const = default;
};

// Maps the own profile against the host's variable names. Indexes that a u16 cannot carry on
// the wire are left unshared. Callers check the profile names first.
IndexMapping build_index_mapping(const Profile& own, std::uint32_t their_version,
                                 std::span<const std::string> their_names);

// The mapping of a profile against itself (what the host uses).
IndexMapping identity_mapping(const Profile& own);

// The local index of a shared one, or nothing when it is not shared (or beyond `own_count`).
// Without a mapping nothing is shared: a station that has not yet learnt the host's variables
// cannot tell which of its own a shared index names.
std::optional<std::size_t> to_local(const std::optional<IndexMapping>& mapping,
                                    std::uint64_t shared, std::size_t own_count);

// The shared index of a local one, or nothing when it is not shared (or there is no mapping).
std::optional<std::uint16_t> to_shared(const std::optional<IndexMapping>& mapping,
                                       std::size_t local);

}  // namespace crewcore
