#include "fakes/airline/seed.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>

namespace tre::fake {

namespace {

// Unix seconds of "YYYY-MM-DDTHH:MM:SSZ", the only form the seed files use.
std::optional<std::int64_t> utc_seconds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::tm tm{};
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon,
                                       &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string utc_text(std::int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

}  // namespace

void schedule_from(Json& doc, std::chrono::system_clock::time_point now) {
  if (!doc.contains("ofp") || !doc["ofp"].is_object()) return;
  Json& ofp = doc["ofp"];
  const auto out = utc_seconds(ofp.value("schedOut", Json()));
  if (!out) return;
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t shift = (now_s - now_s % 60 + kLeadSeconds) - *out;
  for (const char* key : {"schedOut", "schedIn", "generatedAt"}) {
    if (auto at = utc_seconds(ofp.value(key, Json()))) ofp[key] = utc_text(*at + shift, "%Y-%m-%dT%H:%M:%SZ");
  }
  if (doc.contains("bids") && doc["bids"].is_array()) {
    for (auto& bid : doc["bids"]) {
      if (bid.is_object() && bid.contains("stdUtc")) bid["stdUtc"] = utc_text(*out + shift, "%H:%M");
    }
  }
}

std::string seed_from_file(AirlineServer& server, const std::filesystem::path& path,
                           std::chrono::system_clock::time_point now) {
  std::ifstream in(path);
  if (!in) return "cannot read " + path.string();
  Json doc = Json::parse(in, nullptr, false);
  if (!doc.is_object()) return path.string() + " is not a JSON object";
  schedule_from(doc, now);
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
