#include "sim/sim_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tre::sim {
namespace {

SimState sample_state() {
  SimState s;
  s.t = 12.5;
  s.at_ms = 1'746'093'600'000;
  s.lat = 52.3086;
  s.lon = 4.7639;
  s.alt_ft = 350;
  s.press_alt_ft = 360.5;
  s.ind_alt_ft = 340;
  s.agl_ft = 0;
  s.heading_true = 187;
  s.gs_kt = 12.25;
  s.ias_kt = 11;
  s.vs_fpm = -0.5;
  s.on_ground = true;
  s.parking_brake = false;
  s.fuel_kg = 6000;
  s.weight_kg = 58000;
  s.engine_count = 2;
  s.engines_running = 2;
  s.beacon = true;
  s.landing_lights = false;
  s.strobe = false;
  s.gear_down = true;
  s.flaps = 0.25;
  s.pitch_deg = 1.5;
  s.g_force = 1;
  s.doors_open = std::nullopt;
  s.sim_rate = 1;
  s.transponder_on = true;
  return s;
}

std::string write(const SimState& s) { return json::write_compact(sim_state_json(s)); }

Result<std::optional<SimState>> read(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return read_sim_state(*doc);
}

// The text of a sample with one key taken out.
std::string without(const std::string& text, const std::string& key) {
  auto doc = json::parse_strict(text);
  doc->erase(key);
  return json::write_compact(*doc);
}

TEST(SimStateJson, WritesAllKeysInOrder) {
  EXPECT_EQ(write(sample_state()),
            R"({"t":12.5,"atMs":1746093600000,"lat":52.3086,"lon":4.7639,"altFt":350.0,)"
            R"("pressAltFt":360.5,"indAltFt":340.0,"aglFt":0.0,"headingTrue":187.0,"gsKt":12.25,)"
            R"("iasKt":11.0,"vsFpm":-0.5,"onGround":true,"parkingBrake":false,"fuelKg":6000.0,)"
            R"("weightKg":58000.0,"engineCount":2,"enginesRunning":2,"beacon":true,)"
            R"("landingLights":false,"strobe":false,"gearDown":true,"flaps":0.25,"pitchDeg":1.5,)"
            R"("gForce":1.0,"doorsOpen":null,"paused":false,"slew":false,"pushback":false,)"
            R"("overspeed":false,"stall":false,"crashed":false,"simRate":1.0,)"
            R"("transponderOn":true,"sharedSeat":null})");
}

TEST(SimStateJson, RoundTrips) {
  SimState s = sample_state();
  s.doors_open = true;
  s.shared_seat = SharedSeat{true, 2};
  s.paused = true;
  s.crashed = true;
  s.sim_rate = 0;
  const std::string text = write(s);
  EXPECT_NE(text.find(R"("doorsOpen":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("sharedSeat":{"guest":true,"role":2})"), std::string::npos);
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, s);
}

TEST(SimStateJson, NullIsNoSample) {
  EXPECT_EQ(json::write_compact(sim_state_json(std::optional<SimState>{})), "null");
  auto none = read("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SimStateJson, OlderSamplesReadWithDefaults) {
  SimState s = sample_state();
  s.doors_open = false;
  s.shared_seat = SharedSeat{false, 1};
  std::string text = write(s);
  for (const char* key : {"pressAltFt", "indAltFt", "transponderOn", "doorsOpen", "sharedSeat"}) {
    text = without(text, key);
  }
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().message << "\n" << text;
  EXPECT_EQ((*back)->press_alt_ft, 0);
  EXPECT_EQ((*back)->ind_alt_ft, 0);
  EXPECT_FALSE((*back)->transponder_on);
  EXPECT_FALSE((*back)->doors_open);
  EXPECT_FALSE((*back)->shared_seat);
}

TEST(SimStateJson, RefusesBrokenSamples) {
  const std::string good = write(sample_state());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {without(good, "gForce"), "missing field `gForce`"},
      {without(good, "atMs"), "missing field `atMs`"},
      {without(good, "onGround"), "missing field `onGround`"},
      {replace(R"("t":12.5)", R"("t":12.5,"t":1.0)"), "duplicate field `t`"},
      {replace(R"("atMs":1746093600000)", R"("atMs":1.5)"), "expected i64"},
      {replace(R"("lat":52.3086)", R"("lat":"52")"), "invalid type: string"},
      {replace(R"("onGround":true)", R"("onGround":1)"), "invalid type: integer `1`"},
      {replace(R"("engineCount":2)", R"("engineCount":256)"), "expected u8"},
      {replace(R"("engineCount":2)", R"("engineCount":-1)"), "expected u8"},
      {replace(R"("engineCount":2)", R"("engineCount":2.0)"), "expected u8"},
      {replace(R"("sharedSeat":null)", R"("sharedSeat":{"guest":true})"), "missing field `role`"},
      {replace(R"("sharedSeat":null)", R"("sharedSeat":{"role":1})"), "missing field `guest`"},
      {replace(R"("doorsOpen":null)", R"("doorsOpen":"open")"), "invalid type: string"},
      {"[]", "invalid length 0"},
      {"5", "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (r) {
      ADD_FAILURE() << c.text << " read, expected: " << c.error;
    } else {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << "\n" << r.error().message;
    }
  }
}

