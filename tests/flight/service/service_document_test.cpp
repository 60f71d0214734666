// The active flight's document: its exact keys, a round trip of every field, and which stored texts
// restore no flight.
#include <gtest/gtest.h>

#include "flight/service/active_flight.hpp"
#include "flight/tracker/track.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using json::Json;

std::vector<std::string> document_keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// A flight with every optional field set and some of everything in its lists.
ActiveFlight full_flight() {
  ActiveFlight f = testing::test_flight();
  f.ctx.sched_in = "2025-05-01T11:10:00Z";
  f.ctx.route = "DVR UL9 KONAN";
  f.ctx.aircraft.selcal = "AB-CD";
  auto s = testing::parked_at_egll(testing::kEpochMs + 10000);
  s.doors_open = true;
  (void)track_sample(f.tracker, s);
  // The uplink is named first: g++ 12 at -O2 misreads the cleanup of a nested braced initialiser.
  const Uplink loadsheet{"m-1", UplinkKind::Loadsheet, "OPS", "PAX 150", "2025-05-01T09:59:00Z"};
  f.inbox.push_back(InboxItem{loadsheet, "2025-05-01T10:00:00.000Z"});
  f.pending_acks = {"m-1"};
  CompleteFlight filing;
  filing.out_at = filing.off_at = filing.on_at = filing.in_at = "2025-05-01T10:00:00.000Z";
  filing.actual_arr_icao = "EHAM";
  filing.notes = "ok";
  f.filing = filing;
  f.last_position_ms = testing::kEpochMs;
  f.last_persist_ms = testing::kEpochMs + 5000;
  f.last_report_ok_ms = testing::kEpochMs + 6000;
  f.last_error = "Could not reach Trelon Vorurura. Check your connection and try again.";
  f.last_sample = s;
  return f;
}

TEST(ActiveFlightDocument, KeysInOrder) {
  const Json doc = *json::parse_strict(serialize_active_flight(testing::test_flight()));
  EXPECT_EQ(document_keys(doc), (std::vector<std::string>{"ctx", "tracker", "inbox", "pendingAcks", "filing",
                                                    "lastPositionMs", "lastPersistMs", "lastReportOkMs",
                                                    "lastError", "lastSample"}));
  EXPECT_EQ(document_keys(doc["ctx"]),
            (std::vector<std::string>{"pirepId", "callsign", "flightNumber", "depIcao", "arrIcao",
                                      "altIcao", "aircraft", "simulator", "simAircraft", "network",
                                      "schedOut", "schedIn", "plannedFuelKg", "cruiseLevel", "route",
                                      "depGate", "startedAtMs"}));
  EXPECT_EQ(document_keys(doc["ctx"]["aircraft"]), (std::vector<std::string>{"id", "registration", "icaoType",
                                                                        "subfleet", "locationIcao", "selcal"}));
  // A new flight: empty lists as [], no report, absent values as null (every key present).
  EXPECT_EQ(doc["inbox"], Json::array());
  EXPECT_EQ(doc["pendingAcks"], Json::array());
  EXPECT_TRUE(doc["filing"].is_null());
  EXPECT_TRUE(doc["lastReportOkMs"].is_null());
  EXPECT_TRUE(doc["ctx"]["route"].is_null());
  EXPECT_EQ(doc["ctx"]["simulator"], "MSFS");
  EXPECT_EQ(doc["ctx"]["network"], "VATSIM");
  EXPECT_EQ(doc["lastPositionMs"], 0);
}

