// The report and inbox records: position rounding and limits, the inbox item's required keys, and
// the filed report's omitted keys and defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flight/service/records.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using json::Json;

// Each value is pushed past a limit or onto a half: lat 95 comes out as 90.0 and lon -181 as
// -180.0, and halves round away from zero (1234.5 to 1235, -0.5 to -1, 150.5 to 151, -700.5 to
// -701). Heading 359.6 reaches 360 and so wraps to 0, a ground speed of -0.4 is written as 0, and
// NaN fuel is written as 0. The expected string also fixes the key order.
TEST(PositionRecord, RoundsLimitsAndKeepsKeyOrder) {
  sim::SimState s = testing::parked_at_egll();
  s.lat = 95;
  s.lon = -181;
  s.ind_alt_ft = 1234.5;
  s.agl_ft = -0.5;
  s.heading_true = 359.6;
  s.gs_kt = -0.4;
  s.ias_kt = 150.5;
  s.vs_fpm = -700.5;
  s.fuel_kg = std::numeric_limits<double>::quiet_NaN();
  const Position p = position_from_sample(s, FlightPhase::Climb);
  EXPECT_EQ(serialize_position(p),
            R"({"at":"2025-05-01T10:00:00.000Z","lat":90.0,"lon":-180.0,"altitudeFt":1235,"agl":-1,)"
            R"("headingDeg":0,"groundSpeedKt":0,"iasKt":151,"verticalFpm":-701,"fuelKg":0,"phase":"CLIMB"})");
}

// Wrapped results: -1.2 ends at 359, 359.5 reaches 360 and so becomes 0, 720.4 is two full turns
// and gives 0, -360.6 ends at 359, and a NaN heading gives 0.
TEST(PositionRecord, HeadingsWrapIntoZeroTo359) {
  struct Case {
    double heading;
    std::int64_t expected;
  };
  for (const Case& c : {Case{-1.2, 359}, Case{359.4, 359}, Case{359.5, 0}, Case{720.4, 0},
                        Case{-360.6, 359}, Case{std::nan(""), 0}}) {
    sim::SimState s = testing::parked_at_egll();
    s.heading_true = c.heading;
    EXPECT_EQ(position_from_sample(s, FlightPhase::Cruise).heading_deg, c.expected) << c.heading;
  }
}

// Unlike fuel, a NaN latitude is kept. It is written as JSON null and read back as NaN, so the
// check uses isnan because NaN never compares equal.
TEST(PositionRecord, NanPositionIsWrittenAsNullAndReadBack) {
  sim::SimState s = testing::parked_at_egll();
  s.lat = std::nan("");
  const std::string text = serialize_position(position_from_sample(s, FlightPhase::Preflight));
  EXPECT_NE(text.find(R"("lat":null)"), std::string::npos);
  auto back = read_position(*json::parse_strict(text));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::isnan(back->lat));
}

// An unknown extra key is accepted. Dropping any one of the listed keys makes the read fail, and
// so does a fractional agl, since agl must be a whole number.
TEST(PositionRecord, ReadingNeedsAllElevenKeysAndWholeNumbers) {
  const Json good = position_to_json(position_from_sample(testing::parked_at_egll(), FlightPhase::Cruise));
  Json extra = good;
  extra["other"] = 1;
  EXPECT_TRUE(read_position(extra));
  for (const char* key : {"at", "lat", "altitudeFt", "fuelKg", "phase"}) {
    Json missing = good;
    missing.erase(key);
    EXPECT_FALSE(read_position(missing)) << key;
  }
  Json fraction = good;
  fraction["agl"] = 1.5;
  EXPECT_FALSE(read_position(fraction));
}

// The item is written flat: the uplink's five fields sit at the top level followed by receivedAt,
// not under a nested key. The kind is written as "FREE_TEXT", and the reader refuses other
// spellings such as "free_text".
TEST(InboxItem, RoundTripsFlatAndNeedsEveryKey) {
  // The uplink is named first: g++ 12 at -O2 misreads the cleanup of a nested braced initialiser.
  const Uplink uplink{"m-1", UplinkKind::FreeText, "OPS", "Gate changed", "2025-05-01T10:00:00Z"};
  const InboxItem item{uplink, "2025-05-01T10:00:01.000Z"};
  const Json j = inbox_item_to_json(item);
  EXPECT_EQ(json::write_compact(j),
            R"({"id":"m-1","kind":"FREE_TEXT","from":"OPS","body":"Gate changed",)"
            R"("at":"2025-05-01T10:00:00Z","receivedAt":"2025-05-01T10:00:01.000Z"})");
  // Reading the written JSON must give back an item equal to the one that was written.
  EXPECT_EQ(*deserialize_inbox_item(j), item);
  for (const char* key : {"id", "kind", "from", "body", "at", "receivedAt"}) {
    Json missing = j;
    missing.erase(key);
    EXPECT_FALSE(deserialize_inbox_item(missing)) << key;
  }
  Json bad_kind = j;
  bad_kind["kind"] = "free_text";
  EXPECT_FALSE(deserialize_inbox_item(bad_kind));
}

