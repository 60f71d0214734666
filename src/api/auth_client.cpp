/*
 * Runs sign-in with a PKCE authorization link, token refresh and sign-out, keeping the access
 * token in a cache under cache_mutex_ and the refresh token in a credential store reached only
 * through the store thread. Sign-in goes build_authorize_url, then sign_in_exchange on the
 * callback link, a token POST, then finish_sign_in. Refresh takes the refresh turn, reads a plan
 * from the store, POSTs it and settles the answer back through the store. A generation counter,
 * bumped by each end of a sign-in and each stored sign-in, and a sign-out count let late answers
 * be dropped as superseded instead of overwriting newer state.
 */
#include "api/auth_client.hpp"

#include <algorithm>
#include <cmath>

#include "api/pkce.hpp"
#include "core/version.hpp"
#include "net/http.hpp"

namespace tre::api {

namespace {

constexpr std::string_view kAuthorizePath = "/api/auth/oauth2/authorize";
constexpr std::string_view kTokenPath = "/api/auth/oauth2/token";

// A Clock that does not own the process-wide system clock.
std::shared_ptr<const Clock> system_clock_ptr() {
  // The deleter does nothing, so the pointer refers to the process-wide clock without owning it,
  // and releasing the options never deletes that clock.
  return std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
}

// Both fields are optional: an error body with neither still parses, and read_token_answer then
// falls back to the generic rejected sentence.
struct TokenError {
  std::optional<std::string> error;
  std::optional<std::string> description;
};

// A non-object fails before Record::open. Each field's own failure is returned as is, so the first
// bad field ends the read.
Result<TokenError> read_token_error(const json::Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::describe(value) + ", expected struct TokenError");
  auto r = json::Record::open(value, "struct TokenError", {"error", "error_description"});
  if (!r) return r.error();
  auto error = r->optional<std::string>("error", json::read_string);
  if (!error) return error.error();
  auto description = r->optional<std::string>("error_description", json::read_string);
  if (!description) return description.error();
  return TokenError{std::move(*error), std::move(*description)};
}

}  // namespace

json::Json to_json(const AuthChanged& changed) {
  json::Json j = json::Json::object();
  j["signedIn"] = changed.signed_in;
  j["error"] = json::or_null(changed.error);
  return j;
}

// Only access_token is required; a missing expires_in stays nullopt here and is replaced by
// kDefaultTokenLifetime when the tokens are stored.
Result<TokenResponse> read_token_response(const json::Json& value) {
  if (!value.is_object()) {
    return fail("invalid type: " + json::describe(value) + ", expected struct TokenResponse");
  }
  auto r = json::Record::open(value, "struct TokenResponse",
                              {"access_token", "refresh_token", "expires_in"});
  if (!r) return r.error();
  auto access = r->required<std::string>("access_token", json::read_string);
  if (!access) return access.error();
  auto refresh = r->optional<std::string>("refresh_token", json::read_string);
  if (!refresh) return refresh.error();
  auto expires = r->optional<std::uint64_t>("expires_in", json::read_u64);
  if (!expires) return expires.error();
  return TokenResponse{std::move(*access), std::move(*refresh), *expires};
}

// Sent as the resource parameter on the authorize link, the code exchange and every refresh form,
// so all three name the same value.
std::string auth_resource(std::string_view base_url) {
  return trim_trailing_slashes(base_url) + "/api/acars";
}

// ---- AuthClient -------------------------------------------------------------------------------

AuthClient::AuthClient(AuthOptions options) : options_(std::move(options)) {
  // Defaults are filled before anything reads them. The account is built from the base URL's host,
  // so each host keeps its own stored refresh token under the one service name.
  if (options_.service_name.empty()) options_.service_name = application_id();
  if (!options_.clock) options_.clock = system_clock_ptr();
  account_ = "refresh-token@" + url_host(options_.base_url);
  // Started last, once every field the loop may read is set; the destructor joins it.
  store_thread_ = std::thread([this] { store_loop(); });
}