TEST(ActiveFlightDocument, RoundTripsEveryFieldAndEveryNetwork) {
  for (NetworkKind n : {NetworkKind::Offline, NetworkKind::Vatsim, NetworkKind::Pilotedge, NetworkKind::Fsdn}) {
    ActiveFlight f = full_flight();
    f.ctx.network = n;
    f.ctx.simulator = sim::SimKind::Xplane;
    auto back = deserialize_active_flight(serialize_active_flight(f));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, f) << network_name(n);
  }
  // And with every optional field absent.
  ActiveFlight bare = testing::test_flight();
  bare.ctx.alt_icao.reset();
  bare.ctx.sched_out.reset();
  bare.ctx.planned_fuel_kg.reset();
  bare.ctx.cruise_level.reset();
  bare.ctx.dep_gate.reset();
  bare.ctx.aircraft.location_icao.reset();
  bare.last_sample.reset();
  auto back = deserialize_active_flight(serialize_active_flight(bare));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, bare);
}

// What each change to a good document does on reading: restores (with the field absent) or not.
TEST(ActiveFlightDocument, ReadingTable) {
  const Json good = active_flight_to_json(full_flight());
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool restores;
  };
  const std::vector<Case> cases = {
      {"no lastSample", [](Json& d) { d.erase("lastSample"); }, true},
      {"no filing", [](Json& d) { d.erase("filing"); }, true},
      {"no lastReportOkMs", [](Json& d) { d.erase("lastReportOkMs"); }, true},
      {"no lastError", [](Json& d) { d.erase("lastError"); }, true},
      {"unknown key", [](Json& d) { d["later"] = Json{{"x", 1}}; }, true},
      {"ctx without route", [](Json& d) { d["ctx"].erase("route"); }, true},
      {"ctx without depGate", [](Json& d) { d["ctx"].erase("depGate"); }, true},
      {"ctx without cruiseLevel", [](Json& d) { d["ctx"].erase("cruiseLevel"); }, true},
      {"no lastPersistMs", [](Json& d) { d.erase("lastPersistMs"); }, false},
      {"no inbox", [](Json& d) { d.erase("inbox"); }, false},
      {"no ctx", [](Json& d) { d.erase("ctx"); }, false},
      {"null tracker", [](Json& d) { d["tracker"] = nullptr; }, false},
      {"ctx without simAircraft", [](Json& d) { d["ctx"].erase("simAircraft"); }, false},
      {"ctx without startedAtMs", [](Json& d) { d["ctx"].erase("startedAtMs"); }, false},
      {"unknown network", [](Json& d) { d["ctx"]["network"] = "IVAO"; }, false},
      {"lower-case simulator", [](Json& d) { d["ctx"]["simulator"] = "msfs"; }, false},
      {"fractional lastPositionMs", [](Json& d) { d["lastPositionMs"] = 1.5; }, false},
      {"inbox item without receivedAt", [](Json& d) { d["inbox"][0].erase("receivedAt"); }, false},
      {"filing without events", [](Json& d) { d["filing"].erase("events"); }, false},
      {"aircraft without subfleet", [](Json& d) { d["ctx"]["aircraft"].erase("subfleet"); }, false},
  };
  for (const auto& c : cases) {
    Json doc = good;
    c.change(doc);
    auto back = deserialize_active_flight(json::write_compact(doc));
    EXPECT_EQ(back.ok(), c.restores) << c.what << (back ? "" : ": " + back.error().message);
  }
  auto restored = *deserialize_active_flight(
      json::write_compact([&] { Json d = good; d.erase("lastSample"); d.erase("filing"); return d; }()));
  EXPECT_FALSE(restored.last_sample);
  EXPECT_FALSE(restored.filing);
}

TEST(ActiveFlightDocument, BrokenTextsRestoreNoFlight) {
  const std::string text = serialize_active_flight(testing::test_flight());
  EXPECT_FALSE(deserialize_active_flight(""));
  EXPECT_FALSE(deserialize_active_flight(text.substr(0, text.size() / 2)));
  EXPECT_FALSE(deserialize_active_flight(text + "x"));
  // A key given twice.
  EXPECT_FALSE(deserialize_active_flight("{\"lastError\":null," + text.substr(1)));
}

}  // namespace
}  // namespace tre::flight
