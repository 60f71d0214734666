/*
 * Tests the readers of the service's records. Each case parses an answer text strictly and hands
 * it to a reader, which turns it into a record. That record is written back with `to_json` and
 * compared as compact text with an expected page, or the reader must refuse it. A record may come
 * as an object keyed by name, in any order and with unlisted keys ignored, or as an array of its
 * values in field order. Lists are refused whole when any element fails. The last test checks the
 * normalising that `make_deadhead_request` does on what a pilot typed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/records.hpp"
#include "core/json.hpp"

namespace tre::api {
namespace {

// On a parse failure it records a test failure naming the text and returns an empty `Json`, so
// that the calling test can go on building its cases.
Json parse(const std::string& text) {
  auto r = json::parse_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// One case: an answer text and the page's JSON it gives, or "" when it must be refused.
struct Case {
  // Shown through `SCOPED_TRACE`, so that a failure names its case.
  std::string name;
  std::string answer;
  std::string page;
};

// Text that `parse_strict` rejects counts as refused, and is allowed only where `page` is empty.
// Otherwise the reader's output is compared as compact text, so the order of fields in what was
// read matters as much as the values.
void run_cases(const std::vector<Case>& cases, const std::function<Result<Json>(const Json&)>& read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::parse_strict(c.answer);
    if (!doc) {
      EXPECT_TRUE(c.page.empty()) << "the answer is not even JSON";
      continue;
    }
    auto r = read(*doc);
    if (c.page.empty()) {
      // The streamed message is evaluated only when the expectation fails, so `*r` is dereferenced
      // only when `r` holds a value.
      EXPECT_FALSE(r.ok()) << json::write_compact(*r);
    } else {
      // `ASSERT` returns from `run_cases` itself, so a failure here skips every later case in the
      // list.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(json::write_compact(*r), c.page);
    }
  }
}

// Adapts a typed reader to the shape `run_cases` takes. A reader's error is passed on, and a
// record is written back with `to_json`. Each expected page is therefore the writer's form, with
// every field present and in its own order.
template <class T>
std::function<Result<Json>(const Json&)> via(Result<T> (*read)(const Json&)) {
  return [read](const Json& v) -> Result<Json> {
    auto r = read(v);
    if (!r) return r.error();
    return to_json(*r);
  };
}

// Every field present, in the order the writer uses, so that reading it and writing it back gives
// this same text.
const std::string kPilotFull =
    R"({"id":"p1","pilotId":"TVR1","name":"Ana","rank":"FO","locationIcao":"LPPT","homeIcao":"LPPR",)"
    R"("simbriefLinked":true,"hoppieStation":"H","airlineIcao":"TVR","charterEnabled":false,)"
    R"("deadheadEnabled":true,"privateFlights":true,"banner":"News","bannerLink":"https://x"})";

TEST(Records, Pilot) {
  const std::string minimal =
      R"({"id":"p1","pilotId":"TVR1","name":"Ana","simbriefLinked":false,"hoppieStation":"",)"
      R"("airlineIcao":"TVR","charterEnabled":true})";
  // Missing optional texts come back as `null`, and the missing `deadheadEnabled` and
  // `privateFlights` come back as `false`.
  const std::string minimal_page =
      R"({"id":"p1","pilotId":"TVR1","name":"Ana","rank":null,"locationIcao":null,"homeIcao":null,)"
      R"("simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true,)"
      R"("deadheadEnabled":false,"privateFlights":false,"banner":null,"bannerLink":null})";
  // An optional flag may be missing but not `null`. Type checks are strict, so `"true"` is no flag
  // and `3` is no text. A positional array needs between ten and fourteen values: ten fills the
  // required fields and defaults the rest, while nine and fifteen are refused.
  run_cases({
          {"all fields, order kept", kPilotFull, kPilotFull},
          {"optional keys missing take none and false", minimal, minimal_page},
          {"keys in another order and unlisted keys",
           R"({"extra":{"deep":[1,2]},"charterEnabled":true,"airlineIcao":"TVR","hoppieStation":"",)"
           R"("simbriefLinked":false,"name":"Ana","pilotId":"TVR1","id":"p1","more":null})",
           minimal_page},
          {"empty texts kept",
           R"({"id":"","pilotId":"","name":"","rank":"","locationIcao":"","homeIcao":"",)"
           R"("simbriefLinked":false,"hoppieStation":"","airlineIcao":"","charterEnabled":false})",
           R"({"id":"","pilotId":"","name":"","rank":"","locationIcao":"","homeIcao":"",)"
           R"("simbriefLinked":false,"hoppieStation":"","airlineIcao":"","charterEnabled":false,)"
           R"("deadheadEnabled":false,"privateFlights":false,"banner":null,"bannerLink":null})"},
          {"optional texts null",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","rank":null,"locationIcao":null,"homeIcao":null,)"
           R"("simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true,)"
           R"("banner":null,"bannerLink":null})",
           minimal_page},
          {"simbriefLinked missing",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","hoppieStation":"","airlineIcao":"TVR","charterEnabled":true})",
           ""},
          {"id as a number",
           R"({"id":1,"pilotId":"TVR1","name":"Ana","simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true})",
           ""},
          {"deadheadEnabled null",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true,"deadheadEnabled":null})",
           ""},
          {"flag as a string",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","simbriefLinked":"true","hoppieStation":"","airlineIcao":"TVR","charterEnabled":true})",
           ""},
          {"rank as a number",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","rank":3,"simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true})",
           ""},
          {"name null",
           R"({"id":"p1","pilotId":"TVR1","name":null,"simbriefLinked":false,"hoppieStation":"","airlineIcao":"TVR","charterEnabled":true})",
           ""},
          {"repeated key", R"({"id":"p1","id":"p2"})", ""},
          {"listed key repeated in a whole answer",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","simbriefLinked":false,"hoppieStation":"",)"
           R"("airlineIcao":"TVR","charterEnabled":true,"rank":"FO","rank":null})",
           ""},
          {"unlisted keys repeated, and repeats inside them",
           R"({"id":"p1","pilotId":"TVR1","name":"Ana","simbriefLinked":false,"hoppieStation":"",)"
           R"("airlineIcao":"TVR","charterEnabled":true,"stats":{"a":1,"a":2},"stats":[{"x":1,"x":2}]})",
           minimal_page},
          {"ten values in order", R"(["p1","TVR1","Ana",null,null,null,false,"","TVR",true])",
           minimal_page},
          {"fourteen values", R"(["p1","TVR1","Ana","FO","LPPT","LPPR",true,"H","TVR",false,true,true,"News","https://x"])",
           kPilotFull},
          {"nine values", R"(["p1","TVR1","Ana",null,null,null,false,"","TVR"])", ""},
          {"fifteen values",
           R"(["p1","TVR1","Ana",null,null,null,false,"","TVR",true,false,false,null,null,1])", ""},
          {"a string", R"("pilot")", ""},
      },
      via(read_pilot));
}

// Every aircraft field present, in written order, so that it reads back to the same text.
const std::string kAircraft =
    R"({"id":11,"registration":"CS-TVA","icaoType":"A320","subfleet":"A320-200","locationIcao":"LPPT","selcal":"AB-CD"})";

// An id must be written as an integer token. `350.0` and `3.5e2` are refused even though they
// equal whole numbers. The range is that of a signed 64-bit integer: -9223372036854775808 is kept,
// while 9223372036854775808 is refused.
TEST(Records, AircraftRefAndFleet) {
  run_cases({
          {"full", kAircraft, kAircraft},
          {"optional fields missing",
           R"({"subfleet":"S","icaoType":"B738","registration":"R","id":-5,"note":"x"})",
           R"({"id":-5,"registration":"R","icaoType":"B738","subfleet":"S","locationIcao":null,"selcal":null})"},
          {"positional", R"([11,"CS-TVA","A320","A320-200","LPPT","AB-CD"])", kAircraft},
          {"positional, five values", R"([11,"CS-TVA","A320","A320-200","LPPT"])", ""},
          {"subfleet missing", R"({"id":1,"registration":"R","icaoType":"A320"})", ""},
          {"id 350.0", R"({"id":350.0,"registration":"R","icaoType":"A320","subfleet":"S"})", ""},
          {"id 3.5e2", R"({"id":3.5e2,"registration":"R","icaoType":"A320","subfleet":"S"})", ""},
          {"id as digits", R"({"id":"11","registration":"R","icaoType":"A320","subfleet":"S"})", ""},
          {"id beyond 64 bits",
           R"({"id":9223372036854775808,"registration":"R","icaoType":"A320","subfleet":"S"})", ""},
          {"id at the edge",
           R"({"id":-9223372036854775808,"registration":"R","icaoType":"A320","subfleet":"S"})",
           R"({"id":-9223372036854775808,"registration":"R","icaoType":"A320","subfleet":"S","locationIcao":null,"selcal":null})"},
          {"selcal as a number",
           R"({"id":1,"registration":"R","icaoType":"A320","subfleet":"S","selcal":12})", ""},
      },
      via(read_aircraft_ref));

  // A fleet is an array whose elements may be objects or positional arrays, and output keeps the
  // input order.
  run_cases({
          {"empty fleet", "[]", "[]"},
          {"order kept", "[" + kAircraft + R"(,[2,"R2","B738","S",null,null]])",
           "[" + kAircraft +
               R"(,{"id":2,"registration":"R2","icaoType":"B738","subfleet":"S","locationIcao":null,"selcal":null}])"},
          {"one bad aircraft refuses all", "[" + kAircraft + R"(,{"id":2}])", ""},
          {"an object instead of a list", kAircraft, ""},
      },
      [](const Json& v) -> Result<Json> {
        // Same adaptation as `via`, here for `read_fleet`.
        auto r = read_fleet(v);
        if (!r) return r.error();
        return to_json(*r);
      });
}

TEST(Records, Bids) {
  // A bid with every field, its aircraft given as a whole object.
  const std::string bid =
      R"({"bidId":501,"flightId":9001,"flightNumber":"TVR123","callsign":"TVR123","depIcao":"LPPT",)"
      R"("arrIcao":"LPPR","altIcao":"LPVL","stdUtc":"10:30","blockMinutes":55,"route":"DCT",)"
      R"("level":350,"aircraft":)" +
      kAircraft + R"(,"eligibleTypes":["A320","A321"]})";
  const std::string bare =
      R"({"bidId":1,"flightId":2,"flightNumber":"F","callsign":"C","depIcao":"D","arrIcao":"A",)"
      R"("blockMinutes":0,"eligibleTypes":[]})";
  const std::string bare_page =
      R"({"bidId":1,"flightId":2,"flightNumber":"F","callsign":"C","depIcao":"D","arrIcao":"A",)"
      R"("altIcao":null,"stdUtc":null,"blockMinutes":0,"route":null,"level":null,"aircraft":null,)"
      R"("eligibleTypes":[]})";
  // Splices one more key in before the closing brace of `bare`. For example,
  // `with("\"level\":1.5")` gives `bare` ending in `"eligibleTypes":[],"level":1.5}`.
  auto with = [&](const std::string& extra) {
    return bare.substr(0, bare.size() - 1) + "," + extra + "}";
  };
  // Cases are built from named strings: a literal put in front of a temporary string is taken by
  // g++ 12 at -O2 for an overlapping copy.
  auto listed = [](const std::string& bids) { return "[" + bids + "]"; };
  // `bare_page` up to, but not including, its `"aircraft"` key. The expected page then continues
  // with an aircraft object and `eligibleTypes`.
  const std::string page_before_aircraft = bare_page.substr(0, bare_page.find("\"aircraft\""));
  // `bare` cut just before `"eligibleTypes"`, so that it ends in a comma and a case can give that
  // key another value.
  const std::string before_types = bare.substr(0, bare.find("\"eligibleTypes\""));
  const std::string bad_level = with(R"("level":1.5)");
  // `level` must be an integer, and `eligibleTypes` is required and must be a list of texts,
  // though it may be empty. A positional bid needs thirteen values; twelve are refused.
  run_cases({
          {"empty list", "[]", "[]"},
          {"full bid", "[" + bid + "]", "[" + bid + "]"},
          {"optional fields missing, empty eligible types", "[" + bare + "]", "[" + bare_page + "]"},
          {"aircraft null", listed(with(R"("aircraft":null)")), "[" + bare_page + "]"},
          {"aircraft without its optional fields",
           listed(with(R"("aircraft":{"id":3,"registration":"R","icaoType":"T","subfleet":"S"})")),
           "[" + page_before_aircraft +
               R"("aircraft":{"id":3,"registration":"R","icaoType":"T","subfleet":"S","locationIcao":null,"selcal":null},"eligibleTypes":[]}])"},
          {"aircraft without subfleet",
           listed(with(R"("aircraft":{"id":3,"registration":"R","icaoType":"T"})")), ""},
          {"aircraft as an empty array", listed(with(R"("aircraft":[])")), ""},
          {"level 350.0", listed(with(R"("level":350.0)")), ""},
          {"level as a string", listed(with(R"("level":"350")")), ""},
          {"route as a number", listed(with(R"("route":5)")), ""},
          {"bidId as digits",
           R"([{"bidId":"1","flightId":2,"flightNumber":"F","callsign":"C","depIcao":"D","arrIcao":"A","blockMinutes":0,"eligibleTypes":[]}])",
           ""},
          {"eligibleTypes missing",
           R"([{"bidId":1,"flightId":2,"flightNumber":"F","callsign":"C","depIcao":"D","arrIcao":"A","blockMinutes":0}])",
           ""},
          {"eligibleTypes null", "[" + before_types + R"("eligibleTypes":null}])", ""},
          {"eligibleTypes with a number", "[" + before_types + R"("eligibleTypes":["A320",1]}])", ""},
          {"an object at the top", bid, ""},
          {"thirteen values",
           R"([[1,2,"F","C","D","A",null,null,0,null,null,null,[]]])", "[" + bare_page + "]"},
          {"twelve values", R"([[1,2,"F","C","D","A",null,null,0,null,null,null]])", ""},
          {"one bad bid refuses all", "[" + bid + "," + bad_level + "]", ""},
      },
      [](const Json& v) -> Result<Json> {
        // Same adaptation as `via`, here for `read_bids`.
        auto r = read_bids(v);
        if (!r) return r.error();
        return to_json(*r);
      });
}

TEST(Records, OfpSummary) {
  const std::string full =
      R"({"id":"o1","callsign":"TVR1","flightNumber":"TVR1","depIcao":"LPPT","arrIcao":"LPPR",)"
      R"("altIcao":"LPVL","aircraftIcao":"A320","registration":"CS-TVA","route":"DCT","cruiseLevel":240,)"
      R"("blockFuelKg":5200,"tripFuelKg":2900,"taxiFuelKg":200,"zfwKg":58000,"towKg":63000,)"
      R"("paxCount":150,"cargoKg":-1,"schedOut":"a","schedIn":"b","generatedAt":"c"})";
  // Builds a variant of `full` through `Json`, so that only the named key differs from the full
  // summary.
  auto without = [&](const std::string& key) {
    Json j = parse(full);
    j.erase(key);
    return json::write_compact(j);
  };
  auto with = [&](const std::string& key, const std::string& value) {
    Json j = parse(full);
    j[key] = parse(value);
    return json::write_compact(j);
  };
  // The expected page for `reduced`. Assigning to existing keys keeps their place, so field order
  // stays that of `full`. The missing optional texts become `null`, and the missing `taxiFuelKg`
  // becomes `0`.
  Json defaults = parse(full);
  defaults["altIcao"] = nullptr;
  defaults["registration"] = nullptr;
  defaults["taxiFuelKg"] = 0;
  Json reduced = parse(full);
  reduced.erase("altIcao");
  reduced.erase("registration");
  reduced.erase("taxiFuelKg");
  // An unlisted key, added last, which the reader must ignore.
  reduced["unlisted"] = Json::array({1, 2});
  // `taxiFuelKg` may be missing but not `null`. `route` and `generatedAt` are required. A
  // positional summary needs all twenty values.
  run_cases({
          {"full", full, full},
          {"missing optional fields and unlisted keys", json::write_compact(reduced),
           json::write_compact(defaults)},
          {"taxiFuelKg null", with("taxiFuelKg", "null"), ""},
          {"cruiseLevel 350.0", with("cruiseLevel", "350.0"), ""},
          {"generatedAt missing", without("generatedAt"), ""},
          {"route null", with("route", "null"), ""},
          {"twenty values",
           R"(["o1","TVR1","TVR1","LPPT","LPPR","LPVL","A320","CS-TVA","DCT",240,5200,2900,200,58000,63000,150,-1,"a","b","c"])",
           full},
          {"nineteen values",
           R"(["o1","TVR1","TVR1","LPPT","LPPR","LPVL","A320","CS-TVA","DCT",240,5200,2900,200,58000,63000,150,-1,"a","b"])",
           ""},
      },
      via(read_ofp_summary));
}

TEST(Records, DeadheadResult) {
  // `aircraft` is optional and may be `null`, but when given it must be a readable aircraft.
  // `locationIcao` is required text, although an empty text is kept.
  run_cases({
          {"with aircraft", R"({"locationIcao":"LPPR","aircraft":)" + kAircraft + "}",
           R"({"locationIcao":"LPPR","aircraft":)" + kAircraft + "}"},
          {"aircraft missing", R"({"locationIcao":"","x":1})", R"({"locationIcao":"","aircraft":null})"},
          {"positional", R"(["LPPR",null])", R"({"locationIcao":"LPPR","aircraft":null})"},
          {"positional, one value", R"(["LPPR"])", ""},
          {"locationIcao missing", R"({"aircraft":null})", ""},
          {"locationIcao null", R"({"locationIcao":null})", ""},
          {"aircraft unreadable", R"({"locationIcao":"LPPR","aircraft":{"id":1}})", ""},
      },
      via(read_deadhead_result));
}

TEST(Records, DeadheadRequestIsTrimmedAndUpperCased) {
  struct Case {
    std::string to;
    std::optional<std::string> type;
    std::string body;
  };
  // Leading and trailing whitespace is trimmed, Unicode spaces and line breaks included, and ASCII
  // letters are upper-cased. An empty or blank type becomes `null`, while an empty destination
  // stays `""`.
  const Case cases[] = {
      {"  lppr ", std::string(" a320\t"), R"({"toIcao":"LPPR","icaoType":"A320"})"},
      {"LPPR", std::string(""), R"({"toIcao":"LPPR","icaoType":null})"},
      {"LPPR", std::string("   "), R"({"toIcao":"LPPR","icaoType":null})"},
      {"LPPR", std::nullopt, R"({"toIcao":"LPPR","icaoType":null})"},
      {"", std::nullopt, R"({"toIcao":"","icaoType":null})"},
      {"x1-y", std::string("b38m"), R"({"toIcao":"X1-Y","icaoType":"B38M"})"},
      // Copied from a web page or a document: no-break, ideographic and em spaces, a line break.
      {"\u00a0eddf\u3000", std::string("\u2003a20n\n"), R"({"toIcao":"EDDF","icaoType":"A20N"})"},
      {"\u202fLPPT", std::string("\u00a0\u00a0"), R"({"toIcao":"LPPT","icaoType":null})"},
      // Only ASCII letters change case; anything else is left for the service to judge.
      {"\u00e9ddf", std::nullopt, "{\"toIcao\":\"\u00e9DDF\",\"icaoType\":null}"},
  };
  for (const auto& c : cases) {
    // Traces the raw destination as typed, before any trimming.
    SCOPED_TRACE(c.to);
    EXPECT_EQ(json::write_compact(to_json(make_deadhead_request(c.to, c.type))), c.body);
  }
}

}  // namespace
}  // namespace tre::api
