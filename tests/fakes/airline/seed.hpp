#pragma once
// Seeds the fake airline from a JSON file, for a scenario of its own (the demo, a whole flight):
// {"pilot": members that replace the default pilot's, "bids": [...], "fleet": [...],
//  "ofp": {...} or null}. Every member is optional; others keep the defaults.

#include <filesystem>
#include <string>

#include "fakes/airline/airline_server.hpp"

namespace tre::fake {

// Empty on success, else what was wrong with the file.
std::string seed_from_file(AirlineServer& server, const std::filesystem::path& path);

}  // namespace tre::fake
