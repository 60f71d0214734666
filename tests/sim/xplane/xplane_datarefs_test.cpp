/*
 * These tests pin down the X-Plane dataref layer from both ends. On the way in, capabilities and
 * dataref-list answers become an API version and name-to-id map. build_subscription turns those
 * ids into the subscribe message and an id-to-field table, and apply_message uses that table to
 * store update values in XplaneValues. convert_datarefs then makes a SimState from those values,
 * with unit conversion, clamping and fallbacks. XplaneUpdates separately decides from frame, tick,
 * ping and pong times when to publish, ping or give up. The last test runs a whole scripted flight
 * through the fake server's dataref encoding and back.
 */
#include "sim/xplane/xplane_datarefs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "sim/xplane/xplane_updates.hpp"

namespace tre::sim::xplane {
namespace {

using json::Json;

// Feeds non-finite values into fields whose conversion must read them as off, zero or missing
// rather than pass them through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes plain int field numbers and casts each to XplaneField, so tables of cases can be written
// compactly.
XplaneValues values_of(std::initializer_list<std::pair<int, Json>> items) {
  XplaneValues v;
  for (const auto& [field, value] : items) v.set(static_cast<XplaneField>(field), value);
  return v;
}

// Fixes t at 12.5 and at_ms at 1'700'000'000'000 so tests can check that convert_datarefs copies
// both arguments into the state untouched.
SimState convert(std::initializer_list<std::pair<int, Json>> items) {
  return convert_datarefs(values_of(items), 12.5, 1'700'000'000'000);
}

// Distinct field numbers are counted through a set, so two rows sharing a field would bring the
// size below 42. Rows 3, 4 and 5 hold fields 5, 3 and 4, so table position is not field number.
// Rows 15 and 28 carry index lists of 8 and 10 entries.
TEST(XplaneDatarefs, TableHasFortyTwoRowsWithTheirFieldsAndTwelveRequired) {
  std::set<int> fields;
  int required = 0;
  for (const auto& d : XPLANE_DATAREFS) {
    fields.insert(d.field);
    required += d.required ? 1 : 0;
  }
  EXPECT_EQ(fields.size(), 42u);
  EXPECT_EQ(required, 12);
  EXPECT_EQ(XPLANE_DATAREFS[3].field, 5);
  EXPECT_EQ(XPLANE_DATAREFS[4].field, 3);
  EXPECT_EQ(XPLANE_DATAREFS[5].field, 4);
  EXPECT_EQ(XPLANE_DATAREFS[15].indices.size(), 8u);
  EXPECT_EQ(XPLANE_DATAREFS[28].indices.size(), 10u);
  // The stand-in's own list of names is written independently; both must agree row by row.
  EXPECT_EQ(xplane_dataref_names(), fake::known_dataref_names());
}

// With no values at all, each SimState member falls back on its own. Position is NaN, altitude 0,
// g load 1, sim rate 1 and engine count 0, and the optional door and shared-seat members stay
// empty.
TEST(XplaneDatarefs, NothingReceivedGivesTheFallbacks) {
  SimState s = convert({});
  EXPECT_EQ(s.t, 12.5);
  EXPECT_EQ(s.at_ms, 1'700'000'000'000);
  EXPECT_TRUE(std::isnan(s.lat));  // no position is no position, not 0,0
  EXPECT_EQ(s.alt_ft, 0);
  EXPECT_EQ(s.g_force, 1.0);
  EXPECT_FALSE(s.doors_open.has_value());
  EXPECT_FALSE(s.shared_seat.has_value());
  EXPECT_EQ(s.sim_rate, 1.0);
  EXPECT_EQ(s.engine_count, 0);
  EXPECT_FALSE(s.slew);
}

TEST(XplaneDatarefs, UnitsAndAltitudeFallbacks) {
  SimState s = convert({{2, 1000.0}, {5, 10.0}, {7, 100.0}, {8, 250.0}, {9, -700.0}, {12, 5000.0}, {13, 60000.0}});
  EXPECT_DOUBLE_EQ(s.alt_ft, 3280.84);
  EXPECT_DOUBLE_EQ(s.agl_ft, 32.8084);
  EXPECT_DOUBLE_EQ(s.gs_kt, 194.3844);
  EXPECT_EQ(s.ias_kt, 250.0);
  EXPECT_EQ(s.vs_fpm, -700.0);
  EXPECT_EQ(s.fuel_kg, 5000.0);
  EXPECT_EQ(s.weight_kg, 60000.0);
  // Without pressure and indicated altitude, both follow the elevation.
  EXPECT_EQ(s.press_alt_ft, s.alt_ft);
  EXPECT_EQ(s.ind_alt_ft, s.alt_ft);
  // Once fields 3 and 4 are present, they replace the elevation fallback for pressure and
  // indicated altitude.
  SimState with = convert({{2, 1000.0}, {3, 3100.0}, {4, 3150.0}});
  EXPECT_EQ(with.press_alt_ft, 3100.0);
  EXPECT_EQ(with.ind_alt_ft, 3150.0);
}

// Each case traces the wrap into [0, 360): -90 + 360 = 270, 725 - 720 = 5, and 360 and -360 both
// land on 0.
TEST(XplaneDatarefs, HeadingIsBroughtIntoZeroTo360) {
  struct Case { double in, out; } cases[] = {{-90, 270}, {725, 5}, {360, 0}, {0, 0}, {359.5, 359.5}, {-360, 0},
                                       // -1e-20 + 360 rounds to 360 itself, which is out of range
                                       {-1e-20, 0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(convert({{6, c.in}}).heading_true, c.out) << c.in;
  }
}

// Field 14 is the declared count, field 15 the running flags and field 16 N1. Without a
// declaration, the running list {1,1,0,...} gives 2 engines. An engine flagged running with N1 of
// 3 or 4 is not counted, while 20 or 60 is. A declared 12 is cut to 8, a NaN declaration falls
// back to the list, and a count of 3 with only two flags keeps 3.
TEST(XplaneDatarefs, Engines) {
  struct Case {
    std::optional<Json> declared, running, n1;
    int count, on;
  } cases[] = {
      {std::nullopt, Json{1, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, 2, 2},
      {std::nullopt, Json{1, 1, 0, 0, 0, 0, 0, 0}, Json{20, 3, 0, 0, 0, 0, 0, 0}, 2, 1},
      {Json(4), Json{1, 1, 1, 1, 0, 0, 0, 0}, Json{60, 60, 4, 60, 0, 0, 0, 0}, 4, 3},
      {Json(12), Json{1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt, 8, 8},
      {Json(kNaN), Json{1}, std::nullopt, 1, 1},
      {Json(3), Json{1, 1}, std::nullopt, 3, 2},  // running list shorter than the count
      {std::nullopt, std::nullopt, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    XplaneValues v;
    if (c.declared) v.set(14, *c.declared);
    if (c.running) v.set(15, *c.running);
    if (c.n1) v.set(16, *c.n1);
    SimState s = convert_datarefs(v, 0, 0);
    EXPECT_EQ(s.engine_count, c.count);
    EXPECT_EQ(s.engines_running, c.on);
  }
}

// The rate is field 25 times field 26, so 2 × 4 = 8. A zero, negative or NaN speed gives 0, while
// a NaN ground factor is dropped, so 2 stays 2. Field 24 set to paused forces 1 whatever the
// speed. A missing speed with a ground factor of 0.5 gives 1.
TEST(XplaneDatarefs, SimulationRate) {
  struct Case {
    std::optional<Json> speed, ground, paused;
    double rate;
  } cases[] = {
      {Json(2), Json(4), std::nullopt, 8},
      {std::nullopt, Json(0.5), std::nullopt, 1},
      {Json(0), std::nullopt, std::nullopt, 0},
      {Json(4), std::nullopt, Json(1), 1},
      {Json(-3), std::nullopt, std::nullopt, 0},
      {Json(kNaN), Json(kNaN), std::nullopt, 0},
      {Json(2), Json(kNaN), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    XplaneValues v;
    if (c.speed) v.set(25, *c.speed);
    if (c.ground) v.set(26, *c.ground);
    if (c.paused) v.set(24, *c.paused);
    EXPECT_EQ(convert_datarefs(v, 0, 0).sim_rate, c.rate);
  }
  // Field 27 alone, with no pause field, is enough to set paused.
  EXPECT_TRUE(convert({{27, 1}}).paused);  // a replay counts as paused
}

// Modes 2, 3 and 5 to 7 count as on, and so does 2.5. Modes 0, 1, 4 and NaN count as off.
TEST(XplaneDatarefs, SwitchesFlagsAndNaN) {
  // X-Plane's modes: 0 off, 1 standby, 2 on, 3 alt, 4 test, 5 ground, 6 TA only, 7 TA/RA.
  struct Case { double xpdr; bool on; } xpdr[] = {{0, false}, {1, false}, {4, false}, {2, true}, {3, true}, {2.5, true},
                                                  {5, true},  {6, true},  {7, true},  {kNaN, false}};
  for (const auto& c : xpdr) EXPECT_EQ(convert({{35, c.xpdr}}).transponder_on, c.on) << c.xpdr;
  // Field 11 at 0.5 reads as on but field 17 at 0.49 as off, so a flag needs 0.5 or more. Field 18
  // set to NaN reads as off. Flaps are clamped into [0, 1]: 1.7 becomes 1.0 here, and -0.2 becomes
  // 0.0 below.
  SimState s = convert({{10, 1}, {11, 0.5}, {17, 0.49}, {18, kNaN}, {20, 1.0}, {21, 1.7}, {31, 0}, {33, 1}, {34, 1}, {29, 1}, {30, 1}});
  EXPECT_TRUE(s.on_ground);
  EXPECT_TRUE(s.parking_brake);
  EXPECT_FALSE(s.beacon);
  EXPECT_FALSE(s.landing_lights);  // NaN is not on
  EXPECT_TRUE(s.gear_down);
  EXPECT_EQ(s.flaps, 1.0);
  EXPECT_TRUE(s.overspeed);
  EXPECT_TRUE(s.stall);
  EXPECT_TRUE(s.crashed);
  EXPECT_TRUE(s.pushback);
  EXPECT_EQ(convert({{21, -0.2}}).flaps, 0.0);
  // Values of another type read as 0; a null g load reads as 0, a missing one as 1.
  EXPECT_EQ(convert({{23, nullptr}}).g_force, 0.0);
  // A latitude or longitude that is not a number is missing, never a position at 0.
  EXPECT_TRUE(std::isnan(convert({{0, "51.5"}, {1, Json{4.5, 1}}, {2, Json::array()}}).lat));
  // An array is not read as its first element, whether that element is a number or not.
  EXPECT_TRUE(std::isnan(convert({{1, Json{4.5, 1}}}).lon));
  EXPECT_TRUE(std::isnan(convert({{1, Json{"x", 1}}}).lon));
  // An integer above the signed range still reads as a number.
  EXPECT_EQ(convert({{8, Json(std::numeric_limits<std::uint64_t>::max())}}).ias_kt, 18446744073709551615.0);
}

// One door ratio of 0.15 makes doors_open true, while ratios of 0.1 or below do not. A list
// holding a string reads as closed, not as missing; only an absent field gives nullopt.
TEST(XplaneDatarefs, Doors) {
  EXPECT_EQ(convert({{28, Json{0, 0.15, 0}}}).doors_open, std::optional<bool>(true));
  EXPECT_EQ(convert({{28, Json{0.1, 0, 0.05}}}).doors_open, std::optional<bool>(false));
  EXPECT_EQ(convert({{28, Json{"open"}}}).doors_open, std::optional<bool>(false));
  EXPECT_EQ(convert({}).doors_open, std::nullopt);
}

TEST(XplaneDatarefs, SharedSeat) {
  EXPECT_EQ(convert({{36, 1}, {37, 0}, {38, 1}}).shared_seat, (SharedSeat{false, 1}));
  EXPECT_EQ(convert({{36, 1}, {37, 1}, {38, 300}}).shared_seat, (SharedSeat{true, 255}));
  EXPECT_EQ(convert({{36, 1}, {38, -1}}).shared_seat, (SharedSeat{false, 0}));
  EXPECT_EQ(convert({{36, 1}, {38, kNaN}}).shared_seat, (SharedSeat{false, 0}));
  EXPECT_EQ(convert({{36, 1}, {38, 2.9}}).shared_seat, (SharedSeat{false, 2}));
  EXPECT_EQ(convert({{36, 0}, {38, 1}}).shared_seat, std::nullopt);
  EXPECT_EQ(convert({{38, 1}}).shared_seat, std::nullopt);
}

// decode_string_dataref reads a base64 string, cuts it at the first zero byte and trims white
// space around it. Invalid UTF-8 becomes U+FFFD. Text that is not base64, lacks padding or has
// data after padding yields an empty string, as do non-strings and a null pointer.
TEST(XplaneDatarefs, ByteDatarefsAreBase64Text) {
  struct Case { Json in; std::string out; } cases[] = {
      {"QjczOAAAAAAA", "B738"},           // "B738" and zero bytes
      {"IEEzMjBuZW8g", "A320neo"},        // white space around it
      {"QUIAQ0Q=", "AB"},                 // cut at the first zero byte
      {"/w==", "\xEF\xBF\xBD"},           // invalid UTF-8 replaced
      {"not base64!", ""},
      {"QjczOA", ""},                     // padding missing
      {"QjczOA==QQ==", ""},
      {42, ""},
      {nullptr, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_string_dataref(&c.in), c.out) << c.in.dump();
  EXPECT_EQ(decode_string_dataref(nullptr), "");
}

// Array elements that are not numbers become 0, and a bare number becomes a one-element list. A
// numeric string is neither a list nor a number: the list is empty and the number 0.
TEST(XplaneDatarefs, ListsAndNumbers) {
  Json mixed{1, "x", 2.5, nullptr};
  EXPECT_EQ(dataref_list(&mixed), (std::vector<double>{1, 0, 2.5, 0}));
  Json one = 3;
  EXPECT_EQ(dataref_list(&one), (std::vector<double>{3}));
  Json text = "3";
  EXPECT_TRUE(dataref_list(&text).empty());
  EXPECT_EQ(dataref_number(&text), 0);
}

// "v2" is chosen only when it appears exactly; "V2" and "v2 " do not match, and anything else
// falls back to "v1". A null or absent "x-plane" gives no version. An "x-plane" object without a
// version, a duplicate "api" key, a non-array versions value or a non-object body rejects the
// whole answer.
TEST(XplaneDatarefs, CapabilitiesChooseTheApiVersion) {
  struct Case { std::string body; std::string version; std::optional<std::string> xp; } cases[] = {
      {R"({"api":{"versions":["v1","v2"]},"x-plane":{"version":"12.1.4"}})", "v2", "12.1.4"},
      {R"({"api":{"versions":["v1"]},"x-plane":null})", "v1", std::nullopt},
      {R"({"api":{"versions":["v3"]}})", "v1", std::nullopt},
      {R"({"api":{"versions":["V2","v2 "]},"other":1})", "v1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto caps = read_capabilities(c.body);
    ASSERT_TRUE(caps) << c.body;
    EXPECT_EQ(choose_api_version(*caps), c.version);
    EXPECT_EQ(caps->xplane_version, c.xp);
  }
  for (std::string bad : {"not json", "{}", R"({"api":{}})", R"({"api":{"versions":"v2"}})",
                          R"({"api":{"versions":["v2"]},"api":{"versions":["v2"]}})",
                          R"({"api":{"versions":["v2"]},"x-plane":{}})", R"([["v2"]])"}) {
    EXPECT_FALSE(read_capabilities(bad)) << bad;
  }
}

// Every id must be a JSON unsigned integer up to 2^64-1. A negative id, 1.0, a missing id, a
// duplicate "id" key, a non-array data or no data rejects the whole list. A repeated name keeps
// the later id, so "a" maps to 8.
TEST(XplaneDatarefs, DatarefListReadsIdsStrictly) {
  auto ids = read_dataref_list(
      R"({"data":[{"id":18446744073709551615,"name":"a","value_type":"float"},{"id":7,"name":"b"},{"id":8,"name":"a"}]})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (DatarefIds{{"a", 8}, {"b", 7}}));
  for (std::string bad : {R"({"data":[{"id":-1,"name":"a"}]})", R"({"data":[{"id":1.0,"name":"a"}]})",
                          R"({"data":[{"name":"a"}]})", R"({"data":{}})", R"({"data":[{"id":1,"name":"a","id":2}]})",
                          R"({"error":1})"}) {
    EXPECT_FALSE(read_dataref_list(bad)) << bad;
  }
}

// Brackets, slashes and commas are percent-encoded and the space becomes '+'. Each name gets its
// own filter[name] pair, in the order given.
TEST(XplaneDatarefs, LookupUrlIsFormEncoded) {
  std::vector<std::string> names{"sim/a b", "CL650/x"};
  EXPECT_EQ(lookup_url("localhost:8086", "v2", names),
            "http://localhost:8086/api/v2/datarefs?filter%5Bname%5D=sim%2Fa+b&filter%5Bname%5D=CL650%2Fx&fields=id%2Cname");
}

// The map iterates the engine name first, yet id 30 comes last, so the rows follow table order.
// The unknown name is dropped, and the one row with indices adds its index list. JSON keys come
// out sorted. has_required_ids is false until every required name has an id, and the loop below
// gives each one an id.
TEST(XplaneDatarefs, SubscriptionListsKnownRowsInTableOrderWithSortedKeys) {
  DatarefIds ids{{"sim/flightmodel/position/longitude", 20},
                 {"sim/flightmodel/position/latitude", 10},
                 {"sim/flightmodel/engine/ENGN_running", 30},
                 {"not/wanted", 99}};
  Subscription sub = build_subscription(ids);
  EXPECT_EQ(sub.message,
            R"({"params":{"datarefs":[{"id":10},{"id":20},{"id":30,"index":[0,1,2,3,4,5,6,7]}]},"req_id":1,)"
            R"("type":"dataref_subscribe_values"})");
  EXPECT_EQ(sub.fields_by_id, (std::vector<std::pair<std::uint64_t, XplaneField>>{{10, 0}, {20, 1}, {30, 15}}));
  EXPECT_FALSE(has_required_ids(ids));
  EXPECT_FALSE(has_required_ids({}));
  DatarefIds all;
  for (const auto& d : XPLANE_DATAREFS) {
    if (d.required) all[std::string(d.name)] = all.size() + 1;
  }
  EXPECT_TRUE(has_required_ids(all));
}

// One leading '+' and white space around the number are accepted, but sign pairs, minus, hex,
// inner spaces and values past 2^64-1 are refused.
TEST(XplaneDatarefs, MemberNamesReadAsIds) {
  struct Case { std::string in; std::optional<std::uint64_t> out; } cases[] = {
      {"12", 12}, {" 12 ", 12}, {"+12", 12}, {"\t+7\n", 7}, {"abc", std::nullopt}, {"-5", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dataref_id(c.in), c.out) << c.in;
}

// Keys go through parse_dataref_id, so " 9 " and "+11" find ids 9 and 11. Ids outside the
// subscription, like 77, and keys that are not ids are skipped. The call returns the message's
// type.
TEST(XplaneDatarefs, UpdateMessagesStoreSubscribedValuesOnly) {
  std::vector<std::pair<std::uint64_t, XplaneField>> fields{{5, 0}, {9, 1}, {11, 15}};
  XplaneValues v;
  EXPECT_EQ(apply_message(R"({"type":"dataref_update_values","data":{"5":51.5," 9 ":4.5,"abc":1,"-5":2,"77":3,"+11":[1,0]}})",
                          fields, v),
            "dataref_update_values");
  EXPECT_EQ(*v.get(0), 51.5);
  EXPECT_EQ(*v.get(1), 4.5);
  EXPECT_EQ(*v.get(15), (Json{1, 0}));
  // A second update for the same id replaces the stored value.
  EXPECT_EQ(apply_message(R"({"type":"dataref_update_values","data":{"5":52.0}})", fields, v), "dataref_update_values");
  EXPECT_EQ(*v.get(0), 52.0);
  // Unusable "data", foreign types, no type and text that is not JSON change nothing.
  for (std::string other : {R"({"type":"dataref_update_values","data":[1]})", R"({"type":"result","data":{"5":1}})",
                            R"({"data":{"5":1}})", R"({"type":5,"data":{"5":1}})", "{not json", "[]"}) {
    apply_message(other, fields, v);
    EXPECT_EQ(*v.get(0), 52.0) << other;
  }
}

// Starts with the given fields at time 100. on_text returns true when values should be published:
// the first values at 100.0 do, while a frame 50 ms after a publish is only stored. A frame 100 ms
// after the last publish is due again. A result message returns false, and by 101.0 a tick
// republishes the stored values.
TEST(XplaneUpdatesLoop, SamplesAreSpacedAndQuietValuesRepublished) {
  XplaneUpdates u({{5, 0}, {9, 1}}, 100.0);
  const std::string update = R"({"type":"dataref_update_values","data":{"5":1.0,"9":2.0}})";
  EXPECT_EQ(u.on_tick(100.0), XplaneUpdates::Tick::Nothing);  // nothing stored yet
  ASSERT_TRUE(u.on_text(update, 100.0));
  u.published(100.0);
  EXPECT_FALSE(u.on_text(update, 100.05));  // 50 ms later: stored only
  EXPECT_TRUE(u.on_text(update, 100.1));
  u.published(100.1);
  EXPECT_FALSE(u.on_text(R"({"type":"result","success":false})", 200.0));
  EXPECT_EQ(u.on_tick(100.9), XplaneUpdates::Tick::Nothing);
  EXPECT_EQ(u.on_tick(101.0), XplaneUpdates::Tick::Publish);
}

// X-Plane's answer to the subscription, or its first values, decides whether data can come.
TEST(XplaneUpdatesLoop, TheSubscriptionsAnswer) {
  // Carries req_id 1, the id build_subscription puts on the subscribe message, so this answer
  // belongs to the subscription.
  const std::string refused =
      R"({"req_id":1,"type":"result","success":false,"error_code":"invalid_dataref_id","error_message":"Dataref id 7 doesn't exist"})";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    XplaneUpdates::Answer answer;
  };
  // Only a result with req_id 1 and a boolean success decides the answer, though first update
  // values also count as accepted. An answer for another request or without a usable success
  // leaves it pending. Once accepted, a later refusal does not change it.
  const std::vector<Case> cases{
      {"nothing yet", {}, XplaneUpdates::Answer::Pending},
      {"accepted", {R"({"req_id":1,"type":"result","success":true})"}, XplaneUpdates::Answer::Accepted},
      {"refused", {refused}, XplaneUpdates::Answer::Refused},
      {"first values", {R"({"type":"dataref_update_values","data":{"5":1}})"}, XplaneUpdates::Answer::Accepted},
      {"another request's answer", {R"({"req_id":2,"type":"result","success":false})"}, XplaneUpdates::Answer::Pending},
      {"no success", {R"({"req_id":1,"type":"result"})", R"({"req_id":1,"type":"result","success":"no"})"},
       XplaneUpdates::Answer::Pending},
      {"accepted stays accepted", {R"({"req_id":1,"type":"result","success":true})", refused},
       XplaneUpdates::Answer::Accepted},
  };
  for (const auto& c : cases) {
    XplaneUpdates u({{5, 0}}, 0.0);
    for (const auto& text : c.texts) u.on_text(text, 1.0);
    EXPECT_EQ(u.answer(), c.answer) << c.name;
  }
  // refusal() keeps the error code and message of the refusing answer.
  XplaneUpdates u({{5, 0}}, 0.0);
  u.on_text(refused, 1.0);
  EXPECT_EQ(u.refusal().error_code, "invalid_dataref_id");
  EXPECT_EQ(u.refusal().error_message, "Dataref id 7 doesn't exist");
}

// The object starts at 10, so the first ping is due 10 s later, at 20. Each ping moves the next
// one 10 s on, and a pong does not bring it forward. The pong at 30.2 still resets silence, so
// 60.0 is quiet enough and 60.5 is not. The frame at 61 moves the next ping to 71.
TEST(XplaneUpdatesLoop, TenSecondsWithoutAFramePing) {
  XplaneUpdates u({}, 10.0);
  EXPECT_FALSE(u.ping_due(19.9));
  EXPECT_TRUE(u.ping_due(20.0));
  u.pinged(20.0);
  EXPECT_FALSE(u.ping_due(29.9));  // no answer yet: the next ping 10 s after this one
  EXPECT_TRUE(u.ping_due(30.0));
  u.pinged(30.0);
  u.on_pong(30.2);  // a still simulator answers: the pings go on every 10 s
  EXPECT_FALSE(u.ping_due(39.9));
  EXPECT_TRUE(u.ping_due(40.0));
  EXPECT_EQ(u.on_tick(60.0), XplaneUpdates::Tick::Nothing);  // the pong is a sign of life
  EXPECT_EQ(u.on_tick(60.5), XplaneUpdates::Tick::Silent);
  u.on_frame(61.0);  // X-Plane sends again: no ping while it does
  EXPECT_FALSE(u.ping_due(70.9));
  EXPECT_TRUE(u.ping_due(71.0));
}

// Silence ends the session only past 30 s, strictly: 10 + 30 = 40.0 is fine and 40.001 is not. The
// frame at 35 moves the limit to 65.
TEST(XplaneUpdatesLoop, MoreThanThirtySecondsWithoutAFrameEndsTheSession) {
  XplaneUpdates u({}, 10.0);
  EXPECT_EQ(u.on_tick(40.0), XplaneUpdates::Tick::Nothing);  // exactly 30 s does not
  EXPECT_EQ(u.on_tick(40.001), XplaneUpdates::Tick::Silent);
  u.on_frame(35.0);  // a ping keeps the session alive
  EXPECT_EQ(u.on_tick(65.0), XplaneUpdates::Tick::Nothing);
  EXPECT_EQ(u.on_tick(65.5), XplaneUpdates::Tick::Silent);
}

// Nothing is sent until both latitude and longitude are numbers. Each call after that sends one
// sample, and an identity change adds an Aircraft message before it. Fields 39 and 40 hold base64
// identity texts, and an identity that is all empty or unchanged is not announced.
TEST(XplaneDatarefs, PublishingWaitsForAPositionAndAnnouncesIdentityChanges) {
  std::vector<SimMessage> sent;
  SimSender send = [&](SimMessage m) {
    sent.push_back(std::move(m));
    return true;
  };
  AircraftIdentity identity;
  XplaneValues v = values_of({{0, 51.5}});
  publish_xplane_state(v, identity, send, 1, 2);
  EXPECT_TRUE(sent.empty());  // longitude not yet there: no sample, no identity
  v.set(1, 4.5);
  publish_xplane_state(v, identity, send, 1, 2);
  ASSERT_EQ(sent.size(), 1u);  // all three texts empty: no Aircraft message
  EXPECT_TRUE(std::holds_alternative<SampleMessage>(sent[0]));
  v.set(39, "QjczOA==");
  publish_xplane_state(v, identity, send, 1, 2);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<AircraftMessage>(sent[1]).identity, (AircraftIdentity{"B738", "", ""}));
  v.set(40, "VFYtQUJD");
  publish_xplane_state(v, identity, send, 1, 2);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::get<AircraftMessage>(sent[3]).identity, (AircraftIdentity{"B738", "TV-ABC", ""}));
  publish_xplane_state(v, identity, send, 1, 2);
  EXPECT_EQ(sent.size(), 6u);  // unchanged identity: the sample alone
}

// A latitude or longitude that is not a number is missing: no sample is published with it, so no
// flight is ever tracked at 0,0.
TEST(XplaneDatarefs, APositionThatIsNotANumberIsMissing) {
  // Null, a numeric string, a one-element array and an object each replace latitude or longitude
  // in turn, and each must stop publishing.
  for (const Json& odd : {Json(nullptr), Json("52.3"), Json::array({52.3}), Json::object()}) {
    for (int field : {0, 1}) {
      std::vector<SimMessage> sent;
      SimSender send = [&](SimMessage m) {
        sent.push_back(std::move(m));
        return true;
      };
      AircraftIdentity identity;
      XplaneValues v = values_of({{0, 52.3}, {1, 4.76}});
      v.set(static_cast<XplaneField>(field), odd);
      publish_xplane_state(v, identity, send, 1, 2);
      EXPECT_TRUE(sent.empty()) << field << " " << odd.dump();
      const SimState s = convert_datarefs(v, 1, 2);
      EXPECT_TRUE(std::isnan(field == 0 ? s.lat : s.lon)) << odd.dump();
    }
  }
}

// The end reasons map to a LinkState and a sentence, with an unreadable answer reported like a
// simulator that is not running. missing_datarefs_text joins the names with ", " and says
// "datarefs" for more than one.
TEST(XplaneDatarefs, StatusSentences) {
  EXPECT_EQ(xplane_status_text(SessionEnd::not_running()),
            std::make_pair(LinkState::Waiting, std::string("X-Plane is not running. Checking again every 5 seconds.")));
  EXPECT_EQ(xplane_status_text(SessionEnd::blocked()),
            std::make_pair(LinkState::Blocked, std::string("X-Plane is blocking connections. In X-Plane, open Settings, "
                                                           "then Network, and turn off Disable Incoming Traffic.")));
  EXPECT_EQ(xplane_status_text(SessionEnd::too_old()),
            std::make_pair(LinkState::Unavailable,
                           std::string("Trelon ACARS needs X-Plane 12.1.1 or later. Update X-Plane to connect.")));
  EXPECT_EQ(xplane_status_text(SessionEnd::unreadable()),
            std::make_pair(LinkState::Waiting, std::string("X-Plane is not running. Checking again every 5 seconds.")));
  EXPECT_EQ(connected_text(std::string("12.1.4")), "Connected to X-Plane 12.1.4");
  EXPECT_EQ(connected_text(std::nullopt), "Connected to X-Plane");
  const std::string_view two[] = {"sim/flightmodel/position/y_agl", "sim/flightmodel/weight/m_total"};
  EXPECT_EQ(xplane_status_text(SessionEnd::missing(missing_datarefs_text("12.2.0", two))),
            std::make_pair(LinkState::Unavailable,
                           std::string("X-Plane 12.2.0 has no datarefs sim/flightmodel/position/y_agl, "
                                       "sim/flightmodel/weight/m_total, which Trelon ACARS needs to follow a flight. "
                                       "Check the crew site for an update of Trelon ACARS.")));
}

// Versions compare number by number against 12.1.1. So "12.10" passes (10 > 1), "12.1" is below
// 12.1.1, and a suffix like "-r1" after the numbers is allowed. A leading 'v' or '-', empty text
// or a part too large to read is rejected.
TEST(XplaneDatarefs, VersionsFrom12_1_1AreRecentEnough) {
  const std::pair<const char*, bool> cases[] = {
      {"12.1.1", true},  {"12.1.4", true},   {"12.2.0-r1", true}, {"12.10", true},  {"13", true},
      {"12.1.0", false}, {"12.0.9", false},  {"12.1", false},     {"11.55", false}, {"", false},
      {"v12.1.4", false}, {"-12.1.4", false}, {"12.99999999999.0", false},
  };
  for (const auto& [text, recent] : cases) EXPECT_EQ(xplane_version_supported(text), recent) << text;
}

// A whole flight through the stand-in's datarefs and back: every field the link can carry comes
// back as the script produced it (every third sample keeps the test quick and still sees each phase).
TEST(XplaneDatarefs, GateToGateFlightSurvivesTheRoundTrip) {
  auto script = testing::load_flight_script(testing::fixture_path("flights/gate_to_gate.flight"));
  ASSERT_TRUE(script) << script.error().message;
  fake::XplaneServer names_only;  // ids as the stand-in hands them out
  DatarefIds ids;
  // Takes ids as the fake server hands them out, so the message below uses the same ids that
  // X-Plane would.
  for (const auto& name : fake::known_dataref_names()) ids[name] = *names_only.dataref_id(name);
  const auto fields = build_subscription(ids).fields_by_id;
  const AircraftIdentity identity{"A20N", "TV-XYZ", "Airbus A320neo"};
  for (std::size_t i = 0; i < script->samples.size(); i += 3) {
    const SimState& want = script->samples[i];
    Json data = Json::object();
    // Turns the wanted state and identity into dataref name-to-value pairs, then keys each value
    // by its id's decimal text as update messages do.
    for (auto& [name, value] : fake::dataref_values_for(want, identity)) data[std::to_string(ids.at(name))] = value;
    XplaneValues v;
    // Goes through apply_message, so key parsing and the id-to-field table are tested along with
    // conversion.
    apply_message(Json{{"type", "dataref_update_values"}, {"data", data}}.dump(), fields, v);
    SimState got = convert_datarefs(v, want.t, want.at_ms);
    SCOPED_TRACE(testing::format_script_time(script->sample_ms[i]));
    // Near comparisons cover values that pass through unit factors or the heading wrap; the rest
    // must come back exact.
    EXPECT_NEAR(got.lat, want.lat, 1e-9);
    EXPECT_NEAR(got.lon, want.lon, 1e-9);
    EXPECT_NEAR(got.alt_ft, want.alt_ft, 1e-6);
    EXPECT_NEAR(got.agl_ft, want.agl_ft, 1e-6);
    EXPECT_NEAR(got.gs_kt, want.gs_kt, 1e-6);
    EXPECT_NEAR(got.heading_true, want.heading_true, 1e-9);
    EXPECT_EQ(got.press_alt_ft, want.press_alt_ft);
    EXPECT_EQ(got.ias_kt, want.ias_kt);
    EXPECT_EQ(got.vs_fpm, want.vs_fpm);
    EXPECT_EQ(got.on_ground, want.on_ground);
    EXPECT_EQ(got.parking_brake, want.parking_brake);
    EXPECT_EQ(got.fuel_kg, want.fuel_kg);
    EXPECT_EQ(got.weight_kg, want.weight_kg);
    EXPECT_EQ(got.engine_count, want.engine_count);
    EXPECT_EQ(got.engines_running, want.engines_running);
    EXPECT_EQ(got.beacon, want.beacon);
    EXPECT_EQ(got.landing_lights, want.landing_lights);
    EXPECT_EQ(got.strobe, want.strobe);
    EXPECT_EQ(got.gear_down, want.gear_down);
    EXPECT_EQ(got.flaps, want.flaps);
    EXPECT_EQ(got.doors_open, want.doors_open);
    EXPECT_EQ(got.paused, want.paused);
    // A paused state reads back with rate 1, as SimulationRate shows.
    EXPECT_EQ(got.sim_rate, want.paused ? 1.0 : want.sim_rate);
    EXPECT_EQ(got.transponder_on, want.transponder_on);
    EXPECT_EQ(got.shared_seat, want.shared_seat);
    EXPECT_EQ(identity_of(v), identity);
  }
}

}  // namespace
}  // namespace tre::sim::xplane
