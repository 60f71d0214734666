#pragma once
// The nine built-in aircraft profiles and the choice of one for a simulator aircraft title.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crewcore/profile.hpp"

namespace crewcore {

// The built-in profile texts in match order; the first row is "generic".
std::span<const EmbeddedProfile> embedded_profiles();

// The built-in text named exactly `name` (case-sensitive), or nothing.
std::optional<std::string_view> embedded_profile_text(std::string_view name);

// The first built-in profile, in table order, one of whose titles occurs in `aircraft_title`
// (ASCII letters compared without case); the generic profile when none does. Loads every
// built-in text afresh on each call and stops the program if one of them fails to load.
Profile find_embedded_profile(std::string_view aircraft_title);

// A copy of `s` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view s);

// The summary of a profile that the interface shows.
struct ProfileInfo {
  std::string name;
  std::string label;
  std::uint32_t version = 0;
  std::uint64_t var_count = 0;  // variables after includes are merged
  bool generic = false;         // the name is exactly "generic"

  bool operator==(const ProfileInfo&) const = default;
};

ProfileInfo profile_info(const Profile& profile);

}  // namespace crewcore
