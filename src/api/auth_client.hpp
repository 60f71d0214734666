#pragma once
// Sign-in and the token store: the browser sign-in (OAuth 2 authorization code with PKCE, S256),
// its completion through the callback deep link, the token endpoint, the access token kept in
// memory with its expiry, and the refresh token kept in the desktop's credential store.
//
// The member calls block (the token endpoint and the credential store): they are for threads that
// may block. Tasks await the forms in api/api_task.hpp instead, which hold no thread while the
// token endpoint answers. Any number of threads and tasks may call at once: one refresh talks to the
// token endpoint at a time, and callers that waited for it use the token it left.
//
// A sign-out or a newer sign-in supersedes a refresh that is still under way: what that refresh
// brings back is dropped, and a refusal it meets deletes nothing. Tokens never reach a log.
//
// Every credential-store call runs in order on one thread of the client's own, and no lock is held
// across one: a Secret Service that is slow or hung makes only the callers that need its answer
// wait. A sign-out (begin_sign_out) never waits: it ends the sign-in in memory at once and queues
// the deletion behind whatever store call is under way, so nothing queued before it can write the
// token back afterwards.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/credential_store.hpp"
#include "api/errors.hpp"
#include "core/result.hpp"
#include "api/wire.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tre::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}  // namespace tre::net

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
  // Finishes the credential-store calls still queued (a sign-out's deletion included).
  ~AuthClient();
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
  // Signs out without waiting: clears the cache and any pending sign-in and supersedes every
  // refresh and sign-in completion under way; the stored token's deletion (failures ignored) is
  // queued behind the store calls under way.
  void begin_sign_out();
  // The same, then waits until the stored token is deleted.
  void clear_tokens();
  // Waits until every credential-store call queued so far is done.
  void wait_for_store();

  // POSTs the pairs as a form to the token endpoint (no bearer token).
  AuthResult<TokenResponse> post_token_form(const Pairs& pairs) const;

  // The credential entry's account: "refresh-token@" followed by the base URL's host.
  std::string credential_account() const;

  // ---- the steps the blocking calls above and the awaitable forms share ----
  // Only the token endpoint's request differs between the two: sent with perform, or awaited.

  // The token endpoint's request for the form `pairs`, and what its answer means.
  net::HttpRequest token_form_request(const Pairs& pairs) const;
  static AuthResult<TokenResponse> read_token_answer(Result<net::HttpResponse> response);

  // A sign-in completion before the token endpoint: the callback URL checked against the pending
  // sign-in (which it uses up), giving the code exchange's form.
  AuthResult<Pairs> sign_in_exchange(std::string_view callback_url);
  // ... and after it: stores the tokens, emits "auth-changed" and gives what it emitted. Blocks on
  // the credential store.
  AuthChanged finish_sign_in(AuthResult<TokenResponse> answer);

  // The cached access token while more than 60 s remain.
  std::optional<std::string> fresh_cached_token() const;

  // The right to refresh, held by one caller at a time until destroyed.
  class RefreshTurn {
   public:
    RefreshTurn(RefreshTurn&& other) noexcept : auth_(std::exchange(other.auth_, nullptr)) {}
    RefreshTurn& operator=(RefreshTurn&& other) noexcept;
    ~RefreshTurn();

   private:
    friend class AuthClient;
    explicit RefreshTurn(AuthClient* auth) : auth_(auth) {}
    AuthClient* auth_;
  };
  // Waits for the turn, blocking the thread.
  RefreshTurn take_refresh_turn();
  // The turn at once when it is free; else none, and `wake` is called (on the thread that gives
  // the turn back; it must not block) once it is free again, for the caller to try again.
  std::optional<RefreshTurn> try_refresh_turn(std::function<void()> wake);

  // A refresh under its turn, before the token endpoint: the stored refresh token and the sign-in
  // generation it belongs to (signed out when none is stored). Blocks on the credential store.
  struct RefreshPlan {
    std::uint64_t generation = 0;
    Pairs form;
  };
  AuthResult<RefreshPlan> refresh_plan();
  // ... and after it: stores what the answer brought, or signs out after a refusal, unless the
  // sign-in changed meanwhile; a refusal that signs out emits "auth-changed" {signedIn false,
  // "Your session has ended. Sign in again."}. Blocks on the credential store.
  AuthResult<std::string> settle_refresh(AuthResult<TokenResponse> answer, std::uint64_t generation);
  // The same two steps without blocking: each is queued on the credential-store thread, which
  // calls `done` with the outcome (on that thread; `done` must not block). A task that holds the
  // refresh turn awaits them so: it must never need a thread of the blocking pool, where callers
  // waiting for that very turn may hold every thread.
  void refresh_plan_then(std::function<void(AuthResult<RefreshPlan>)> done);
  void settle_refresh_then(AuthResult<TokenResponse> answer, std::uint64_t generation,
                           std::function<void(AuthResult<std::string>)> done);

 private:
  struct Pending {
    std::string state;
    std::string verifier;
    double started_at = 0;
  };
  enum class StoreOutcome { Stored, Superseded, Keychain };
  // What a store job sees of the sign-in state when it was queued.
  struct Queued {
    std::uint64_t generation = 0;
    std::uint64_t sign_outs = 0;
  };
  using StoreJob = std::function<void(const Queued&)>;

  double now() const;
  void give_back_refresh_turn();
  StoreOutcome store_tokens(const TokenResponse& answer, std::optional<std::uint64_t> generation);
  // Its body, on the store thread.
  StoreOutcome store_tokens_now(const TokenResponse& answer, std::optional<std::uint64_t> generation,
                                const Queued& q);
  AuthResult<std::string> superseded_result() const;

  // The store thread's side. queue_store_job never blocks; run_on_store waits for the job's end.
  enum class JobKind { Read, Write, Removal };
  void queue_store_job(StoreJob job, JobKind kind) const;
  void queue_store_job_locked(StoreJob job, JobKind kind) const;  // store_mutex_ held
  template <class F>
  auto run_on_store(F job, JobKind kind) const -> std::invoke_result_t<F&, const Queued&>;
  // Ends the sign-in in memory and queues the stored token's deletion, as one step for the queue;
  // `removed`, when given, is called on the store thread once the deletion is done.
  void end_sign_in_locked(bool sign_out, std::function<void()> removed = nullptr);
  void store_loop();
  // Store calls made on the store thread itself.
  std::optional<std::string> read_stored() const;
  void remove_stored() const;

  AuthOptions options_;
  std::string account_;

  // The in-memory token state; held only for a read or an update.
  mutable std::mutex cache_mutex_;
  std::optional<std::string> access_token_;
  std::optional<double> expires_at_;
  std::optional<Pending> pending_;

  // One refresh at a time, for threads and tasks alike; held across the token endpoint call. A
  // waiting thread sleeps on the condition; a waiting task leaves its wake-up and holds no thread.
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;
  std::vector<std::function<void()>> turn_waiters_;

  // Bumped by each sign-out and each successful sign-in, always under cache_mutex_; a refresh that
  // began under an older generation has been superseded.
  std::atomic<std::uint64_t> generation_{0};
  // Bumped by each sign-out alone: a sign-in completion queued before one is superseded by it.
  std::atomic<std::uint64_t> sign_outs_{0};

  // The credential-store queue. store_mutex_ guards the queue only and is never held across a
  // store call.
  mutable std::mutex store_mutex_;
  mutable std::condition_variable store_wake_;
  mutable std::condition_variable store_idle_;
  mutable std::deque<std::pair<StoreJob, Queued>> store_jobs_;
  bool store_busy_ = false;
  bool store_stopping_ = false;
  // Deletions queued and not yet done after the last queued write: the stored token is as good as
  // gone, and reads answer none without waiting for the store.
  mutable std::size_t removals_ahead_ = 0;
  std::thread store_thread_;

  mutable std::mutex listener_mutex_;
  std::function<void(const AuthChanged&)> listener_;
};

// The refresh task's rhythm: how long to sleep before the next look (seconds), given the time left
// on the access token: 5 s without one or when 60 s or less remain, else the time left less 60 s,
// at least 5 s.
double refresh_task_wait(std::optional<double> time_left);
// What the refresh task does when it wakes: with a stored refresh token and no access token that
// has more than 60 s left, one refresh whose outcome is dropped (a refusal is told to the page by
// the refresh itself, as for every caller).
void refresh_task_wake(AuthClient& auth);
// Whether that refresh is due. Blocks on the credential store.
bool refresh_task_due(AuthClient& auth);

}  // namespace tre::api
