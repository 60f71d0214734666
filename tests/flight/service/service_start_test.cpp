// Starting a flight, the parts that need no airline: the request's reading, the body of POST
// /flights (a key left out is not the same as null), the new flight, and the departure check at its
// boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "airports/airports.hpp"
#include "flight/service/flight_start.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using json::Json;

// Every request uses this aircraft; its id 42 is the aircraftId expected in each POST body.
const char* const kAircraft =
    R"({"id":42,"registration":"CS-TVA","icaoType":"A320","subfleet":"A320-200","locationIcao":"EGLL","selcal":null})";

// Appends fields to a request that already has aircraft, network VATSIM and depIcao EGLL, so each
// fields string starts with a comma. A parse failure is returned as the error.
Result<StartRequest> read_start(const std::string& fields) {
  auto doc = json::parse_strict(fmt::format(R"({{"aircraft":{},"network":"VATSIM","depIcao":"EGLL"{}}})",
                                            kAircraft, fields));
  if (!doc) return doc.error();
  return api::read_start_request(*doc);
}

// private must be a boolean, not null; the other optional keys listed accept null. bidId and
// cruiseLevel must be whole numbers, so 350.0 is refused. A charter needs arrIcao, and unknown
// keys are ignored. The network and depIcao rows repeat a key the base request already has, and
// both fail.
TEST(StartRequest, ReadingTable) {
  struct Case {
    const char* fields;
    bool readable;
  };
  const Case cases[] = {
      {"", true},
      {R"(,"private":false)", true},
      {R"(,"private":true)", true},
      {R"(,"private":null)", false},
      {R"(,"bidId":null,"charter":null,"ofpId":null,"gate":null,"route":null)", true},
      {R"(,"bidId":7.5)", false},
      {R"(,"cruiseLevel":350.0)", false},
      {R"(,"charter":{"depIcao":"EGLL","arrIcao":"EHAM"})", true},
      {R"(,"charter":{"depIcao":"EGLL"})", false},
      {R"(,"network":"IVAO")", false},
      {R"(,"unknown":{"x":[1]})", true},
      {R"(,"depIcao":"EGKK")", false},  // given twice
  };
  for (const Case& c : cases) {
    auto r = read_start(c.fields);
    EXPECT_EQ(r.ok(), c.readable) << c.fields << (r ? "" : ": " + r.error().message);
  }
  // The error names the missing key in backticks, and private_flight reads as false when the key
  // is absent.
  auto missing = api::read_start_request(*json::parse_strict(R"({"network":"VATSIM","depIcao":"EGLL"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `aircraft`");
  EXPECT_FALSE(read_start("")->private_flight);
  EXPECT_TRUE(read_start(R"(,"private":true)")->private_flight);
}

// In the body, the gate is trimmed and cut to 12 characters, so "ABCDEFGHIJKLMNO" becomes
// "ABCDEFGHIJKL". An empty aircraft text is sent as "Unknown". altIcao, route, cruiseLevel and
// plannedFuelKg are read but never sent, and the charter object is passed through with its own
// keys.
TEST(StartFlightBody, OmittedKeysTable) {
  struct Case {
    const char* fields;
    const char* sim_aircraft;
    const char* body;
  };
  const Case cases[] = {
      {R"(,"bidId":7,"gate":"  B12 ")", "A320 Airbus A320neo",
       R"({"bidId":7,"aircraftId":42,"simulator":"MSFS","simAircraft":"A320 Airbus A320neo",)"
       R"("clientVersion":"0.3.13","network":"VATSIM","gate":"B12"})"},
      // null and missing are both left out; so is a false "private" and a gate of spaces.
      {R"(,"bidId":null,"ofpId":null,"gate":"   ","private":false)", "",
       R"({"aircraftId":42,"simulator":"MSFS","simAircraft":"Unknown","clientVersion":"0.3.13",)"
       R"("network":"VATSIM"})"},
      {R"(,"charter":{"depIcao":"EGLL","arrIcao":"EHAM"},"ofpId":"ofp-9","private":true,)"
       R"("gate":"ABCDEFGHIJKLMNO","altIcao":"EBBR","route":"DCT","cruiseLevel":240,"plannedFuelKg":5000)",
       "A20N",
       R"({"charter":{"depIcao":"EGLL","arrIcao":"EHAM"},"ofpId":"ofp-9","aircraftId":42,)"
       R"("simulator":"MSFS","simAircraft":"A20N","clientVersion":"0.3.13","network":"VATSIM",)"
       R"("gate":"ABCDEFGHIJKL","private":true})"},
      {R"(,"charter":{"flightNumber":"TV900","depIcao":"EGLL","arrIcao":"EHAM"})", "A20N",
       R"({"charter":{"flightNumber":"TV900","depIcao":"EGLL","arrIcao":"EHAM"},"aircraftId":42,)"
       R"("simulator":"MSFS","simAircraft":"A20N","clientVersion":"0.3.13","network":"VATSIM"})"},
  };
  for (const Case& c : cases) {
    auto req = read_start(c.fields);
    ASSERT_TRUE(req) << c.fields;
    EXPECT_EQ(json::write_compact(start_flight_body(*req, sim::SimKind::Msfs, c.sim_aircraft, "0.3.13")),
              c.body)
        << c.fields;
  }
}

// The ICAO code and title are joined with a space and the registration is never used; when one of
// them is empty, the other stands alone. The result is capped at 120 characters, so 131 characters
// ending in a two-byte letter keep 120 single-byte ones and the letter is dropped.
TEST(StartFlight, SimAircraftTextAndGate) {
  EXPECT_EQ(sim_aircraft_text({"", "", ""}), "");
  EXPECT_EQ(sim_aircraft_text({"", "N123", "Airbus A320neo"}), "Airbus A320neo");
  EXPECT_EQ(sim_aircraft_text({"A20N", "N123", ""}), "A20N");
  EXPECT_EQ(sim_aircraft_text({"A20N", "", "Airbus A320neo"}), "A20N Airbus A320neo");
  const std::string long_title(130, 'x');
  // "A20N " is 5 characters, which leaves 115 of the 130-character title to reach 120.
  EXPECT_EQ(sim_aircraft_text({"A20N", "", long_title}), "A20N " + std::string(115, 'x'));
  // Characters, not bytes.
  EXPECT_EQ(sim_aircraft_text({"", "", std::string(60, 'x') + std::string(70, 'x') + "\xc3\xa9"}).size(), 120u);

  // Surrounding whitespace, tabs included, is trimmed; a blank or absent gate gives nullopt; a
  // 15-character gate keeps its first 12.
  EXPECT_EQ(clean_gate(std::string(" B12\t")), "B12");
  EXPECT_EQ(clean_gate(std::string("   ")), std::nullopt);
  EXPECT_EQ(clean_gate(std::nullopt), std::nullopt);
  EXPECT_EQ(clean_gate(std::string("123456789012345")), "123456789012");
}

// The context takes its ids and airports from the answer, and the alternate, gate and schedOut
// from the request. The tracker's last sample is primed with the sample passed in, and cruise
// level 350 becomes a target of 35000 ft.
TEST(StartFlight, NewFlightFromRequestAnswerAndSample) {
  auto req = read_start(R"(,"bidId":7,"gate":" B12 ","altIcao":"EBBR","cruiseLevel":350,"schedOut":"x")");
  ASSERT_TRUE(req);
  const FlightStarted started{"P-9", "TVR9", "TV9", "EGLL", "EHAM"};
  const auto sample = testing::parked_at_egll();
  const ActiveFlight f = new_active_flight(*req, started, sim::SimKind::Xplane, "", sample, 123);
  EXPECT_EQ(f.ctx.pirep_id, "P-9");
  EXPECT_EQ(f.ctx.arr_icao, "EHAM");
  EXPECT_EQ(f.ctx.alt_icao, "EBBR");
  EXPECT_EQ(f.ctx.dep_gate, "B12");
  EXPECT_EQ(f.ctx.sim_aircraft, "");
  EXPECT_EQ(f.ctx.simulator, sim::SimKind::Xplane);
  EXPECT_EQ(f.ctx.sched_out, "x");
  EXPECT_EQ(f.ctx.started_at_ms, 123);
  EXPECT_EQ(f.tracker.plan, (PlanInfo{"EGLL", "EHAM", std::string("EBBR")}));
  EXPECT_EQ(f.tracker.target_alt_ft, 35000);
  EXPECT_TRUE(f.tracker.log.empty());
  EXPECT_EQ(f.tracker.last, sample);  // primed
  EXPECT_EQ(f.last_sample, sample);
  EXPECT_TRUE(f.inbox.empty() && f.pending_acks.empty() && !f.filing && !f.last_error);
  EXPECT_EQ(f.last_position_ms, 0);

  // The target altitude is the cruise level times 100, so level 1 gives 100.0 ft. A level of zero
  // or below gives no target at all.
  for (auto [level, target] : {std::pair<std::int64_t, std::optional<double>>{0, std::nullopt},
                               {-10, std::nullopt}, {1, 100.0}}) {
    req->cruise_level = level;
    EXPECT_EQ(new_active_flight(*req, started, sim::SimKind::Msfs, "", sample, 0).tracker.target_alt_ft, target)
        << level;
  }
}

// A position `nm` NM from (lat, lon) along `bearing`, on the same sphere as the airport distances.
std::pair<double, double> offset(double lat, double lon, double nm, double bearing) {
  // This is the spherical destination-point formula. The distance becomes an angle by dividing by
  // kEarthRadiusNm, the work is done in radians, and the result is converted back to degrees.
  const double r = std::numbers::pi / 180.0;
  const double d = nm / airports::kEarthRadiusNm;
  const double p1 = lat * r, l1 = lon * r, b = bearing * r;
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
  const double l2 = l1 + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  return {p2 / r, l2 / r};
}

// Returns the parked EGLL sample moved to the given position, with every other field left as it
// was.
sim::SimState at(std::pair<double, double> pos) {
  auto s = testing::parked_at_egll();
  s.lat = pos.first;
  s.lon = pos.second;
  return s;
}

// The distance is rounded to one decimal: 4.9999 gives 5.0 and passes, 5.04 also gives 5.0 yet
// fails, so the 5 NM limit is tested on the unrounded value, and 5.05 gives 5.1. The message gives
// whole miles. The code matches in any case but is printed in upper case, and an unlisted code
// skips the check, keeps ok true and has no distance.
TEST(DepartureCheck, Table) {
  const airports::Airport egll = *airports::find_airport("EGLL");
  const airports::Airport egkk = *airports::find_airport("EGKK");
  // West of EGLL, away from other airports.
  auto from_egll = [&](double nm) { return at(offset(egll.lat, egll.lon, nm, 270)); };
  // Computed with the same great_circle_nm, so the expected distance and the whole-mile text match
  // the checker's own figures.
  const double egkk_nm = airports::great_circle_nm(egkk.lat, egkk.lon, egll.lat, egll.lon);

  struct Case {
    const char* what;
    std::optional<sim::SimState> sample;
    const char* code;
    DepartureCheck expected;
  };
  const Case cases[] = {
      {"no simulator", std::nullopt, "EGLL", {false, false, std::nullopt, "Connect your simulator to start."}},
      {"at the airport", from_egll(0), "EGLL", {true, true, 0.0, "At EGLL"}},
      {"lower case", from_egll(0), "egll", {true, true, 0.0, "At EGLL"}},
      {"just inside 5 NM", from_egll(4.9999), "EGLL", {true, true, 5.0, "At EGLL"}},
      {"5.04 NM", from_egll(5.04), "EGLL",
       {true, false, 5.0, "Move the aircraft to EGLL to start. It is 5 nm away."}},
      {"5.05 NM", from_egll(5.05), "EGLL",
       {true, false, 5.1, "Move the aircraft to EGLL to start. It is 5 nm away."}},
      {"12.3 NM", from_egll(12.3), "EGLL",
       {true, false, 12.3, "Move the aircraft to EGLL to start. It is 12 nm away."}},
      {"at another listed airport", at({egkk.lat, egkk.lon}), "EGLL",
       {true, false, std::round(egkk_nm * 10) / 10,
        fmt::format("Move the aircraft to EGLL to start. It is {:.0f} nm away. Your simulator is at EGKK.", egkk_nm)}},
      {"not listed", from_egll(0), "zz01",
       {true, true, std::nullopt, "zz01 is not in the airport list, so the position check is skipped."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_departure_at(c.sample, c.code), c.expected) << c.what;
  }
}

// The "Your simulator is at" hint appears only when the sample is within 5 NM of another listed
// airport: 4 NM south of EGKK gets it and 6 NM south does not.
TEST(DepartureCheck, HintOnlyForAnotherAirportWithinFiveNm) {
  const airports::Airport egkk = *airports::find_airport("EGKK");
  // 4 NM and 6 NM from EGKK, checked against EGLL: a hint only for the nearer one.
  auto near = check_departure_at(at(offset(egkk.lat, egkk.lon, 4, 180)), "EGLL");
  EXPECT_NE(near.message.find(" Your simulator is at EGKK."), std::string::npos) << near.message;
  auto far = check_departure_at(at(offset(egkk.lat, egkk.lon, 6, 180)), "EGLL");
  EXPECT_EQ(far.message.find("Your simulator"), std::string::npos) << far.message;
}

// A missing distance is written as null, 5.0 keeps its decimal, and the four keys come in a fixed
// order.
TEST(DepartureCheck, JsonForm) {
  EXPECT_EQ(json::write_compact(departure_check_to_json({false, false, std::nullopt, "Connect your simulator to start."})),
            R"({"connected":false,"ok":false,"distanceNm":null,"message":"Connect your simulator to start."})");
  EXPECT_EQ(json::write_compact(departure_check_to_json({true, true, 5.0, "At EGLL"})),
            R"({"connected":true,"ok":true,"distanceNm":5.0,"message":"At EGLL"})");
}

}  // namespace
}  // namespace tre::flight
