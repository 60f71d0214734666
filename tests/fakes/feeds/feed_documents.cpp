#include "fakes/feeds/feed_documents.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

namespace tre::fake {

namespace {

constexpr std::array<std::string_view, 12> kAirports = {"EGLL", "EHAM", "LPPT", "KJFK", "KLAX", "EDDF",
                                                        "LFPG", "LEMD", "RJTT", "YSSY", "OMDB", "SBGR"};
constexpr std::array<std::string_view, 8> kTypes = {"A320", "B738", "A21N", "B77W", "A359", "B789", "E190", "C172"};
constexpr std::array<std::string_view, 8> kAirlines = {"BAW", "KLM", "TAP", "DLH", "AFR", "UAL", "QFA", "UAE"};
constexpr std::array<std::string_view, 6> kAltitudes = {"FL350", "35000", "F370", "24000", "FL410", "A045"};

const char* kRoute =
    "DVR UL9 KONAN UL607 SPI UZ315 ARCKY DCT NOSPA DCT BOMBI T161 ERNAS DCT GALMA UN872 LUSIL";
const char* kRemarks =
    "PBN/A1B1C1D1L1O1S1S2 DOF/250501 REG/CSTVA EET/EBUR0015 EDVV0044 OPR/TRELON PER/C RMK/TCAS /V/";

FeedJson flight_plan(std::mt19937& rng, std::optional<std::string> altitude) {
  auto pick = [&](const auto& list) { return std::string(list[rng() % list.size()]); };
  FeedJson plan = FeedJson::object();
  plan["flight_rules"] = "I";
  plan["aircraft"] = pick(kTypes) + "/M-SDE2E3FGHIJ1RWXY/LB1";
  plan["aircraft_faa"] = "H/" + pick(kTypes) + "/L";
  plan["aircraft_short"] = pick(kTypes);
  plan["departure"] = pick(kAirports);
  plan["arrival"] = pick(kAirports);
  plan["alternate"] = pick(kAirports);
  plan["deptime"] = "1000";
  plan["enroute_time"] = "0215";
  plan["fuel_time"] = "0400";
  plan["remarks"] = kRemarks;
  plan["route"] = kRoute;
  plan["revision_id"] = static_cast<int>(rng() % 9);
  plan["assigned_transponder"] = "2301";
  if (altitude) plan["altitude"] = *altitude;
  plan["cruise_tas"] = "450";
  return plan;
}

FeedJson pilot_record(std::mt19937& rng, const std::string& callsign, std::optional<FeedJson> plan) {
  std::uniform_real_distribution<double> lat(-60, 70);
  std::uniform_real_distribution<double> lon(-180, 180);
  FeedJson p = FeedJson::object();
  p["cid"] = 800000 + static_cast<int>(rng() % 900000);
  p["name"] = "Pilot " + std::to_string(rng() % 100000);
  p["callsign"] = callsign;
  p["server"] = "GERMANY";
  p["pilot_rating"] = 1;
  p["military_rating"] = 0;
  p["latitude"] = lat(rng);
  p["longitude"] = lon(rng);
  p["altitude"] = static_cast<int>(rng() % 41000);  // the aircraft's, not the plan's
  p["groundspeed"] = static_cast<int>(rng() % 520);
  p["transponder"] = "7000";
  p["heading"] = static_cast<int>(rng() % 360);
  p["qnh_i_hg"] = 29.92;
  p["qnh_mb"] = 1013;
  p["flight_plan"] = plan ? *plan : FeedJson(nullptr);
  p["logon_time"] = "2025-05-01T08:12:44.1234567Z";
  p["last_updated"] = "2025-05-01T10:00:01.7654321Z";
  return p;
}

constexpr std::string_view kCallsignMark = "@CALLSIGN@";
constexpr std::string_view kPilotsMark = "\"@PILOTS@\"";
// Distinct generated pilots; a large feed repeats them with callsigns of their own.
constexpr std::size_t kPool = 256;

FeedJson generated_pilot(std::mt19937& rng) {
  std::optional<FeedJson> plan;
  if (rng() % 10 != 0) plan = flight_plan(rng, std::string(kAltitudes[rng() % kAltitudes.size()]));
  return pilot_record(rng, std::string(kCallsignMark), std::move(plan));
}

// Generated callsigns carry a "Z" the tests' callsigns never have, so they never match by chance.
std::string generated_callsign(std::size_t i) {
  return std::string(kAirlines[i % kAirlines.size()]) + "Z" + std::to_string(i);
}

FeedJson rating_table() {
  FeedJson out = FeedJson::array();
  const std::array<std::string_view, 4> names = {"OBS", "S1", "S2", "C1"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(FeedJson{{"id", static_cast<int>(i)}, {"short", names[i]}, {"long", "Rating " + std::string(names[i])}});
  }
  return out;
}

}  // namespace

FeedJson feed_pilot(const std::string& callsign, std::optional<std::string> altitude, bool has_plan) {
  std::mt19937 rng(static_cast<std::uint32_t>(callsign.size()));
  std::optional<FeedJson> plan;
  if (has_plan) plan = flight_plan(rng, std::move(altitude));
  return pilot_record(rng, callsign, std::move(plan));
}

std::string feed_document(const FeedDocumentOptions& options) {
  std::mt19937 rng(options.seed);
  FeedJson doc = FeedJson::object();
  doc["general"] = FeedJson{{"version", 3},
                            {"reload", 1},
                            {"update", "20250501100001"},
                            {"update_timestamp", "2025-05-01T10:00:01.1234567Z"},
                            {"connected_clients", static_cast<int>(options.generated_pilots + options.pilots.size())},
                            {"unique_users", static_cast<int>(options.generated_pilots)}};
  // The pilots are spliced in as text: building megabytes through the JSON library is slow.
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < std::min(kPool, options.generated_pilots); ++i) pool.push_back(generated_pilot(rng).dump());
  std::string pilots = "[";
  auto append = [&](std::string_view text) {
    if (pilots.size() > 1) pilots += ',';
    pilots += text;
  };
  const std::size_t middle = options.generated_pilots / 2;
  for (std::size_t i = 0; i < options.generated_pilots; ++i) {
    if (i == middle) {
      for (const auto& p : options.pilots) append(p.dump());
    }
    const std::string& text = pool[i % pool.size()];
    const std::size_t at = text.find(kCallsignMark);
    append(std::string_view(text).substr(0, at));
    pilots += generated_callsign(i);
    pilots += std::string_view(text).substr(at + kCallsignMark.size());
  }
  if (options.generated_pilots == 0) {
    for (const auto& p : options.pilots) append(p.dump());
  }
  pilots += ']';
  doc["pilots"] = std::string(kPilotsMark.substr(1, kPilotsMark.size() - 2));
  FeedJson controllers = FeedJson::array();
  for (std::size_t i = 0; i < options.generated_pilots / 20; ++i) {
    controllers.push_back(FeedJson{{"cid", 900000 + static_cast<int>(i)},
                                   {"callsign", std::string(kAirports[i % kAirports.size()]) + "_TWR"},
                                   {"frequency", "118.500"},
                                   {"facility", 4},
                                   {"rating", 3},
                                   {"text_atis", FeedJson::array({"Tower", "Contact on 118.500"})},
                                   {"logon_time", "2025-05-01T08:00:00Z"}});
  }
  doc["controllers"] = std::move(controllers);
  doc["atis"] = FeedJson::array();
  doc["servers"] = FeedJson::array({FeedJson{{"ident", "GERMANY"}, {"hostname_or_ip", "192.0.2.1"}, {"location", "Europe"}}});
  FeedJson prefiles = FeedJson::array();
  for (const auto& p : options.prefiles) prefiles.push_back(p);
  doc["prefiles"] = std::move(prefiles);
  doc["facilities"] = rating_table();
  doc["ratings"] = rating_table();
  doc["pilot_ratings"] = rating_table();
  doc["military_ratings"] = rating_table();
  std::string text = doc.dump();
  text.replace(text.find(kPilotsMark), kPilotsMark.size(), pilots);
  return text;
}

std::string feed_document_of_size(std::size_t min_bytes, std::vector<FeedJson> pilots, std::uint32_t seed) {
  FeedDocumentOptions options;
  options.seed = seed;
  options.pilots = std::move(pilots);
  options.generated_pilots = 100;
  const std::size_t sample = feed_document(options).size();
  // About 1.2 kB a pilot: estimate, then grow until the size is reached.
  options.generated_pilots = std::max<std::size_t>(100, min_bytes / std::max<std::size_t>(1, sample / 100) + 1);
  for (;;) {
    std::string doc = feed_document(options);
    if (doc.size() >= min_bytes) return doc;
    options.generated_pilots += options.generated_pilots / 10 + 1;
  }
}

}  // namespace tre::fake
