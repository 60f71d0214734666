/*
 * Turns a crew session status into the JSON object the page reads, nesting the session, runtime,
 * link and profile parts. Every key is written even when its value is missing, and json::or_null
 * turns a missing value into null. The engine's part is spliced in by parsing the text that
 * crewcore renders for it.
 */
#include "crew/status.hpp"

#include <string>

namespace tre::crew {

Json profile_info_json(const ProfileInfo& info) {
  return Json{{"name", info.name},
              {"label", info.label},
              {"version", info.version},
              {"varCount", info.var_count},
              {"generic", info.generic}};
}

Json runtime_status_json(const RuntimeStatus& status) {
  // Starts as an empty array, so a runtime with no links gives [] rather than null.
  Json links = Json::array();
  for (const auto& l : status.links) {
    links.push_back(Json{{"peer", l.peer},
                         {"kind", peer_link_kind_text(l.kind)},
                         {"rttMs", json::or_null(l.rtt_ms)},
                         {"open", l.open}});
  }
  // The engine writes its own part (snake_case keys in its field order); it is our own text, so
  // the ordinary parser keeps it as written.
  return Json{{"engine", Json::parse(crewcore::engine_status_json(status.engine))},
              {"links", std::move(links)},
              {"ended", status.ended},
              {"error", json::or_null(status.error)},
              {"simWarning", json::or_null(status.sim_warning)}};
}

Json crew_status_json(const CrewSessionStatus& status) {
  return Json{{"session", session_view_json(status.session)},
              {"runtime", runtime_status_json(status.runtime)},
              {"reconnecting", status.reconnecting},
              {"profile", profile_info_json(status.profile)}};
}

Json crew_status_json(const std::optional<CrewSessionStatus>& status) {
  // No session at all gives a bare JSON null instead of an object.
  return status ? crew_status_json(*status) : Json(nullptr);
}

}  // namespace tre::crew