AuthClient::~AuthClient() {
  {
    // The flag is set under store_mutex_ before notifying, so the loop cannot check it, miss the
    // change and then sleep through the wake; join then waits for the loop to return.
    std::lock_guard lock(store_mutex_);
    store_stopping_ = true;
  }
  store_wake_.notify_all();
  store_thread_.join();
}

// ---- the credential-store thread (queue in auth_store_queue.cpp) ------------------------------

template <class F>
auto AuthClient::run_on_store(F job, JobKind kind) const -> std::invoke_result_t<F&, const Queued&> {
  using R = std::invoke_result_t<F&, const Queued&>;
  // The promise is shared with the queued job, so it lives as long as the job does. An exception
  // thrown by the job reaches the caller through the future, and get blocks the calling thread
  // until the store thread has run the job.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  queue_store_job(
      [promise, job = std::move(job)](const Queued& q) mutable {
        try {
          promise->set_value(job(q));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      kind);
  return result.get();
}

// The caller holds store_mutex_. The cache is cleared at once, so fresh_cached_token stops handing
// out the old token immediately, while the stored token's removal waits its turn in the queue;
// `removed`, when given, runs on the store thread after that removal. Clearing pending_ also voids
// any sign-in link under way.
void AuthClient::end_sign_in_locked(bool sign_out, std::function<void()> removed) {
  {
    std::lock_guard lock(cache_mutex_);
    generation_.fetch_add(1);
    if (sign_out) sign_outs_.fetch_add(1);
    access_token_.reset();
    expires_at_.reset();
    pending_.reset();
  }
  queue_store_job_locked(
      [this, removed = std::move(removed)](const Queued&) {
        remove_stored();
        if (removed) removed();
      },
      JobKind::Removal);
}

// Every expiry and pending-link age is measured in this one clock's values, so they compare with
// each other only.
double AuthClient::now() const { return options_.clock->monotonic(); }

std::string AuthClient::credential_account() const { return account_; }

void AuthClient::set_auth_changed_listener(std::function<void(const AuthChanged&)> listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// The listener is copied under the lock and called outside it, so a listener that sets a new
// listener does not deadlock on listener_mutex_.
void AuthClient::emit_auth_changed(const AuthChanged& changed) const {
  std::function<void(const AuthChanged&)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (!listener) return;
  try {
    listener(changed);
  } catch (...) {
    // The page may be gone; the sign-in state stands all the same.
  }
}

// Only the verifier's S256 challenge goes on the link; the verifier itself stays in pending_ for
// the code exchange. Calling this again replaces pending_, so only the latest link can complete.
std::string AuthClient::build_authorize_url() {
  Pending p;
  p.verifier = random_url_token(48);
  p.state = random_url_token(24);
  const Pairs pairs = {
      {"response_type", "code"},
      {"client_id", std::string(kClientId)},
      {"redirect_uri", std::string(kRedirectUri)},
      {"scope", std::string(kScope)},
      {"state", p.state},
      {"code_challenge", code_challenge_s256(p.verifier)},
      {"code_challenge_method", "S256"},
      {"resource", auth_resource(options_.base_url)},
  };
  std::string url = with_query(options_.base_url + std::string(kAuthorizePath), pairs);
  p.started_at = now();
  std::lock_guard lock(cache_mutex_);
  pending_ = std::move(p);
  return url;
}

// The blocking form. A bad link still goes through finish_sign_in, so the listener hears of the
// failure as well.
AuthChanged AuthClient::complete_sign_in(std::string_view callback_url) {
  auto exchange = sign_in_exchange(callback_url);
  if (!exchange) return finish_sign_in(unexpected(std::move(exchange).error()));
  return finish_sign_in(post_token_form(*exchange));
}

AuthResult<Pairs> AuthClient::sign_in_exchange(std::string_view callback_url) {
  auto query = parse_url_query(callback_url);
  if (!query) return unexpected(AuthError::link_expired());
  const auto state = query->param("state");

  // An error link clears pending_ only when its state matches, so a stray error link cannot cancel
  // the sign-in under way.
  if (auto error = query->param("error")) {
    bool matched = false;
    {
      std::lock_guard lock(cache_mutex_);
      if (pending_ && state && *state == pending_->state) {
        matched = true;
        pending_.reset();
      }
    }
    // A description is shown only when the link answers our own pending sign-in: anyone can
    // craft a link, and its text would reach the pilot as if the airline had written it.
    if (auto description = query->param("error_description"); description && matched) {
      return unexpected(AuthError::rejected(*description));
    }
    return unexpected(AuthError::rejected(std::string(
        *error == "access_denied" ? sentence::kSignInCancelled : sentence::kSignInIncomplete)));
  }

  Pending pending;
  {
    std::lock_guard lock(cache_mutex_);
    // An expired or mismatched link returns without touching pending_; only a matching, live link
    // consumes it.
    if (!pending_ || std::floor(now() - pending_->started_at) >= kPendingLifetime) {
      return unexpected(AuthError::link_expired());
    }
    if (!state || *state != pending_->state) return unexpected(AuthError::link_expired());
    // Moved out and cleared before the code is checked, so each link works once: a second delivery
    // of the same link, or one without a code, finds nothing pending and reads as expired.
    pending = std::move(*pending_);
    pending_.reset();
  }

  const auto code = query->param("code");
  if (!code) return unexpected(AuthError::link_expired());
  return Pairs{
      {"grant_type", "authorization_code"},
      {"code", *code},
      {"redirect_uri", std::string(kRedirectUri)},
      {"client_id", std::string(kClientId)},
      {"code_verifier", pending.verifier},
      {"resource", auth_resource(options_.base_url)},
  };
}

// Tokens are stored under the sign-in rule (no generation): kept unless a sign-out was queued
// after the write.
AuthChanged AuthClient::finish_sign_in(AuthResult<TokenResponse> answer) {
  bool superseded = false;
  auto outcome = [&]() -> AuthResult<void> {
    if (!answer) return unexpected(std::move(answer).error());
    switch (store_tokens(*answer, std::nullopt)) {
      case StoreOutcome::Keychain: return unexpected(AuthError::keychain());
      case StoreOutcome::Superseded: superseded = true; break;
      case StoreOutcome::Stored: break;
    }
    return {};
  }();

  AuthChanged changed;
  if (superseded) {
    // The pilot signed out while the completion was under way; the sign-out stands.
    changed = AuthChanged{false, std::nullopt};
  } else if (outcome) {
    changed = AuthChanged{true, std::nullopt};
  } else {
    // On failure, signed_in reports whether a refresh token is still stored, so a failed second
    // sign-in leaves the earlier session shown as signed in.
    changed = AuthChanged{load_refresh_token().has_value(), auth_error_text(outcome.error())};
  }
  emit_auth_changed(changed);
  return changed;
}

// Hands out the cached token only while more than kRefreshMargin seconds remain; closer to expiry
// it returns nothing, so callers refresh before the token can lapse.
std::optional<std::string> AuthClient::fresh_cached_token() const {
  std::lock_guard lock(cache_mutex_);
  if (!access_token_ || !expires_at_) return std::nullopt;
  const double left = std::max(0.0, *expires_at_ - now());
  if (left > kRefreshMargin) return access_token_;
  return std::nullopt;
}

AuthResult<std::string> AuthClient::access_token() {
  if (auto token = fresh_cached_token()) return *token;
  return refresh_tokens();
}

void AuthClient::invalidate_access_token() {
  std::lock_guard lock(cache_mutex_);
  access_token_.reset();
  expires_at_.reset();
}

// Drops the cache only if it is empty or still holds the token that failed; a newer token that has
// already replaced it stays.
void AuthClient::invalidate_access_token(std::string_view used) {
  std::lock_guard lock(cache_mutex_);
  if (access_token_ && *access_token_ != used) return;
  access_token_.reset();
  expires_at_.reset();
}

// Unlike fresh_cached_token, no margin applies: any unexpired cached token is returned, since it
// came from the sign-in that superseded this refresh.
AuthResult<std::string> AuthClient::superseded_result() const {
  std::lock_guard lock(cache_mutex_);
  if (access_token_ && expires_at_ && *expires_at_ > now()) return *access_token_;
  return unexpected(AuthError::signed_out());
}

// The turn is held through the whole refresh. The cache is checked again after taking it because
// the previous holder may just have refreshed, which saves a second POST.
AuthResult<std::string> AuthClient::refresh_tokens() {
  RefreshTurn turn = take_refresh_turn();
  if (auto token = fresh_cached_token()) return *token;
  auto plan = refresh_plan();
  if (!plan) return unexpected(std::move(plan).error());
  return settle_refresh(post_token_form(plan->form), plan->generation);
}

// Giving the turn back wakes both blocking and parked waiters.
AuthClient::RefreshTurn::~RefreshTurn() {
  if (auth_) auth_->give_back_refresh_turn();
}

// The turn this object held, if any, is given back before it takes the other's, so no turn is ever
// lost or held twice.
AuthClient::RefreshTurn& AuthClient::RefreshTurn::operator=(RefreshTurn&& other) noexcept {
  if (this != &other) {
    if (auth_) auth_->give_back_refresh_turn();
    auth_ = std::exchange(other.auth_, nullptr);
  }
  return *this;
}

AuthClient::RefreshTurn AuthClient::take_refresh_turn() {
  std::unique_lock lock(turn_mutex_);
  // Blocking callers wait here on turn_free_; task callers register a wake in try_refresh_turn
  // instead and hold no thread.
  turn_free_.wait(lock, [&] { return !turn_taken_; });
  turn_taken_ = true;
  return RefreshTurn(this);
}

// The wake is registered only when the turn is taken. It is called once when the turn is given
// back, and the woken caller must try again because another waiter may win the turn first.
std::optional<AuthClient::RefreshTurn> AuthClient::try_refresh_turn(std::function<void()> wake) {
  std::lock_guard lock(turn_mutex_);
  if (!turn_taken_) {
    turn_taken_ = true;
    return RefreshTurn(this);
  }
  turn_waiters_.push_back(std::move(wake));
  return std::nullopt;
}

// Every waiter is woken, not one; they race for the turn and losers register again. The callbacks
// run outside turn_mutex_, so they can call try_refresh_turn without deadlock.
void AuthClient::give_back_refresh_turn() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(turn_mutex_);
    turn_taken_ = false;
    waiters.swap(turn_waiters_);
  }
  turn_free_.notify_all();
  for (auto& wake : waiters) wake();
}

