#include "flight/tracker/events_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "flight/tracker/track.hpp"

namespace tre::flight {
namespace {

using json::Json;

std::string write_event(const FlightEvent& e) { return json::write_compact(event_to_json(e)); }

Result<FlightEvent> read_event(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read_flight_event(*doc);
}

TEST(FlightPhase, NamesAndLabels) {
  struct Case {
    FlightPhase phase;
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {FlightPhase::Preflight, "PREFLIGHT", "Preflight"},
      {FlightPhase::TaxiOut, "TAXI_OUT", "Taxi out"},
      {FlightPhase::RejectedTakeoff, "REJECTED_TAKEOFF", "Rejected takeoff"},
      {FlightPhase::Climb, "CLIMB", "Climb"},
      {FlightPhase::GoAround, "GO_AROUND", "Go-around"},
      {FlightPhase::OnBlock, "ON_BLOCK", "On block"},
      {FlightPhase::Diverted, "DIVERTED", "Diverted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phase_name(c.phase), c.name);
    EXPECT_EQ(phase_label(c.phase), c.label);
    EXPECT_EQ(phase_from_name(c.name), c.phase);
  }
  // Other code compares phases by number.
  EXPECT_EQ(static_cast<int>(FlightPhase::Climb), 6);
  EXPECT_EQ(static_cast<int>(FlightPhase::GoAround), 10);
  EXPECT_EQ(static_cast<int>(FlightPhase::Diverted), 15);
}

TEST(EventCode, EveryNameReadsBack) {
  for (std::size_t i = 0; i < kEventCodeCount; ++i) {
    const auto code = static_cast<EventCode>(i);
    EXPECT_EQ(event_code_from_name(event_code_name(code)), code) << i;
  }
  EXPECT_EQ(event_code_name(EventCode::Out), "OUT");
  EXPECT_EQ(event_code_name(EventCode::RunwayEntered), "RUNWAY_ENTERED");
  EXPECT_EQ(event_code_name(EventCode::LightsLandingBelow10k), "LIGHTS_LANDING_BELOW_10K");
  EXPECT_EQ(event_code_name(EventCode::Crash), "CRASH");
  EXPECT_EQ(static_cast<int>(EventCode::Crash), 48);
}

TEST(FlightEventJson, WritesKeysInOrderAndDataOnlyWhenGiven) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  std::vector<FlightEvent> events;
  log_flight_event(t, events, EventCode::BeaconOn, 1'700'000'000'123, "Beacon on");
  log_flight_event(t, events, EventCode::Flaps, 1'700'000'000'124, "Flap handle 50%",
                   {{"b", 1.0}, {"a", true}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(t.log, events);
  EXPECT_EQ(write_event(events[0]),
            R"({"at":"2023-11-14T22:13:20.123Z","code":"BEACON_ON","phase":"PREFLIGHT",)"
            R"("message":"Beacon on"})");
  EXPECT_EQ(write_event(events[1]),
            R"({"at":"2023-11-14T22:13:20.124Z","code":"FLAPS","phase":"PREFLIGHT",)"
            R"("message":"Flap handle 50%","data":{"a":true,"b":1.0}})");
}

TEST(FlightEventJson, RoundTrips) {
  FlightEvent e{"2025-05-01T10:00:00.000Z", EventCode::Diversion, FlightPhase::Landing,
                "Diverted to EBBR \u00e9\"\\",
                EventData{{"actual", std::string("EBBR")},
                          {"fuelKg", 1250.0},
                          {"known", false},
                          {"rate", 0.25},
                          {"none", DataNull{}}}};
  auto back = read_event(write_event(e));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
  EXPECT_EQ(write_event(e),
            R"({"at":"2025-05-01T10:00:00.000Z","code":"DIVERSION","phase":"LANDING",)"
            R"("message":"Diverted to EBBR é\"\\","data":{"actual":"EBBR","fuelKg":1250.0,)"
            R"("known":false,"none":null,"rate":0.25}})");
}

TEST(FlightEventJson, NonFiniteNumbersBecomeNull) {
  FlightEvent e{"2025-05-01T10:00:00.000Z", EventCode::SimRate, FlightPhase::Cruise, "x",
                EventData{{"inf", std::numeric_limits<double>::infinity()},
                          {"nan", std::nan("")}}};
  const std::string text = write_event(e);
  EXPECT_NE(text.find(R"("data":{"inf":null,"nan":null})"), std::string::npos) << text;
  auto back = read_event(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->data->at("nan"), DataValue(DataNull{}));
}

TEST(FlightEventJson, ReadingAcceptsAndRefuses) {
  const std::string head = R"("at":"2025-05-01T10:00:00.000Z","code":"OUT","phase":"TAXI_OUT")";
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"{" + head + R"(,"message":"m"})", nullptr},
      {"{" + head + R"(,"message":"m","data":null})", nullptr},
      {"{" + head + R"(,"message":"m","extra":[1,2]})", nullptr},
      {"{" + head + R"(,"message":"m","data":{"n":5,"f":1.5,"s":"x","b":true,"z":null}})", nullptr},
      {R"({"at":"x","code":"RUNWAY_ENTERED","phase":"CLIMB","message":""})", nullptr},
      {"{" + head + "}", "missing field `message`"},
      {R"({"code":"OUT","phase":"TAXI_OUT","message":"m"})", "missing field `at`"},
      {R"({"at":"x","code":"out","phase":"TAXI_OUT","message":"m"})",
       "unknown variant `out`, expected one of `OUT`, `OFF`"},
      {R"({"at":"x","code":"OUT","phase":"Climb","message":"m"})",
       "unknown variant `Climb`, expected one of `PREFLIGHT`"},
      {R"({"at":"x","code":"OUT","phase":"climb","message":"m"})", "unknown variant `climb`"},
      {R"({"at":"x","code":6,"phase":"CLIMB","message":"m"})",
       "invalid type: integer `6`, expected enum EventCode"},
      {R"({"at":"x","code":"OUT","phase":{"CLIMB":null},"message":"m"})",
       "invalid type: map, expected enum FlightPhase"},
      {R"({"at":5,"code":"OUT","phase":"CLIMB","message":"m"})", "invalid type: integer `5`"},
      {"{" + head + R"(,"message":"m","data":{"a":[1]}})", "invalid type: sequence"},
      {"{" + head + R"(,"message":"m","data":{"a":{"b":1}}})", "invalid type: map"},
      {"{" + head + R"(,"message":"m","data":[1]})", "invalid type: sequence, expected a map"},
      {"{" + head + R"(,"message":"m","message":"n"})", "duplicate field `message`"},
      {"{" + head + R"(,"message":"m","extra":1,"extra":{"k":1,"k":2}})", nullptr},
      {R"("OUT")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto r = read_event(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else if (r) {
      ADD_FAILURE() << c.text << " read, expected: " << c.error;
    } else {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << ": " << r.error().message;
    }
  }
}

TEST(FlightEventJson, ARepeatedDataKeyTakesItsLaterValue) {
  auto r = read_event(R"({"at":"x","code":"FLAPS","phase":"CLIMB","message":"m",)"
                R"("data":{"b":1,"a":"first","b":true,"a":null}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->data);
  EXPECT_EQ(r->data->size(), 2u);
  EXPECT_EQ(r->data->at("a"), DataValue(DataNull{}));
  EXPECT_EQ(r->data->at("b"), DataValue(true));
  // Written back once per key, in key order.
  EXPECT_NE(json::write_compact(event_to_json(*r)).find(R"("data":{"a":null,"b":true})"),
            std::string::npos);
}

TEST(FlightEvent, MessagesKeepTheirFirst240Characters) {
  Tracker t = new_tracker({"EHAM", "EBBR", std::nullopt}, std::nullopt);
  std::vector<FlightEvent> events;
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\u00e9";  // two bytes each
  log_flight_event(t, events, EventCode::Slew, 0, long_text);
  log_flight_event(t, events, EventCode::Slew, 0, std::string(240, 'x'));
  log_flight_event(t, events, EventCode::Slew, 0, std::string(241, 'x'));
  EXPECT_EQ(events[0].message, long_text.substr(0, 480));
  EXPECT_EQ(events[1].message.size(), 240u);
  EXPECT_EQ(events[2].message.size(), 240u);
  EXPECT_EQ(cut_to_chars("a\U0001F600b", 2), "a\U0001F600");
}

}  // namespace
}  // namespace tre::flight