// A sample with a value that is not a number is written as null and read back as NaN, so one odd
// sample cannot make the stored flight unreadable.
TEST(SimStateJson, NonFiniteNumbersSurviveAsNaN) {
  SimState s = sample_state();
  s.vs_fpm = std::nan("");
  s.g_force = std::numeric_limits<double>::infinity();
  s.t = -std::numeric_limits<double>::infinity();
  const std::string text = write(s);
  EXPECT_NE(text.find(R"("vsFpm":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("gForce":null)"), std::string::npos) << text;
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::isnan((*back)->vs_fpm));
  EXPECT_TRUE(std::isnan((*back)->g_force));
  EXPECT_TRUE(std::isnan((*back)->t));
  EXPECT_EQ((*back)->fuel_kg, 6000);
}

TEST(SimKinds, TextForms) {
  EXPECT_EQ(sim_kind_json(SimKind::Msfs), "MSFS");
  EXPECT_EQ(sim_kind_json(SimKind::Xplane), "XPLANE");
  EXPECT_EQ(sim_kind_key(SimKind::Msfs), "Msfs");
  EXPECT_EQ(sim_kind_key(SimKind::Xplane), "Xplane");
  EXPECT_EQ(sim_kind_display(SimKind::Msfs), "Microsoft Flight Simulator");
  EXPECT_EQ(sim_kind_display(SimKind::Xplane), "X-Plane");
  EXPECT_EQ(sim_kind_from_json("XPLANE"), SimKind::Xplane);
  EXPECT_EQ(sim_kind_from_json("Xplane"), std::nullopt);
  auto kind = read_sim_kind(json::Json("MSFS"));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, SimKind::Msfs);
  EXPECT_FALSE(read_sim_kind(json::Json("msfs")));
}

TEST(LinkStatuses, JsonForm) {
  const LinkStatus cases[] = {
      {SimKind::Msfs, LinkState::Waiting, "Waiting for Microsoft Flight Simulator."},
      {SimKind::Xplane, LinkState::Connected, "Connected."},
      {SimKind::Xplane, LinkState::Blocked, "Blocked."},
      {SimKind::Msfs, LinkState::Unavailable, "Unavailable."},
  };
  const char* states[] = {"waiting", "connected", "blocked", "unavailable"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(json::write_compact(link_status_json(cases[i])),
              std::string(R"({"sim":")") + std::string(sim_kind_json(cases[i].sim)) +
                  R"(","state":")" + states[i] + R"(","message":")" + cases[i].message + "\"}");
    EXPECT_EQ(link_state_from_json(states[i]), cases[i].state);
  }
}

TEST(SimMessages, CarryTheirSimulator) {
  const SimMessage status = status_message(LinkState::Connected, "Connected.");
  EXPECT_EQ(message_sim(status), SimKind::Msfs);
  EXPECT_EQ(std::get<StatusMessage>(status).text, "Connected.");
  EXPECT_EQ(message_sim(SimMessage(SampleMessage{SimKind::Xplane, {}})), SimKind::Xplane);
  EXPECT_EQ(message_sim(SimMessage(AircraftMessage{SimKind::Xplane, {"B738", "PH-ABC", "737"}})),
            SimKind::Xplane);
}

TEST(DataBlocks, ReadLittleEndianDoubles) {
  unsigned char block[16] = {};
  const double a = 1.5, b = -1234.25;
  std::uint64_t bits;
  std::memcpy(&bits, &a, 8);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(bits >> (8 * i));
  std::memcpy(&bits, &b, 8);
  for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  const auto bytes = std::as_bytes(std::span(block));
  EXPECT_EQ(read_f64_at(bytes, 0), 1.5);
  EXPECT_EQ(read_f64_at(bytes, 1), -1234.25);
  EXPECT_TRUE(std::isnan(read_f64_at(bytes, 2)));
}

}  // namespace
}  // namespace tre::sim