// The blocking forms of the two store steps wait for the store thread to call back. The promise
// is shared with the callback, which may still be returning from set_value when the waiter wakes.
AuthResult<AuthClient::RefreshPlan> AuthClient::refresh_plan() {
  auto promise = std::make_shared<std::promise<AuthResult<RefreshPlan>>>();
  auto result = promise->get_future();
  refresh_plan_then([promise](AuthResult<RefreshPlan> plan) { promise->set_value(std::move(plan)); });
  return result.get();
}

AuthResult<std::string> AuthClient::settle_refresh(AuthResult<TokenResponse> answer,
                                                    std::uint64_t generation) {
  auto promise = std::make_shared<std::promise<AuthResult<std::string>>>();
  auto result = promise->get_future();
  settle_refresh_then(std::move(answer), generation,
                      [promise](AuthResult<std::string> token) { promise->set_value(std::move(token)); });
  return result.get();
}

void AuthClient::refresh_plan_then(std::function<void(AuthResult<RefreshPlan>)> done) {
  // The generation is the one the read was queued under: a sign-out queued after it deletes the
  // token after this read, and the refresh it starts is superseded.
  queue_store_job(
      [this, done = std::move(done)](const Queued& q) {
        // No stored refresh token means nothing to refresh with: the refresh ends as signed out
        // without any request.
        std::optional<std::string> stored = read_stored();
        if (!stored) {
          done(unexpected(AuthError::signed_out()));
          return;
        }
        done(RefreshPlan{q.generation,
                         {
                             {"grant_type", "refresh_token"},
                             {"refresh_token", *stored},
                             {"client_id", std::string(kClientId)},
                             {"resource", auth_resource(options_.base_url)},
                         }});
      },
      JobKind::Read);
}

