/*
 * Tests how a raw sample block becomes a SimState, and the helpers around it: reading the aircraft
 * texts, choosing a brake variable by title, and building the request area of names. The Block
 * helper builds a zeroed block of kSampleBlockBytes. It writes doubles by variable name into
 * 8-byte slots in kSampleVars order and writes texts at their kTextVars offsets. It then calls
 * convert_sample with fixed time arguments. Each conversion case starts from a fresh zeroed block,
 * so only the variables it names differ from zero.
 */
#include "sim/msfs/msfs_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tre::sim::msfs {
namespace {

// A quiet NaN stands for a reading that is not a number; the cases check that it falls back (rate
// to 1, engine count to 0) instead of flowing into the state.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A sample block with the given entries (by variable name) set, everything else 0.
struct Block {
  // Zero bytes read back as a double of 0.0, so every variable a case leaves unset is 0 and every
  // text field is empty.
  std::vector<std::byte> bytes = std::vector<std::byte>(kSampleBlockBytes, std::byte{0});

  // Searches kSampleVars linearly and writes at byte 8 * i, so the third variable lands in bytes
  // 16 to 23; an unknown name records a non-fatal failure and leaves the block unchanged, so the
  // remaining checks still run.
  Block& set(std::string_view name, double value) {
    for (std::size_t i = 0; i < kSampleVars.size(); ++i) {
      if (name == kSampleVars[i].name) {
        std::memcpy(bytes.data() + 8 * i, &value, 8);
        return *this;
      }
    }
    ADD_FAILURE() << "no entry " << name;
    return *this;
  }
  // Clears the whole field before copying so a shorter value leaves no stale bytes behind; copies
  // at most field.size bytes, so a value that long or longer fills the field with no zero after
  // it.
  Block& text(std::size_t which, std::string_view value) {
    const auto& field = kTextVars[which];
    std::memset(bytes.data() + field.offset, 0, field.size);
    std::memcpy(bytes.data() + field.offset, value.data(), std::min(value.size(), field.size));
    return *this;
  }
  // The time arguments are fixed so the "values as delivered" case can check that t and at_ms pass
  // through unchanged.
  SimState convert(SimFlags flags = {}) const { return convert_sample(bytes, flags, 12.5, 1'700'000'000'000); }
};

// The doubles fill the front of the block, the first text field starts right after them, and the
// third text field ends the block, so the texts form its tail.
TEST(MsfsSample, BlockLayoutMatchesTheDefinition) {
  EXPECT_EQ(kSampleVars.size() * 8, kTextVars[0].offset);
  EXPECT_EQ(kTextVars[2].offset + kTextVars[2].size, kSampleBlockBytes);
  EXPECT_EQ(kSampleMessageBytes, 720u);
}

// Heading folding in numbers: -10 + 360 = 350, 725 - 720 = 5, and 360 gives 0; -1e-14 must also
// give exactly 0, where adding 360 to it would round to 360.
TEST(MsfsSample, Conversions) {
  struct Case {
    const char* what;
    std::map<std::string, double> vars;
    std::function<void(const SimState&)> check;
  };
  const Case cases[] = {
      {"heading -10 folds to 350", {{"PLANE HEADING DEGREES TRUE", -10}},
       [](const SimState& s) { EXPECT_DOUBLE_EQ(s.heading_true, 350); }},
      {"heading 725 folds to 5", {{"PLANE HEADING DEGREES TRUE", 725}},
       [](const SimState& s) { EXPECT_DOUBLE_EQ(s.heading_true, 5); }},
      {"heading 360 is 0", {{"PLANE HEADING DEGREES TRUE", 360}},
       [](const SimState& s) { EXPECT_EQ(s.heading_true, 0); }},
      {"a hair below 0 is 0, not 360", {{"PLANE HEADING DEGREES TRUE", -1e-14}},
       [](const SimState& s) { EXPECT_EQ(s.heading_true, 0); }},
      {"rate 0 means real time", {{"SIMULATION RATE", 0}}, [](const SimState& s) { EXPECT_EQ(s.sim_rate, 1); }},
      {"rate 0.25 stays", {{"SIMULATION RATE", 0.25}}, [](const SimState& s) { EXPECT_EQ(s.sim_rate, 0.25); }},
      {"rate NaN means real time", {{"SIMULATION RATE", kNaN}}, [](const SimState& s) { EXPECT_EQ(s.sim_rate, 1); }},
      {"six engines count as four, only :1 to :4 counted",
       {{"NUMBER OF ENGINES", 6},
        {"GENERAL ENG COMBUSTION:1", 1},
        {"GENERAL ENG COMBUSTION:2", 1},
        {"GENERAL ENG COMBUSTION:3", 1},
        {"GENERAL ENG COMBUSTION:4", 1}},
       [](const SimState& s) {
         // Six engines are capped at four, and only slots :1 to :4 are counted, so four running is
         // the most possible.
         EXPECT_EQ(s.engine_count, 4);
         EXPECT_EQ(s.engines_running, 4);
       }},
      {"combustion past the engine count is not counted",
       {{"NUMBER OF ENGINES", 2.7}, {"GENERAL ENG COMBUSTION:2", 0.5}, {"GENERAL ENG COMBUSTION:3", 1}},
       [](const SimState& s) {
         // 2.7 engines truncates to 2, so slot :3 lies past the count; slot :2 at 0.5 counts as
         // running under the 0.5 cut-off, giving 1.
         EXPECT_EQ(s.engine_count, 2);
         EXPECT_EQ(s.engines_running, 1);
       }},
      {"no engine count", {{"NUMBER OF ENGINES", kNaN}, {"GENERAL ENG COMBUSTION:1", 1}},
       [](const SimState& s) {
         // With no usable engine count, no combustion slot is counted, even though :1 is set.
         EXPECT_EQ(s.engine_count, 0);
         EXPECT_EQ(s.engines_running, 0);
       }},
      {"pushback state 3 is none", {{"PUSHBACK STATE", 3}}, [](const SimState& s) { EXPECT_FALSE(s.pushback); }},
      {"pushback state 2 is a pushback", {{"PUSHBACK STATE", 2}}, [](const SimState& s) { EXPECT_TRUE(s.pushback); }},
      {"pushback state 0 is a pushback", {{"PUSHBACK STATE", 0}}, [](const SimState& s) { EXPECT_TRUE(s.pushback); }},
      {"transponder 3 and up is on", {{"TRANSPONDER STATE:1", 3}},
       [](const SimState& s) { EXPECT_TRUE(s.transponder_on); }},
      {"transponder standby is off", {{"TRANSPONDER STATE:1", 2}},
       [](const SimState& s) { EXPECT_FALSE(s.transponder_on); }},
      {"flaps clamped high", {{"FLAPS HANDLE PERCENT", 1.5}}, [](const SimState& s) { EXPECT_EQ(s.flaps, 1); }},
      {"flaps clamped low", {{"FLAPS HANDLE PERCENT", -0.2}}, [](const SimState& s) { EXPECT_EQ(s.flaps, 0); }},
      {"pitch nose-up positive", {{"PLANE PITCH DEGREES", 5}}, [](const SimState& s) { EXPECT_EQ(s.pitch_deg, -5); }},
      {"pounds to kilograms", {{"FUEL TOTAL QUANTITY WEIGHT", 1000}, {"TOTAL WEIGHT", 2}},
       [](const SimState& s) {
         // 1000 lb × 0.45359237 = 453.59237 kg, and 2 lb × 0.45359237 = 0.90718474 kg.
         EXPECT_DOUBLE_EQ(s.fuel_kg, 453.59237);
         EXPECT_DOUBLE_EQ(s.weight_kg, 0.90718474);
       }},
      {"doors closed at 0.1", {{"EXIT OPEN:0", 0.1}}, [](const SimState& s) { EXPECT_EQ(s.doors_open, false); }},
      {"a door open above 0.1", {{"EXIT OPEN:3", 0.11}}, [](const SimState& s) { EXPECT_EQ(s.doors_open, true); }},
      {"bool at 0.5 is set", {{"SIM ON GROUND", 0.5}, {"LIGHT BEACON", 0.49}},
       [](const SimState& s) {
         // Booleans read as set from 0.5 upward: 0.5 is true and 0.49 is false.
         EXPECT_TRUE(s.on_ground);
         EXPECT_FALSE(s.beacon);
       }},
      {"values as delivered",
       {{"PLANE LATITUDE", -37.5},
        {"PLANE ALTITUDE", 3500},
        {"PRESSURE ALTITUDE", 3400},
        {"INDICATED ALTITUDE", 3450},
        {"VERTICAL SPEED", -700},
        {"G FORCE", 1.3}},
       [](const SimState& s) {
         EXPECT_EQ(s.lat, -37.5);
         EXPECT_EQ(s.alt_ft, 3500);
         EXPECT_EQ(s.press_alt_ft, 3400);
         EXPECT_EQ(s.ind_alt_ft, 3450);
         EXPECT_EQ(s.vs_fpm, -700);
         EXPECT_EQ(s.g_force, 1.3);
         // t and at_ms come from convert's arguments, not from the block, and shared_seat is never
         // filled from the block.
         EXPECT_EQ(s.t, 12.5);
         EXPECT_EQ(s.at_ms, 1'700'000'000'000);
         EXPECT_EQ(s.shared_seat, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case's description.
    SCOPED_TRACE(c.what);
    Block b;
    for (const auto& [name, value] : c.vars) b.set(name, value);
    c.check(b.convert());
  }
}

// By these cases, the first flag pauses, a false second flag also reads as paused, and a true
// third flag sets crashed.
TEST(MsfsSample, PausedAndCrashedComeFromTheEvents) {
  Block b;
  EXPECT_FALSE(b.convert({false, true, false}).paused);
  EXPECT_TRUE(b.convert({true, true, false}).paused);
  EXPECT_TRUE(b.convert({false, false, false}).paused);  // stopped
  EXPECT_TRUE(b.convert({false, true, true}).crashed);
}

TEST(MsfsSample, AircraftTexts) {
  Block b;
  // The ICAO code is padded with spaces, the tail holds a byte that is not valid text, and the
  // title fills its whole field, so trimming, byte replacement and an unterminated field are each
  // checked.
  b.text(0, "  A20N ").text(1, "ZK-\xff" "TRL").text(2, std::string(256, 'x'));
  auto id = read_identity(b.bytes);
  EXPECT_EQ(id.icao, "A20N");
  EXPECT_EQ(id.tail, "ZK-\xEF\xBF\xBDTRL");
  EXPECT_EQ(id.title, std::string(256, 'x'));  // no terminating zero: the whole field
}

TEST(MsfsSample, BrakeVariableByTitle) {
  // Matching ignores case, as "fenix a319" shows; a title naming two makers maps to the one it
  // names first; the maker alone or the model alone is not enough.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Airbus A320 Neo Asobo", std::nullopt},
      {"FENIX A320 CFM", "S_MIP_PARKING_BRAKE"},
      {"fenix a319", "S_MIP_PARKING_BRAKE"},
      {"FSLabs A321 (Fenix livery)", "FSLA320_ParkBrake"},
      {"Flight Sim Labs A320", "FSLA320_ParkBrake"},
      {"iFly 737 MAX8", "VC_Parking_Brake_SW_VAL"},
      {"iniBuilds A300-600R", "INI_PARKING_BRAKE_STATUS"},
      {"Generic A300", std::nullopt},
      {"iniBuilds A310", std::nullopt},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(brake_variable(title), expected) << title;
}

// The area is always 4096 zero bytes, with the names joined by newlines; a 5000-character name is
// cut to 4095 so the last byte stays zero and the area still reads as a zero-terminated string.
TEST(MsfsSample, RequestArea) {
  auto empty = request_area({});
  ASSERT_EQ(empty.size(), 4096u);
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](std::byte b) { return b == std::byte{0}; }));

  const std::vector<std::string> names = {"A", "BC"};
  auto two = request_area(names);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two.data())), "A\nBC");

  const std::vector<std::string> long_name = {std::string(5000, 'L')};
  auto cut = request_area(long_name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data())).size(), 4095u);
  EXPECT_EQ(cut[4095], std::byte{0});
}

}  // namespace
}  // namespace tre::sim::msfs
