#pragma once
// What the pilot sees of a crew session: the session as the web API last described it, the crew
// runtime's status, whether the station is reconnecting, and a summary of the aircraft profile;
// and the JSON form the page reads (every key present, in field order, absent values as null).

#include <optional>

#include "core/json.hpp"
#include "crew/records.hpp"
#include "crew/runtime.hpp"
#include "crewcore/builtin_profiles.hpp"

namespace tre::crew {

using crewcore::ProfileInfo;

struct CrewSessionStatus {
  CrewSessionView session;
  RuntimeStatus runtime;
  bool reconnecting = false;
  ProfileInfo profile;
  bool operator==(const CrewSessionStatus&) const = default;
};

Json profile_info_json(const ProfileInfo& info);
Json runtime_status_json(const RuntimeStatus& status);
Json crew_status_json(const CrewSessionStatus& status);
// The status, or null.
Json crew_status_json(const std::optional<CrewSessionStatus>& status);

}  // namespace tre::crew