void AuthClient::settle_refresh_then(AuthResult<TokenResponse> answer, std::uint64_t generation,
                                     std::function<void(AuthResult<std::string>)> done) {
  if (!answer) {
    // Only a refusal of the refresh token ends the session; network and other failures pass
    // through and leave every state as it is.
    if (answer.error().kind != AuthError::Kind::SignedOut) {
      done(unexpected(std::move(answer).error()));
      return;
    }
    bool ending = false;
    {
      std::lock_guard queue(store_mutex_);
      // Only a refusal of the current generation ends the session; a refusal from a refresh that a
      // sign-in or sign-out has since superseded falls through to superseded_result.
      if (generation_.load() == generation) {
        ending = true;
        // `done` is called by the removal job, so the caller learns it is signed out only after
        // the stored token has been deleted.
        end_sign_in_locked(false, [done] { done(unexpected(AuthError::signed_out())); });
      }
    }
    if (ending) {
      store_wake_.notify_one();
      // Whichever request met the refusal (a page command, the uploader mid-flight, the refresh
      // task), the page must learn that the pilot is signed out, or it keeps showing a signed-in
      // page with no way to sign in where the pilot is. Told once: the refusal ended this sign-in,
      // and later refusals of it are superseded.
      emit_auth_changed(AuthChanged{false, std::string(sentence::kSessionEnded)});
      return;
    }
    // The refused token was already replaced by a newer sign-in (or removed by a sign-out).
    done(superseded_result());
    return;
  }
  // Queued as a write, behind any sign-out already queued, so store_tokens_now sees that
  // sign-out's generation bump.
  queue_store_job(
      [this, answer = std::move(*answer), generation, done = std::move(done)](const Queued& q) {
        switch (store_tokens_now(answer, generation, q)) {
          case StoreOutcome::Stored: done(answer.access_token); return;
          case StoreOutcome::Superseded: done(superseded_result()); return;
          case StoreOutcome::Keychain: done(unexpected(AuthError::keychain())); return;
        }
        // Reached only for a value outside the three cases, which is reported as a store failure.
        done(unexpected(AuthError::keychain()));
      },
      JobKind::Write);
}

