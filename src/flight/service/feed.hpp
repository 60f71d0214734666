#pragma once
// The online networks' public data feeds: which address serves which network, how a pilot is found
// in a feed document by callsign, and how a filed altitude text becomes a flight level. The task
// that reads the feeds during a flight is in feed_task.hpp.
//
// A feed lists every pilot connected to the network (several megabytes): it is read in one pass
// with a streaming parser that keeps nothing but the first matching pilot's callsign and filed
// altitude, while still refusing a document that is not one complete JSON value or that holds a
// value of the wrong type where a pilot, a callsign, a flight plan or an altitude belongs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "flight/service/active_flight.hpp"

namespace tre::flight {

inline constexpr std::string_view kVatsimFeedPath = "/v3/vatsim-data.json";
inline constexpr std::string_view kFsdnFeedPath = "/api/v1/data/openfsd-data.json";
inline constexpr std::string_view kDefaultVatsimFeedHost = "data.vatsim.net";

// The feed hosts (settings). An empty host means the network has no feed to read.
struct FeedHosts {
  std::string vatsim{kDefaultVatsimFeedHost};
  std::string fsdn;
};

// "https://" + host + path for VATSIM and FSDN; none for the networks without a feed, and for a
// host that is empty or holds anything that would make it more than a host and port.
std::optional<std::string> feed_url(NetworkKind network, const FeedHosts& hosts);

// The flight's callsign as the feed is searched for it: Unicode white space removed at both ends,
// ASCII letters upper-cased.
std::string callsign_key(std::string_view callsign);
// A feed pilot's callsign, white space removed at both ends, equal to the key byte for byte with
// ASCII letters compared without regard to case. An empty key matches nothing.
bool callsign_matches(std::string_view pilot_callsign, std::string_view key);

// The flight level (1 to 999) a filed altitude text gives, or none: "FL350", "F350", "35000",
// "350", "A045" and "fl 350" give levels; metric forms ("M1100", "S1130"), texts without digits
// ("VFR"), 0 and levels above 999 give none.
std::optional<std::int64_t> flight_level_from_altitude(std::string_view text);

// The first pilot of a feed whose callsign matches.
struct FeedPilot {
  bool has_plan = false;
  std::string altitude;  // the plan's filed altitude; empty when the plan has none
};

// Reads a whole feed body (UTF-8; broken sequences read as U+FFFD) and walks its pilots in order
// for the first whose callsign matches `key` (callsign_key). None: the document is readable and no
// pilot matches. An error: the body is not a readable feed document.
Result<std::optional<FeedPilot>> find_feed_pilot(std::string_view body, std::string_view key);

// The level a fetched feed gives for the callsign: none for an unreadable document, no matching
// pilot, a match without a flight plan or an altitude without a level.
std::optional<std::int64_t> feed_flight_level(std::string_view body, std::string_view callsign);

}  // namespace tre::flight
