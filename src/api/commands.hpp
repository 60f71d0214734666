#pragma once
// The airline client's commands for the page, ready for the command bridge: each takes what it
// needs of the application state and gives the JSON answer or the one sentence the page shows.
// sign_in and sign_out answer at once; the web-API commands are tasks that await the service
// without holding a thread (`api` and `rt` must outlive them).
//
// Heavy header (pulls in the runtime); include it only where the commands are registered.
//
// What the airline client needs of other parts reaches it through plain callables, filled in by the
// shell: whether a flight is active, starting the required-update check, opening the browser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tre::api {

// True while a flight is active (the flight service's check).
using FlightActiveFn = std::function<bool()>;
// Starts the one-off required-version check in the background; must not wait for it.
using StartUpdateCheckFn = std::function<void()>;
// Opens a URL in the default browser; false when that failed.
using OpenUrlFn = std::function<bool(const std::string& url)>;

inline constexpr std::string_view kCouldNotOpenBrowser = "Could not open your browser.";
inline constexpr std::string_view kFinishFlightBeforeSignOut =
    "Finish or cancel your flight before signing out.";
inline constexpr std::string_view kFinishFlightBeforeDeadhead =
    "Finish or cancel your flight before deadheading.";
// The deadhead dialog's own sentence for a code it cannot send.
inline constexpr std::string_view kEnterIcaoCode = "Enter a four-letter ICAO code.";
inline constexpr std::string_view kLiveMapUnreachable = "Trelon Vorurura is not reachable right now.";
inline constexpr std::string_view kLiveMapUnavailable = "The live map is not available right now.";

// sign_in: records a pending sign-in and opens its authorize URL; answers null. When the browser
// cannot be opened the pending sign-in stays recorded.
Result<json::Json> sign_in(AuthClient& auth, const OpenUrlFn& open_url);

// sign_out: refused during a flight (tokens kept, nothing emitted); else clears the sign-in and
// emits "auth-changed" {signedIn false, error null}; answers null.
Result<json::Json> sign_out(AuthClient& auth, const FlightActiveFn& flight_active);

// get_pilot: the Pilot record. On failure a 426 starts the required-update check, and when no
// refresh token is stored any more "auth-changed" tells the page that the session ended.
rt::Task<Result<json::Json>> get_pilot(const ApiClient& api, rt::Runtime& rt,
                                       StartUpdateCheckFn start_update_check);

// get_bids: the list of BidItem.
rt::Task<Result<json::Json>> get_bids(const ApiClient& api, rt::Runtime& rt);

// get_fleet: the list of AircraftRef, only of that type when `icao_type` is present and not empty
// (sent exactly as given).
rt::Task<Result<json::Json>> get_fleet(const ApiClient& api, rt::Runtime& rt,
                                       std::optional<std::string> icao_type);

// get_latest_ofp: the OfpSummary, or null when the service has none (a 404, whatever its text).
rt::Task<Result<json::Json>> get_latest_ofp(const ApiClient& api, rt::Runtime& rt);

// get_live_map: with `all`, the signed-in live map, falling back quietly to the public one on any
// failure; without, the public one only (no token sent).
rt::Task<Result<json::Json>> get_live_map(const ApiClient& api, rt::Runtime& rt, bool all);

// deadhead: refused during a flight without sending anything; a code with a character outside
// ASCII is refused with kEnterIcaoCode (codes are upper-cased in ASCII only, and no ICAO code has
// one); else the DeadheadResult.
rt::Task<Result<json::Json>> deadhead(const ApiClient& api, rt::Runtime& rt, FlightActiveFn flight_active,
                                      std::string to_icao, std::optional<std::string> icao_type);

// get_finance: the service's finance summary, unchanged.
rt::Task<Result<json::Json>> get_finance(const ApiClient& api, rt::Runtime& rt);

// The deep-link test: true only for trelon-acars://auth/callback (scheme in any case, host and
// path exactly as written), whatever its query. An accepted link goes whole to
// AuthClient::complete_sign_in, on a task of its own.
bool is_auth_callback(std::string_view url);

}  // namespace tre::api