// Sets the four block times, the four fuel figures, the distance and the arrival airport. The
// weights, gates, runways, landing figures, delay code and notes stay at their defaults. Both
// CompleteFlightRecord tests start from this record.
CompleteFlight report_without_landing() {
  CompleteFlight r;
  r.out_at = "2025-05-01T10:00:00.000Z";
  r.off_at = "2025-05-01T10:10:00.000Z";
  r.on_at = "2025-05-01T11:00:00.000Z";
  r.in_at = "2025-05-01T11:05:00.000Z";
  r.fuel_out_kg = 7000;
  r.fuel_off_kg = 6900;
  r.fuel_on_kg = 5600;
  r.fuel_in_kg = 5550;
  r.distance_nm = 198;
  r.actual_arr_icao = "EHAM";
  return r;
}

// With no landing data, landingRateFpm and landingG are still written, with the defaults 0 and
// 1.0, and events is written as an empty array. Unset optionals such as zfwKg, the gates and notes
// are left out entirely.
TEST(CompleteFlightRecord, WithoutLandingWritesDefaultsAndLeavesOptionalsOut) {
  const CompleteFlight r = report_without_landing();
  EXPECT_EQ(serialize_complete_flight(r),
            R"({"outAt":"2025-05-01T10:00:00.000Z","offAt":"2025-05-01T10:10:00.000Z",)"
            R"("onAt":"2025-05-01T11:00:00.000Z","inAt":"2025-05-01T11:05:00.000Z","fuelOutKg":7000,)"
            R"("fuelOffKg":6900,"fuelOnKg":5600,"fuelInKg":5550,"distanceNm":198,"actualArrIcao":"EHAM",)"
            R"("landingRateFpm":0,"landingG":1.0,"events":[]})");
  auto back = read_complete_flight(complete_flight_to_json(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  // touchdown_pitch stays empty after the round trip; it is not filled with a default the way
  // landing_g is.
  EXPECT_FALSE(back->touchdown_pitch);
}

// Fills every optional the record has, except arrGate, the runways and touchdownDistFt, and adds
// one event with its data map. Reading the written JSON must give back an equal record.
TEST(CompleteFlightRecord, FullRecordRoundTripsAndRequiredKeysAreRequired) {
  CompleteFlight r = report_without_landing();
  r.zfw_kg = 52000;
  r.tow_kg = 58900;
  r.ldw_kg = 57600;
  r.cruise_level = 240;
  r.dep_gate = "B12";
  r.landing_rate_fpm = -180;
  r.landing_g = 1.21;
  r.touchdown_pitch = 4.5;
  r.delay_code = "WX";
  r.notes = "Smooth";
  r.events.push_back(FlightEvent{"2025-05-01T10:00:00.000Z", EventCode::Out, FlightPhase::Pushback,
                                 "OUT, fuel 7000 kg", EventData{{"fuelKg", 7000.0}}});
  const Json j = complete_flight_to_json(r);
  EXPECT_EQ(*read_complete_flight(j), r);

  // The positional form in wire order reads too.
  Json positional = Json::array();
  // These are the 25 keys in wire order, from the block times down to events.
  for (const char* key : {"outAt", "offAt", "onAt", "inAt", "fuelOutKg", "fuelOffKg", "fuelOnKg",
                          "fuelInKg", "zfwKg", "towKg", "ldwKg", "distanceNm", "cruiseLevel",
                          "actualArrIcao", "depGate", "arrGate", "depRunway", "arrRunway",
                          "landingRateFpm", "landingG", "touchdownPitch", "touchdownDistFt",
                          "delayCode", "notes", "events"}) {
    // A key the writer left out (here arrGate, both runways and touchdownDistFt) becomes a null
    // slot. This keeps every later value at its position in the array.
    positional.push_back(j.contains(key) ? j[key] : Json(nullptr));
  }
  EXPECT_EQ(*read_complete_flight(positional), r);

  // events is required, so removing it makes the read fail. notes is optional: a missing key and
  // an explicit null both read back as empty notes.
  Json no_events = j;
  no_events.erase("events");
  EXPECT_FALSE(read_complete_flight(no_events));
  Json no_notes = j;
  no_notes.erase("notes");
  EXPECT_FALSE(read_complete_flight(no_notes)->notes);
  Json null_notes = j;
  null_notes["notes"] = nullptr;
  EXPECT_FALSE(read_complete_flight(null_notes)->notes);
}

}  // namespace
}  // namespace tre::flight
