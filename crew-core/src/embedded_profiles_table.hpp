#pragma once
// The table of built-in profile texts, generated at build time from crew-core/profiles/.

#include <cstddef>

#include "crewcore/profile.hpp"

namespace crewcore::detail {

extern const EmbeddedProfile kEmbeddedProfiles[];
extern const std::size_t kEmbeddedProfileCount;

}  // namespace crewcore::detail
