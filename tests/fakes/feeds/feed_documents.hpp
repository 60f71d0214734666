#pragma once
// Feed documents shaped like the networks' public data feeds (general, pilots with their flight
// plans, controllers, ATIS, servers, prefiles and the rating tables), generated from a seed, with
// chosen pilots placed among the generated ones.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tre::fake {

using FeedJson = nlohmann::ordered_json;

// A connected pilot as the feed lists it; no altitude: a flight plan without "altitude"; no plan:
// "flight_plan" null.
FeedJson feed_pilot(const std::string& callsign, std::optional<std::string> altitude, bool has_plan = true);

struct FeedDocumentOptions {
  std::size_t generated_pilots = 1000;  // random pilots (callsigns that tests do not use)
  std::uint32_t seed = 1;
  std::vector<FeedJson> pilots;          // placed in the middle of the generated ones, in order
  std::vector<FeedJson> prefiles;        // flight plans filed by pilots not yet connected
};

// The whole document, compact.
std::string feed_document(const FeedDocumentOptions& options);
// A document of at least `min_bytes` with `pilots` placed in its middle; the generated pilot count
// is chosen to reach the size.
std::string feed_document_of_size(std::size_t min_bytes, std::vector<FeedJson> pilots, std::uint32_t seed = 1);

}  // namespace tre::fake
