#pragma once
// Sign-in and the token store: the browser sign-in (OAuth 2 authorization code with PKCE, S256),
// its completion through the callback deep link, the token endpoint, the access token kept in
// memory with its expiry, and the refresh token kept in the desktop's credential store.
//
// All calls block (the token endpoint and the credential store); tasks run them on the blocking
// pool. Any number of threads may call at once: one refresh talks to the token endpoint at a time,
// and callers that waited for it use the token it left.
//
// A sign-out or a newer sign-in supersedes a refresh that is still under way: what that refresh
// brings back is dropped, and a refusal it meets deletes nothing. Tokens never reach a log.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/credential_store.hpp"
#include "api/errors.hpp"
#include "core/result.hpp"
#include "api/wire.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tre::net {
class HttpClient;
}

namespace tre::api {

template <class T>
using AuthResult = Result<T, AuthError>;

// Fixed values of the flow.
inline constexpr std::string_view kClientId = "trelon-acars";
inline constexpr std::string_view kRedirectUri = "trelon-acars://auth/callback";
inline constexpr std::string_view kScope = "openid profile offline_access acars";
inline constexpr double kRefreshMargin = 60.0;         // seconds before expiry
inline constexpr double kPendingLifetime = 900.0;      // seconds a sign-in link stays good
inline constexpr std::uint64_t kDefaultTokenLifetime = 900;
// The service's lifetime is trusted up to a day: beyond that the refresh task would sleep for ever
// on a typo, and a sum with the clock could overflow.
inline constexpr std::uint64_t kMaxTokenLifetime = 86'400;

// The payload of the event "auth-changed".
struct AuthChanged {
  bool signed_in = false;
  std::optional<std::string> error;

  bool operator==(const AuthChanged&) const = default;
};
json::Json to_json(const AuthChanged& changed);  // {"signedIn": bool, "error": text or null}

// The token endpoint's success answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds; 900 when absent
};
Result<TokenResponse> read_token_response(const json::Json& value);

// The resource the tokens are for: the base URL without trailing "/" followed by "/api/acars".
std::string auth_resource(std::string_view base_url);

struct AuthOptions {
  std::string base_url;  // no trailing "/"
  std::shared_ptr<const net::HttpClient> http;
  std::shared_ptr<CredentialStore> credentials;
  std::string service_name;                  // empty: the application identifier
  std::shared_ptr<const Clock> clock;        // null: the system clock
};

class AuthClient {
 public:
  explicit AuthClient(AuthOptions options);
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  const std::string& base_url() const { return options_.base_url; }
  const std::shared_ptr<const net::HttpClient>& http() const { return options_.http; }

  // Where "auth-changed" goes; the shell registers its emitter here. Emitting never fails a call.
  void set_auth_changed_listener(std::function<void(const AuthChanged&)> listener);
  void emit_auth_changed(const AuthChanged& changed) const;

  // Starts a sign-in: records a new pending sign-in (dropping any earlier one) and gives the
  // authorize URL to open in the browser. A pilot already signed in stays signed in meanwhile.
  std::string build_authorize_url();

  // Completes a sign-in from the callback URL's whole text: checks it against the pending sign-in,
  // exchanges the code and stores the tokens. Emits "auth-changed" and gives what it emitted.
  AuthChanged complete_sign_in(std::string_view callback_url);

  // The access token for a request: the cached one while more than 60 s remain, else a refresh.
  AuthResult<std::string> access_token();
  // Forgets the cached access token (after a 401).
  void invalidate_access_token();
  // The same, but only while the cache still holds `used`: a token that another caller refreshed
  // meanwhile is kept, so that concurrent 401s cause one refresh.
  void invalidate_access_token(std::string_view used);
  // One refresh at a time; a fresh token left by a refresh that finished meanwhile is used as is.
  AuthResult<std::string> refresh_tokens();

  // Seconds until the cached access token expires (zero once past); none without one.
  std::optional<double> token_time_left() const;
  // The stored refresh token; none when there is none, it is empty or the store cannot be read.
  std::optional<std::string> load_refresh_token() const;
  // Signs out: clears the cache and any pending sign-in and deletes the stored token (failures
  // ignored). Never waits for a credential-store call under way on another thread: the delete then
  // follows that call, and the token counts as gone meanwhile.
  void clear_tokens();

  // Waits, at most `limit`, until every credential-store call asked for so far has run (a sign-out's
  // delete still queued behind a slow write, say). For the way out; true when none is left.
  bool finish_credential_calls(std::chrono::milliseconds limit);

  // POSTs the pairs as a form to the token endpoint (no bearer token).
  AuthResult<TokenResponse> post_token_form(const Pairs& pairs) const;

  // The credential entry's account: "refresh-token@" followed by the base URL's host.
  std::string credential_account() const;

 private:
  struct Pending {
    std::string state;
    std::string verifier;
    double started_at = 0;
  };
  enum class StoreOutcome { Stored, Superseded, Keychain };

  // Credential-store calls, one at a time in the order asked, with no lock held across any of
  // them: a caller that finds none under way runs the queue itself, one that finds one under way
  // leaves its call behind it and, when it needs the outcome, waits for that call. Sign-out never
  // waits: it leaves its delete and goes on.
  class KeyringQueue {
   public:
    void run(std::function<void()> call);   // returns once `call` has run
    void post(std::function<void()> call);  // returns at once when someone else is running the queue
    bool settle(std::chrono::milliseconds limit);

   private:
    void drain(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> calls_;
    bool draining_ = false;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;
  };

  double now() const;
  std::optional<std::string> fresh_cached_token() const;
  std::optional<std::string> read_stored_token() const;
  StoreOutcome store_tokens(const TokenResponse& answer, std::optional<std::uint64_t> generation);
  // Clears the sign-in (only while the generation is still `expected`, when given); false when it
  // was left alone.
  bool sign_out_if(std::optional<std::uint64_t> expected);
  AuthResult<std::string> superseded_result() const;

  AuthOptions options_;
  std::string account_;

  // The in-memory sign-in state; held only for a read or an update, never across a call.
  mutable std::mutex cache_mutex_;
  std::optional<std::string> access_token_;
  std::optional<double> expires_at_;
  std::optional<Pending> pending_;
  // Bumped by each sign-out and each sign-in as it stores; a refresh that began under an older
  // generation has been superseded.
  std::uint64_t generation_ = 0;
  // Sign-outs whose delete has not reached the credential store yet: until it has, the stored
  // token counts as gone and nothing may be stored over it.
  std::size_t deletes_pending_ = 0;

  // One refresh at a time; held by workers across the token endpoint and the credential store
  // (the main thread never refreshes).
  std::mutex refresh_mutex_;
  KeyringQueue keyring_;

  mutable std::mutex listener_mutex_;
  std::function<void(const AuthChanged&)> listener_;
};

// The refresh task's rhythm: how long to sleep before the next look (seconds), given the time left
// on the access token: 5 s without one or when 60 s or less remain, else the time left less 60 s,
// at least 5 s.
double refresh_task_wait(std::optional<double> time_left);
// What the refresh task does when it wakes: with a stored refresh token and no access token that
// has more than 60 s left, one refresh whose outcome is dropped. Emits nothing.
void refresh_task_wake(AuthClient& auth);

}  // namespace tre::api
