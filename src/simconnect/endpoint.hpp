#pragma once

#include <cstdint>

// Where our SimConnect client looks for the simulator when no SimConnect.cfg says otherwise, and the
// server entry the module installer adds to the simulator's SimConnect.xml: one value for both, so
// the two ends always agree.
namespace tre::simconnect {

inline constexpr const char* kDefaultAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 51111;

}  // namespace tre::simconnect
