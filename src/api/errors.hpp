#pragma once
// The failures of the airline client and the one sentence the pilot sees for each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tre::api {

// Fixed sentences. The page shows them unchanged.
namespace sentence {
inline constexpr std::string_view kSessionEnded = "Your session has ended. Sign in again.";
inline constexpr std::string_view kForbidden = "You do not have access to this.";
inline constexpr std::string_view kNotFound = "Not found.";
inline constexpr std::string_view kNotAccepted = "The request was not accepted.";
inline constexpr std::string_view kServerTrouble =
    "Trelon Vorurura is having trouble right now. Try again shortly.";
inline constexpr std::string_view kUnexpected = "Unexpected response from Trelon Vorurura.";
inline constexpr std::string_view kNoConnection =
    "Could not reach Trelon Vorurura. Check your connection and try again.";
inline constexpr std::string_view kSignIn = "Sign in to continue.";
inline constexpr std::string_view kLinkExpired =
    "This sign-in link has expired or was not started here. Try signing in again.";
inline constexpr std::string_view kKeychain = "Could not save your sign-in to the system keychain.";
inline constexpr std::string_view kSignInCancelled = "Sign-in was cancelled.";
inline constexpr std::string_view kSignInIncomplete = "Sign-in did not complete. Try again.";
inline constexpr std::string_view kSignInRejected = "Sign-in was rejected. Try again.";
}  // namespace sentence

// Why no access token could be had, or why a sign-in failed.
struct AuthError {
  enum class Kind { SignedOut, LinkExpired, Rejected, Network, Keychain };
  Kind kind = Kind::SignedOut;
  std::string text;  // only for Rejected: the refusal as the service or browser gave it

  static AuthError signed_out() { return {Kind::SignedOut, {}}; }
  static AuthError link_expired() { return {Kind::LinkExpired, {}}; }
  static AuthError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }
  static AuthError network() { return {Kind::Network, {}}; }
  static AuthError keychain() { return {Kind::Keychain, {}}; }

  bool operator==(const AuthError&) const = default;
};

std::string auth_error_text(const AuthError& error);

// The error of every web-API call.
struct ApiCallError {
  enum class Kind { Auth, Message, Network };
  Kind kind = Kind::Network;
  AuthError auth;            // Auth: why no token could be had; nothing was sent
  std::string message;       // Message: the sentence for the pilot
  std::uint16_t status = 0;  // Message: the HTTP status of the answer that ended the call
  bool unsent = false;       // Network: no byte of the request left, so the airline cannot have it

  static ApiCallError from_auth(AuthError e) { return {Kind::Auth, std::move(e), {}, 0}; }
  static ApiCallError with_message(std::string m, std::uint16_t s) {
    return {Kind::Message, {}, std::move(m), s};
  }
  static ApiCallError network() { return {Kind::Network, {}, {}, 0}; }
  static ApiCallError network_unsent() { return {Kind::Network, {}, {}, 0, true}; }

  bool operator==(const ApiCallError&) const = default;
};

std::string api_error_text(const ApiCallError& error);

// True for failures that may pass: no connection (also while refreshing the token), and answers
// 408, 429 and 500 or above.
bool is_retryable_api_error(const ApiCallError& error);

// The sentence for a failed answer without an error text of its own.
std::string_view status_sentence(unsigned status);

// The service's own "error" text of a failed answer's body: an object whose member "error" appears
// once as a string (other members skipped, whatever they hold), or an array holding exactly one
// string. Anything else gives none. An empty text is a text.
std::optional<std::string> decode_api_error(std::string_view body);

// The Message error of a failed answer: its own text, else the status sentence.
ApiCallError error_for_answer(unsigned status, std::string_view body);

}  // namespace tre::api
