/*
 * Runs the feed task's cycle: each pass copies what it needs of the active flight under the
 * service lock, fetches and searches the network feed only in takeoff, climb or cruise, then
 * writes the level back under the lock again. The pirep id copied into the snapshot is what lets a
 * level read for a flight that ended meanwhile be dropped. Parsing runs on the blocking pool, and
 * every sleep goes through the options' timers and stop signal, so waits can be cut short.
 */
#include "flight/service/feed_task.hpp"

#include <utility>

#include "core/numeric.hpp"
#include "net/http_task.hpp"

namespace tre::flight {

std::optional<FeedSnapshot> feed_snapshot(const FlightService& service, const FeedHosts& hosts) {
  return service.with_flight([&](const std::optional<ActiveFlight>& f) -> std::optional<FeedSnapshot> {
    if (!f || f->filing) return std::nullopt;
    auto url = feed_url(f->ctx.network, hosts);
    if (!url) return std::nullopt;
    return FeedSnapshot{f->ctx.pirep_id, std::move(*url), f->ctx.callsign, f->tracker.phase};
  });
}

bool feed_phase(FlightPhase phase) {
  return phase == FlightPhase::Takeoff || phase == FlightPhase::Climb || phase == FlightPhase::Cruise;
}

bool apply_feed_level(FlightService& service, const std::string& pirep_id, std::int64_t level) {
  return service.with_flight([&](std::optional<ActiveFlight>& f) {
    if (!f || f->ctx.pirep_id != pirep_id || f->filing) return false;
    auto& target = f->tracker.target_alt_ft;
    // Compares in whole levels, not feet: a target of 35040 ft rounds to 350, so a feed level of
    // 350 leaves it unchanged and nothing is saved.
    if (target && round_i64(*target / 100.0) == level) return false;
    target = static_cast<double>(level) * 100.0;
    service.save_flight_locked(*f);
    return true;
  });
}

rt::Task<std::optional<std::int64_t>> fetch_feed_level(rt::Runtime& runtime, const net::HttpClient& http,
                                                       std::string url, std::string callsign,
                                                       const NetworkFeedOptions& options) {
  net::HttpRequest req("GET", std::move(url));
  net::accept_json(req);
  req.timeout = options.timeout;
  req.max_body_bytes = options.max_body_bytes;
  Result<net::HttpResponse> response = co_await net::request(runtime, http, std::move(req), options.stop);
  // A transport failure or any status outside 200 to 299 gives none without looking at the body.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  const std::string body = std::move(response->body);
  // Parsing megabytes would hold a task thread: it goes to the blocking pool. The closure points
  // into this frame (no owning captures near a co_await).
  const std::string* text = &body;
  const std::string* key = &callsign;
  auto search = [text, key] { return feed_flight_level(*text, *key); };
  co_return co_await rt::run_blocking(runtime, search);
}

rt::Task<void> run_network_feed(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                                std::shared_ptr<const net::HttpClient> http, NetworkFeedOptions options) {
  rt::Timers& timers = *options.timers;
  while (!options.stop.stop_requested()) {
    std::optional<FeedSnapshot> snap = feed_snapshot(*service, options.hosts);
    std::chrono::seconds wait = kFeedIdleWait;
    if (snap && feed_phase(snap->phase)) {
      std::optional<std::int64_t> level =
          co_await fetch_feed_level(runtime, *http, snap->url, snap->callsign, options);
      // The phase and the wait below come from the snapshot taken before the fetch, not from the
      // flight after it; Takeoff and Climb both wait 60 s.
      if (level) (void)apply_feed_level(*service, snap->pirep_id, *level);
      wait = snap->phase == FlightPhase::Cruise ? kFeedCruiseWait : kFeedClimbWait;
    }
    // A false from sleep_for ends the task at once, without checking the stop flag again.
    if (!co_await timers.sleep_for(wait, &options.stop)) break;
  }
}

void spawn_network_feed(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                        std::shared_ptr<const net::HttpClient> http, NetworkFeedOptions options) {
  rt::spawn(runtime, run_network_feed(std::move(service), runtime, std::move(http), std::move(options)),
            "network feed");
}

}  // namespace tre::flight