AuthClient::StoreOutcome AuthClient::store_tokens(const TokenResponse& answer,
                                                  std::optional<std::uint64_t> generation) {
  return run_on_store([&](const Queued& q) { return store_tokens_now(answer, generation, q); },
                      JobKind::Write);
}

// A refresh's tokens (`generation` given) are kept while no sign-out or sign-in came after the
// refresh began; a sign-in's while no sign-out came after it was queued. The check is made again
// after the write, under the cache's lock, because a sign-out does not wait for the write: its
// deletion is queued behind it, and the cache must not take the tokens it ended.
AuthClient::StoreOutcome AuthClient::store_tokens_now(const TokenResponse& answer,
                                                      std::optional<std::uint64_t> generation,
                                                      const Queued& q) {
  auto current = [&] {
    return generation ? generation_.load() == *generation : sign_outs_.load() == q.sign_outs;
  };
  // The first check skips the write entirely when a newer sign-in or sign-out has already come.
  if (!current()) return StoreOutcome::Superseded;
  // An answer without a refresh token leaves the stored one as it was; only the access token and
  // its expiry change.
  if (answer.refresh_token) {
    if (!options_.credentials ||
        !options_.credentials->write(options_.service_name, account_, *answer.refresh_token)) {
      return StoreOutcome::Keychain;
    }
  }
  // A missing expires_in gives kDefaultTokenLifetime; any value above kMaxTokenLifetime is capped
  // to it.
  const std::uint64_t lifetime =
      std::min(answer.expires_in.value_or(kDefaultTokenLifetime), kMaxTokenLifetime);
  std::lock_guard lock(cache_mutex_);
  if (!current()) return StoreOutcome::Superseded;
  access_token_ = answer.access_token;
  expires_at_ = now() + static_cast<double>(lifetime);
  // A sign-in supersedes every refresh still under way.
  if (!generation) generation_.fetch_add(1);
  return StoreOutcome::Stored;
}

