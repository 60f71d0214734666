#pragma once
// The events the page follows, and sending one with a JSON payload.

#include <string_view>

#include "app/app_handle.hpp"
#include "core/json.hpp"

namespace tre::app::events {

inline constexpr std::string_view kSim = "sim";                       // SimView
inline constexpr std::string_view kFlight = "flight";                 // FlightView or null
inline constexpr std::string_view kCrew = "crew";                     // CrewPresenceAck or null
inline constexpr std::string_view kCrewSession = "crew-session";      // CrewSessionStatus or null
inline constexpr std::string_view kAuthChanged = "auth-changed";      // {signedIn, error}
inline constexpr std::string_view kUpdateRequired = "update-required";  // UpdateRequired or null
inline constexpr std::string_view kUpdateStatus = "update-status";    // UpdateStatus
inline constexpr std::string_view kConfirmQuit = "confirm-quit";      // null

// Sends `payload` (null for "none") in compact form under `name`. Callable from any thread; never
// blocks. A payload that cannot be written is dropped: the page can always ask again.
void emit(AppHandle& shell, std::string_view name, const json::Json& payload);

}  // namespace tre::app::events
