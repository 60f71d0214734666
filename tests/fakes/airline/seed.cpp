#include "fakes/airline/seed.hpp"

#include <fstream>

namespace tre::fake {

std::string seed_from_file(AirlineServer& server, const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return "cannot read " + path.string();
  Json doc = Json::parse(in, nullptr, false);
  if (!doc.is_object()) return path.string() + " is not a JSON object";
  if (doc.contains("pilot")) {
    if (!doc["pilot"].is_object()) return "\"pilot\" is not an object";
    Json pilot = server.pilot();
    for (const auto& [key, value] : doc["pilot"].items()) pilot[key] = value;
    server.set_pilot(std::move(pilot));
  }
  for (const char* key : {"bids", "fleet"}) {
    if (doc.contains(key) && !doc[key].is_array()) return std::string("\"") + key + "\" is not an array";
  }
  if (doc.contains("fleet")) server.set_fleet(doc["fleet"]);
  if (doc.contains("bids")) server.set_bids(doc["bids"]);
  if (doc.contains("ofp")) {
    if (doc["ofp"].is_null()) {
      server.set_ofp(std::nullopt);
    } else if (doc["ofp"].is_object()) {
      server.set_ofp(doc["ofp"]);
    } else {
      return "\"ofp\" is neither an object nor null";
    }
  }
  return {};
}

}  // namespace tre::fake
