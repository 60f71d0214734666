#pragma once
// The online-network feed task: one long-lived task that, while the active flight climbs or
// cruises on VATSIM or FSDN, reads that network's public feed, finds the pilot by the flight's
// callsign and keeps the filed cruise level as the tracker's target altitude (which its top of
// climb rule uses). Every failure is silent and leaves the flight as it was.
//
// Cadence: a check every 30 s while no fetch is due; after a fetch, whatever its outcome, the next
// check follows 300 s later when the flight was cruising and 60 s later otherwise.
//
// Heavy header (the task runtime): include it where tasks run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "flight/service/feed.hpp"
#include "flight/service/flight_service.hpp"
#include "net/http.hpp"

namespace tre::flight {

inline constexpr std::chrono::seconds kFeedIdleWait{30};
inline constexpr std::chrono::seconds kFeedClimbWait{60};
inline constexpr std::chrono::seconds kFeedCruiseWait{300};

struct NetworkFeedOptions {
  rt::Timers* timers = &rt::real_timers();
  rt::StopSignal stop;
  FeedHosts hosts;
  // A feed is several megabytes: a fetch has a time limit of its own and a size cap, over which the
  // transfer is abandoned instead of read to its end.
  std::chrono::milliseconds timeout{20'000};
  std::size_t max_body_bytes = 32u << 20;
};

// What one cycle reads of the active flight under its lock.
struct FeedSnapshot {
  std::string pirep_id;
  std::string url;
  std::string callsign;
  FlightPhase phase = FlightPhase::Preflight;
};

// None when no fetch is due: no flight, its report being filed, a network without a feed.
std::optional<FeedSnapshot> feed_snapshot(const FlightService& service, const FeedHosts& hosts);

// Whether the phase is one in which the feed is read (TAKEOFF, CLIMB, CRUISE).
bool feed_phase(FlightPhase phase);

// Stores the level as the target altitude of the flight `pirep_id`, but only while that flight is
// still the active one and not being filed: a level read for a flight that has ended or been
// replaced meanwhile is dropped. Nothing is stored when the target already rounds to the level.
// True when the flight was changed and stored.
bool apply_feed_level(FlightService& service, const std::string& pirep_id, std::int64_t level);

// One fetch: GET with Accept: application/json, the body read within the cap and the time limit and
// searched on the blocking pool. None for any failure.
rt::Task<std::optional<std::int64_t>> fetch_feed_level(rt::Runtime& runtime, const net::HttpClient& http,
                                                       std::string url, std::string callsign,
                                                       const NetworkFeedOptions& options);

// The task body; runs until `options.stop` is requested. The first cycle starts at once.
rt::Task<void> run_network_feed(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                                std::shared_ptr<const net::HttpClient> http, NetworkFeedOptions options);
// Starts it on the runtime (once, at start-up).
void spawn_network_feed(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                        std::shared_ptr<const net::HttpClient> http, NetworkFeedOptions options);

}  // namespace tre::flight