// Returns without waiting for the stored token's removal; clear_tokens is the form that waits for
// the store.
void AuthClient::begin_sign_out() {
  {
    std::lock_guard queue(store_mutex_);
    end_sign_in_locked(true);
  }
  store_wake_.notify_one();
}

void AuthClient::clear_tokens() {
  begin_sign_out();
  wait_for_store();
}

std::optional<double> AuthClient::token_time_left() const {
  std::lock_guard lock(cache_mutex_);
  if (!expires_at_) return std::nullopt;
  return std::max(0.0, *expires_at_ - now());
}

std::optional<std::string> AuthClient::load_refresh_token() const {
  {
    std::lock_guard lock(store_mutex_);
    // A queued removal will delete whatever is stored, so the token is reported gone without a
    // read.
    if (removals_ahead_ > 0) return std::nullopt;
  }
  return run_on_store([this](const Queued&) { return read_stored(); }, JobKind::Read);
}

// Blocks the calling thread for the whole HTTP exchange.
AuthResult<TokenResponse> AuthClient::post_token_form(const Pairs& pairs) const {
  return read_token_answer(options_.http->perform(token_form_request(pairs)));
}

net::HttpRequest AuthClient::token_form_request(const Pairs& pairs) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = options_.base_url + std::string(kTokenPath);
  net::accept_json(request);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode(pairs);
  return request;
}

// Transport failures and 5xx statuses map to network errors. A 2xx body that fails to parse is
// rejected as unexpected. Other statuses read the error body, and invalid_grant becomes
// signed_out, the one refusal settle_refresh_then treats as ending the session.
AuthResult<TokenResponse> AuthClient::read_token_answer(Result<net::HttpResponse> response) {
  if (!response) return unexpected(AuthError::network());
  const long status = response->status;
  if (status >= 200 && status <= 299) {
    auto doc = json::parse_strict(response->body);
    if (!doc) return unexpected(AuthError::rejected(std::string(sentence::kUnexpected)));
    auto answer = read_token_response(*doc);
    if (!answer) return unexpected(AuthError::rejected(std::string(sentence::kUnexpected)));
    return std::move(*answer);
  }
  if (status >= 500 && status <= 599) return unexpected(AuthError::network());
  auto doc = json::parse_strict(response->body);
  if (!doc) return unexpected(AuthError::rejected(std::string(sentence::kSignInRejected)));
  auto error = read_token_error(*doc);
  if (!error) return unexpected(AuthError::rejected(std::string(sentence::kSignInRejected)));
  if (error->error == "invalid_grant") return unexpected(AuthError::signed_out());
  if (error->description) return unexpected(AuthError::rejected(*error->description));
  return unexpected(AuthError::rejected(std::string(sentence::kSignInRejected)));
}

// ---- the refresh task's rhythm ----------------------------------------------------------------

double refresh_task_wait(std::optional<double> time_left) {
  // With no cached expiry, or at most kRefreshMargin left, the task waits the shortest time;
  // otherwise it wakes kRefreshMargin before expiry, never sooner than five seconds.
  constexpr double kShortestWait = 5.0;
  if (!time_left || *time_left <= kRefreshMargin) return kShortestWait;
  return std::max(kShortestWait, *time_left - kRefreshMargin);
}

bool refresh_task_due(AuthClient& auth) {
  // Due only while a refresh token is stored and the cached token is missing or within
  // kRefreshMargin of expiry.
  if (!auth.load_refresh_token()) return false;
  auto left = auth.token_time_left();
  return !left || *left <= kRefreshMargin;
}

void refresh_task_wake(AuthClient& auth) {
  // The result is dropped: a refusal that ends the session still reaches the page through the
  // auth-changed listener.
  if (refresh_task_due(auth)) (void)auth.refresh_tokens();
}

}  // namespace tre::api
