#pragma once
// What the Microsoft Flight Simulator link asks SimConnect for and how it turns the answer into a
// SimState: the sample block's variables and layout, the conversions, the aircraft texts, and the
// add-on parking-brake variables the in-sim module is asked for. Pure functions, no SimConnect.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_state.hpp"

namespace tre::sim::msfs {

struct SampleVar {
  const char* name;
  const char* unit;
};

// The 37 numeric entries of the sample block, in block order (entry i is the double at byte 8 x i).
inline constexpr std::array<SampleVar, 37> kSampleVars = {{
    {"PLANE LATITUDE", "degrees"},             // 0
    {"PLANE LONGITUDE", "degrees"},            // 1
    {"PLANE ALTITUDE", "feet"},                // 2
    {"PLANE ALT ABOVE GROUND", "feet"},        // 3
    {"PLANE HEADING DEGREES TRUE", "degrees"}, // 4
    {"GROUND VELOCITY", "knots"},              // 5
    {"AIRSPEED INDICATED", "knots"},           // 6
    {"VERTICAL SPEED", "feet per minute"},     // 7
    {"SIM ON GROUND", "bool"},                 // 8
    {"BRAKE PARKING POSITION", "bool"},        // 9
    {"FUEL TOTAL QUANTITY WEIGHT", "pounds"},  // 10
    {"TOTAL WEIGHT", "pounds"},                // 11
    {"NUMBER OF ENGINES", "number"},           // 12
    {"GENERAL ENG COMBUSTION:1", "bool"},      // 13
    {"GENERAL ENG COMBUSTION:2", "bool"},      // 14
    {"GENERAL ENG COMBUSTION:3", "bool"},      // 15
    {"GENERAL ENG COMBUSTION:4", "bool"},      // 16
    {"LIGHT BEACON", "bool"},                  // 17
    {"LIGHT LANDING", "bool"},                 // 18
    {"LIGHT STROBE", "bool"},                  // 19
    {"GEAR HANDLE POSITION", "bool"},          // 20
    {"FLAPS HANDLE PERCENT", "percent over 100"},  // 21
    {"FLAPS HANDLE INDEX", "number"},          // 22 (asked for, not used)
    {"PLANE PITCH DEGREES", "degrees"},        // 23
    {"G FORCE", "gforce"},                     // 24
    {"EXIT OPEN:0", "percent over 100"},       // 25
    {"EXIT OPEN:1", "percent over 100"},       // 26
    {"EXIT OPEN:2", "percent over 100"},       // 27
    {"EXIT OPEN:3", "percent over 100"},       // 28
    {"SIMULATION RATE", "number"},             // 29
    {"PUSHBACK STATE", "enum"},                // 30
    {"OVERSPEED WARNING", "bool"},             // 31
    {"STALL WARNING", "bool"},                 // 32
    {"IS SLEW ACTIVE", "bool"},                // 33
    {"TRANSPONDER STATE:1", "enum"},           // 34
    {"PRESSURE ALTITUDE", "feet"},             // 35
    {"INDICATED ALTITUDE", "feet"},            // 36
}};

// The three text entries after the numbers: name, byte offset in the block, field size.
struct TextVar {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
inline constexpr std::array<TextVar, 3> kTextVars = {{
    {"ATC MODEL", 296, 64},
    {"ATC ID", 360, 64},
    {"TITLE", 424, 256},
}};

inline constexpr std::size_t kSampleBlockBytes = 680;
// The object-data header before the block: a shorter message is not a sample.
inline constexpr std::size_t kSampleMessageBytes = 40 + kSampleBlockBytes;

// What the simulation's system events said on this connection.
struct SimFlags {
  bool pause_event = false;  // "Pause" with data other than 0
  bool running = true;       // "SimStart" since the last "SimStop"
  bool crashed = false;      // "Crashed" since the last "SimStart"
};

// The block's numbers as a sample (parkingBrake from BRAKE PARKING POSITION alone). `block` holds
// at least kSampleBlockBytes bytes.
SimState convert_sample(std::span<const std::byte> block, const SimFlags& flags, double t, std::int64_t at_ms);

// The aircraft texts of a block: each up to its first zero byte (or its whole field), invalid
// UTF-8 replaced, white space trimmed.
AircraftIdentity read_identity(std::span<const std::byte> block);

// The heading folded into 0 up to but excluding 360.
double normalize_heading(double degrees);

// The in-sim module's parking-brake variable for an aircraft title, or none (first match wins,
// letters compared without case): FSLabs, Fenix, iFly, the iniBuilds A300.
std::optional<std::string> brake_variable(std::string_view title);

// The request area's 4096 bytes asking for `names`: joined by "\n", cut at 4095 bytes, zero after.
std::vector<std::byte> request_area(std::span<const std::string> names);

// Size of the module's answer area: 64 doubles.
inline constexpr std::size_t kValuesAreaBytes = 512;

// Whether an answer area holds an answer: element 0 not below 1. The area SimConnect creates is
// zero-filled, and the module writes 1 there, so the marker only has to tell those apart; a NaN is
// not below 1 and counts.
bool module_answer_counts(std::span<const std::byte> values);
// The requested parking brake in an answer: element 2 at 0.5 or above.
bool module_answer_brake(std::span<const std::byte> values);
inline constexpr std::size_t kRequestAreaBytes = 4096;

}  // namespace tre::sim::msfs
