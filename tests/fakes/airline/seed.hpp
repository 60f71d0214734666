#pragma once
// Seeds the fake airline from a JSON file, for a scenario of its own (the demo, a whole flight):
// {"pilot": members that replace the default pilot's, "bids": [...], "fleet": [...],
//  "ofp": {...} or null}. Every member is optional; others keep the defaults.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fakes/airline/airline_server.hpp"

namespace tre::fake {

// How long after the seeding minute the seeded flight plan's departure is scheduled.
inline constexpr std::int64_t kLeadSeconds = 5 * 60;

// Moves the flight plan's schedule ("schedOut", "schedIn", "generatedAt", kept apart as written)
// so that its departure lies kLeadSeconds after `now`'s minute, and the bids' "stdUtc" to that
// departure's time of day: a flight flown from the seed leaves on time today, not years late.
// Times are "YYYY-MM-DDTHH:MM:SSZ"; a plan without a readable "schedOut" is left as it is.
void schedule_from(Json& doc, std::chrono::system_clock::time_point now);

// Empty on success, else what was wrong with the file. The schedule is moved to `now` first.
std::string seed_from_file(AirlineServer& server, const std::filesystem::path& path,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tre::fake
