/*
 * Tests the JSON form of the flight tracker in both directions: writing goes through
 * tracker_to_json and write_compact, reading through parse_strict and read_tracker, wrapped by the
 * two helpers below. A fresh tracker must write to one fixed text byte for byte. A tracker from a
 * whole scripted flight must round-trip equal. Keys for unusual states appear only when those
 * states are set. Holds, missing keys and broken keys are read or refused with the messages the
 * tables search for. Numbers that are not finite are written as null and read back as NaN.
 */
#include "flight/tracker/tracker_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "flight/tracker/track.hpp"
#include "flight_script.hpp"
#include "tracker_script.hpp"

namespace tre::flight {
namespace {

using json::Json;

// Compact output, so the tests can compare it byte for byte with kNewTracker and with earlier
// writes.
std::string write_tracker(const Tracker& t) { return json::write_compact(tracker_to_json(t)); }

Result<Tracker> parse_tracker(std::string_view text) {
  auto doc = json::parse_strict(text);
  // A text that is not JSON fails here with the parser's message, so the tables below check syntax
  // and content errors the same way.
  if (!doc) return doc.error();
  return read_tracker(*doc);
}

// The exact text of new_tracker for EHAM to EBBR, alternate EBAW, level 350. The key order is the
// order the writer must produce. maxAltFt and approachMinAgl are the lowest and highest finite
// doubles, and the flags end at lifted_after_td because top_unseen is written only when true.
const char* const kNewTracker =
    R"({"plan":{"depIcao":"EHAM","arrIcao":"EBBR","altIcao":"EBAW"},"phase":"PREFLIGHT",)"
    R"("oooi":{"out":null,"off":null,"on":null,"in":null},"landing":null,"distanceNm":0.0,)"
    R"("maxAltFt":-1.7976931348623157e308,"cruiseAltFt":null,"targetAltFt":35000.0,)"
    R"("zfwKg":null,"actualArrIcao":null,"diverted":false,"log":[],"last":null,"clock":0.0,)"
    R"("vsSmooth":0.0,"lastAirborne":null,"liftoff":null,"offClock":0.0,"tdClock":0.0,)"
    R"("gWindowUntil":0.0,"rollMaxGs":0.0,"approachMinAgl":1.7976931348623157e308,)"
    R"("airborneFuelMin":null,"stableFlaps":0.0,"pauseAnchor":null,"slewAt":null,)"
    R"("holds":{"boarding":{"since":null},"boarded":{"since":null},"out":{"since":null},)"
    R"("push_done":{"since":null},"taxi":{"since":null},"roll":{"since":null},)"
    R"("airborne":{"since":null},"cruise":{"since":null},"step":{"since":null},)"
    R"("tod":{"since":null},"climb_tod":{"since":null},"approach":{"since":null},)"
    R"("go_around":{"since":null},"ga_climb":{"since":null},"vacated":{"since":null},)"
    R"("in_":{"since":null},"deboard":{"since":null},"flaps":{"since":null},)"
    R"("overspeed":{"since":null},"stall":{"since":null},"speed10k":{"since":null},)"
    R"("lights10k":{"since":null},"rto_resume":{"since":null}},)"
    R"("flags":{"paused":false,"slew":false,"rate":false,"crashed":false,"overspeed":false,)"
    R"("stall":false,"speed10k":false,"lights10k":false,"boarding_done":false,)"
    R"("taxi_started":false,"pending_touchdown":false,"lifted_after_td":false}})";

TEST(TrackerJson, NewTrackerExactly) {
  const Tracker t = new_tracker({"EHAM", "EBBR", "EBAW"}, 350);
  EXPECT_EQ(write_tracker(t), kNewTracker);
  auto back = parse_tracker(kNewTracker);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  // The extreme doubles must survive the trip through text exactly, not merely approximately.
  EXPECT_EQ(back->max_alt_ft, std::numeric_limits<double>::lowest());
  EXPECT_EQ(back->approach_min_agl, std::numeric_limits<double>::max());
}

TEST(TrackerJson, TargetAltitudeFromThePlannedLevel) {
  struct Case {
    std::optional<std::int64_t> level;
    std::optional<double> target;
  };
  // The level is in hundreds of feet, so 350 gives 35000.0 and 1 gives 100.0; a level of zero, a
  // negative level or no level gives no target.
  const Case cases[] = {{350, 35000.0}, {1, 100.0}, {0, std::nullopt}, {-20, std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // value_or(-999) labels a failure of the absent-level case in the output.
    EXPECT_EQ(new_tracker({"EHAM", "EBBR", std::nullopt}, c.level).target_alt_ft, c.target)
        << c.level.value_or(-999);
  }
}

// A tracker at the end of a whole flight (log, marks, landing, samples, set holds) reads back equal.
TEST(TrackerJson, FlownTrackerRoundTrips) {
  auto script = testing::load_flight_script(testing::fixture_path("flights/landing.flight"));
  ASSERT_TRUE(script) << script.error().message;
  const auto run = testing::run_tracker_script(*script);
  const Tracker& t = run.tracker;
  // These guards make sure the flight reached a landing and IN and logged enough, so the round
  // trip exercises those parts.
  ASSERT_TRUE(t.landing);
  ASSERT_TRUE(t.oooi.in);
  ASSERT_GT(t.log.size(), 10u);
  const std::string text = write_tracker(t);
  auto back = parse_tracker(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  // Writing what was read gives the same text, so reading loses nothing the writer puts out.
  EXPECT_EQ(write_tracker(*back), text);
}

// An unobserved landing is stored as such; a measured one is stored exactly as before.
TEST(TrackerJson, ALandingNotObservedRoundTrips) {
  Tracker t = new_tracker(PlanInfo{"EHAM", "EBBR", std::nullopt}, std::nullopt);
  // Only observed=false is meant to add a key; the text check below looks for it right after the
  // airport.
  t.landing = Landing{0, 0, 0, 1000, 0, std::string("EBBR"), false};
  const std::string text = write_tracker(t);
  EXPECT_NE(text.find(R"("airport":"EBBR","observed":false})"), std::string::npos) << text;
  auto back = parse_tracker(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  t.landing->observed = true;
  // A measured landing writes no observed key at all, keeping its text as it was before the key
  // existed.
  EXPECT_EQ(write_tracker(t).find("observed"), std::string::npos);
}

// A climb whose top may lie in a gap is stored as such; otherwise the flags are stored as before.
TEST(TrackerJson, AClimbTopUnseenRoundTrips) {
  Tracker t = new_tracker({"EHAM", "EBBR", "EBAW"}, 350);
  t.flags.top_unseen = true;
  const std::string text = write_tracker(t);
  // top_unseen is appended after the last of the older flags, and only when it is true.
  EXPECT_NE(text.find(R"("lifted_after_td":false,"top_unseen":true})"), std::string::npos) << text;
  auto back = parse_tracker(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  t.flags.top_unseen = false;
  // Clearing it again gives back exactly the fresh tracker's text.
  EXPECT_EQ(write_tracker(t), kNewTracker);
}

TEST(TrackerJson, HoldForms) {
  struct Case {
    const char* text;
    std::optional<HoldSince> since;
    const char* error;
  };
  // since is either absent, null, or an array of exactly two numbers whose second must be a
  // non-negative integer. Unknown keys beside it are ignored, while a duplicate since is refused.
  const Case cases[] = {
      {R"({"since":[12.5,1000]})", HoldSince{12.5, 1000}, nullptr},
      {R"({"since":null})", std::nullopt, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({"since":[3,7],"extra":1})", HoldSince{3, 7}, nullptr},
      {R"({"since":[12.5]})", std::nullopt, "invalid length 1"},
      {R"({"since":[1,2,3]})", std::nullopt, "invalid length 3"},
      {R"({"since":[1,-2]})", std::nullopt, "expected u64"},
      {R"({"since":"1"})", std::nullopt, "invalid type: string"},
      {R"({"since":[1,2],"since":null})", std::nullopt, "duplicate field `since`"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_strict(c.text);
    // A parse error becomes a Result<Hold>, so every case is checked through the same branches.
    auto hold = doc ? read_hold(*doc) : Result<Hold>(doc.error());
    if (c.error == nullptr) {
      ASSERT_TRUE(hold) << c.text << ": " << hold.error().message;
      EXPECT_EQ(hold->since, c.since) << c.text;
    } else if (hold) {
      ADD_FAILURE() << c.text << " read, expected " << c.error;
    } else {
      EXPECT_NE(hold.error().message.find(c.error), std::string::npos)
          << c.text << ": " << hold.error().message;
    }
  }
  Hold h;
  // A NaN clock is written as null inside the array and read back as NaN, so the hold stays
  // readable.
  h.since = HoldSince{std::nan(""), 5};
  EXPECT_EQ(json::write_compact(hold_to_json(h)), R"({"since":[null,5]})");
  auto back = read_hold(hold_to_json(h));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->since->clock));
}

TEST(TrackerJson, ReadingTakesOptionalKeysAndRefusesBrokenOnes) {
  // The fresh tracker's document serves as the base; each case edits its own copy through edited,
  // so cases never affect one another.
  const Json good = *json::parse_strict(kNewTracker);
  auto edited = [&](auto change) {
    Json doc = good;
    change(doc);
    return json::write_compact(doc);
  };
  // A Json object cannot hold a repeated key, so the duplicate is spliced into the written text
  // instead.
  auto repeat_data_key = [](std::string text) {
    const std::string once = R"("data":{"pos":1})";
    return text.replace(text.find(once), once.size(), R"("data":{"pos":1,"pos":0.5})");
  };
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {edited([](Json& d) {
         // Each of these top-level keys is optional, and the document reads with all of them
         // removed at once.
         for (const char* key : {"landing", "cruiseAltFt", "targetAltFt", "zfwKg", "actualArrIcao",
                                 "last", "lastAirborne", "liftoff", "airborneFuelMin",
                                 "pauseAnchor", "slewAt"}) {
           d.erase(key);
         }
       }),
       nullptr},
      {edited([](Json& d) { d["holds"]["extra"] = 1; d["unknown"] = true; }), nullptr},
      {edited([](Json& d) { d["plan"].erase("altIcao"); }), nullptr},
      {edited([](Json& d) { d["oooi"].erase("in"); }), nullptr},
      {edited([](Json& d) { d.erase("holds"); }), "missing field `holds`"},
      {edited([](Json& d) { d.erase("flags"); }), "missing field `flags`"},
      {edited([](Json& d) { d.erase("clock"); }), "missing field `clock`"},
      {edited([](Json& d) { d.erase("log"); }), "missing field `log`"},
      {edited([](Json& d) { d["holds"].erase("rto_resume"); }), "missing field `rto_resume`"},
      {edited([](Json& d) { d["flags"].erase("lifted_after_td"); }),
       "missing field `lifted_after_td`"},
      {edited([](Json& d) { d["plan"].erase("arrIcao"); }), "missing field `arrIcao`"},
      {edited([](Json& d) { d["phase"] = "Climb"; }), "unknown variant `Climb`"},
      {edited([](Json& d) { d["diverted"] = 0; }), "invalid type: integer `0`"},
      {edited([](Json& d) { d["clock"] = "0"; }), "invalid type: string"},
      {edited([](Json& d) { d["flags"]["paused"] = nullptr; }), "invalid type: null"},
      {edited([](Json& d) {
         // A mark must carry all its fields; here lon alone is left out.
         d["oooi"]["out"] = Json{{"atMs", 1}, {"fuelKg", 1.0}, {"weightKg", 1.0}, {"lat", 1.0}};
       }),
       "missing field `lon`"},
      {edited([](Json& d) {
         // A landing without bounces is refused.
         d["landing"] = Json{{"rateFpm", -100.0}, {"g", 1.2}, {"pitchDeg", 3.0}, {"atMs", 5}};
       }),
       "missing field `bounces`"},
      {edited([](Json& d) {
         // An event code outside the known set fails the whole document.
         d["log"] = Json::array({Json{{"at", "x"}, {"code", "FOO"}, {"phase", "CLIMB"},
                                      {"message", ""}}});
       }),
       "unknown variant `FOO`"},
      {std::string(kNewTracker).insert(1, R"("clock":1.0,)"), "duplicate field `clock`"},
      // A stored event whose data repeats a key keeps the flight readable: the later value wins.
      {repeat_data_key(edited([](Json& d) {
         d["log"] = Json::array({Json{{"at", "x"}, {"code", "FLAPS"}, {"phase", "CLIMB"},
                                      {"message", ""}, {"data", Json{{"pos", 1}}}}});
       })),
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_tracker(c.text);
    if (c.error == nullptr) {
      // Only success is checked here; the cases that must read do not compare field values.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else if (r) {
      ADD_FAILURE() << c.text << " read, expected " << c.error;
    } else {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << ": " << r.error().message;
    }
  }
}

// A value that was not a number when written is stored as null and read back as NaN, so the stored
// flight stays readable (and the tracker recovers on the next samples).
TEST(TrackerJson, NonFiniteNumbersReadBackAsNaN) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  t.vs_smooth = std::nan("");
  // Infinity, like NaN, is written as null and therefore reads back as NaN, not as infinity.
  t.distance_nm = std::numeric_limits<double>::infinity();
  t.landing = Landing{std::nan(""), 1.2, 3.0, 1000, 0, std::nullopt};
  // The NaN sits inside a nested mark, so a null inside a mark must read too.
  t.oooi.on = Mark{1000, std::nan(""), 1.0, 2.0, 3.0};
  t.cruise_alt_ft = std::nan("");
  const std::string text = write_tracker(t);
  EXPECT_NE(text.find(R"("vsSmooth":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("distanceNm":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("cruiseAltFt":null)"), std::string::npos);
  auto back = parse_tracker(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::isnan(back->vs_smooth));
  EXPECT_TRUE(std::isnan(back->distance_nm));
  EXPECT_TRUE(std::isnan(back->landing->rate_fpm));
  EXPECT_TRUE(std::isnan(back->oooi.on->fuel_kg));
  // An optional number written as null reads as absent rather than as NaN.
  EXPECT_FALSE(back->cruise_alt_ft);  // an optional number written as null reads as absent
}

}  // namespace
}  // namespace tre::flight
