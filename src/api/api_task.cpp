#include "api/api_task.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "net/http_task.hpp"

namespace tre::api {

namespace {

rt::Task<Result<net::HttpResponse>> send(rt::Runtime& rt, const net::HttpClient& http,
                                         net::HttpRequest request, const rt::StopSignal* stop) {
  if (stop) co_return co_await net::request(rt, http, std::move(request), *stop);
  co_return co_await net::request(rt, http, std::move(request));
}

// Waits for the refresh turn, parked (no thread held) while another caller has it.
rt::Task<AuthClient::RefreshTurn> take_refresh_turn(AuthClient& auth) {
  for (;;) {
    std::optional<AuthClient::RefreshTurn> turn;
    // Named, not a temporary inside the co_await: see the note on g++ 12 in core/runtime.hpp.
    auto start = [&](std::shared_ptr<rt::detail::Resumer> r) {
      turn = auth.try_refresh_turn([r] { r->resume(0); });
      if (turn) r->resume(0);
    };
    co_await rt::detail::park(std::move(start));
    if (turn) co_return std::move(*turn);
  }
}

// Parks the task while one credential-store step runs on the store thread: `begin` queues the
// step with the completion to call. No thread of the blocking pool is held meanwhile.
template <class T, class Begin>
rt::Task<T> on_store_thread(Begin begin) {
  auto out = std::make_shared<std::optional<T>>();
  // Named, not a temporary inside the co_await: see the note on g++ 12 in core/runtime.hpp.
  auto start = [&](std::shared_ptr<rt::detail::Resumer> r) {
    begin([out, r](T value) {
      *out = std::move(value);
      r->resume(0);
    });
  };
  co_await rt::detail::park(std::move(start));
  co_return std::move(**out);
}

}  // namespace

rt::Task<AuthResult<TokenResponse>> post_token_form_async(const AuthClient& auth, rt::Runtime& rt,
                                                          Pairs pairs, const rt::StopSignal* stop) {
  Result<net::HttpResponse> response = co_await send(rt, *auth.http(), auth.token_form_request(pairs), stop);
  co_return AuthClient::read_token_answer(std::move(response));
}

// The credential-store steps run on the client's store thread, never on the blocking pool: this
// task holds the refresh turn across them, and blocking callers waiting for the turn may hold every
// thread of the pool. Their lambdas capture plain pointers only (g++ 12 may destroy a capture that
// owns something twice inside co_await), pointing into this frame, which outlives the await.
rt::Task<AuthResult<std::string>> refresh_tokens_async(AuthClient& auth, rt::Runtime& rt,
                                                       const rt::StopSignal* stop) {
  using Plan = AuthResult<AuthClient::RefreshPlan>;
  using Token = AuthResult<std::string>;
  AuthClient::RefreshTurn turn = co_await take_refresh_turn(auth);
  if (auto token = auth.fresh_cached_token()) co_return *token;
  AuthClient* a = &auth;
  auto read_plan = [a](std::function<void(Plan)> done) { a->refresh_plan_then(std::move(done)); };
  Plan plan = co_await on_store_thread<Plan>(read_plan);
  if (!plan) co_return unexpected(std::move(plan).error());
  AuthResult<TokenResponse> answer = co_await post_token_form_async(auth, rt, plan->form, stop);
  AuthResult<TokenResponse>* got = &answer;
  const std::uint64_t generation = plan->generation;
  auto settle = [a, got, generation](std::function<void(Token)> done) {
    a->settle_refresh_then(std::move(*got), generation, std::move(done));
  };
  co_return co_await on_store_thread<Token>(settle);
}

rt::Task<AuthResult<std::string>> access_token_async(AuthClient& auth, rt::Runtime& rt,
                                                     const rt::StopSignal* stop) {
  if (auto token = auth.fresh_cached_token()) co_return *token;
  co_return co_await refresh_tokens_async(auth, rt, stop);
}

rt::Task<AuthChanged> complete_sign_in_async(std::shared_ptr<AuthClient> auth, rt::Runtime& rt,
                                             std::string callback_url) {
  auto exchange = auth->sign_in_exchange(callback_url);
  AuthResult<TokenResponse> answer = unexpected(AuthError::link_expired());
  if (exchange) {
    answer = co_await post_token_form_async(*auth, rt, std::move(*exchange));
  } else {
    answer = unexpected(std::move(exchange).error());
  }
  AuthClient* a = auth.get();
  AuthResult<TokenResponse>* got = &answer;
  auto finish = [a, got] { return a->finish_sign_in(std::move(*got)); };
  co_return co_await rt::run_blocking(rt, finish);
}

void start_sign_in_completion(std::shared_ptr<AuthClient> auth, rt::Runtime& rt, std::string callback_url) {
  rt::spawn(
      rt,
      [](std::shared_ptr<AuthClient> a, rt::Runtime* r, std::string url) -> rt::Task<void> {
        (void)co_await complete_sign_in_async(std::move(a), *r, std::move(url));
      }(std::move(auth), &rt, std::move(callback_url)),
      "sign-in");
}

rt::Task<void> refresh_task_wake_async(AuthClient& auth, rt::Runtime& rt, const rt::StopSignal* stop) {
  AuthClient* a = &auth;
  auto due = [a] { return refresh_task_due(*a); };
  if (!co_await rt::run_blocking(rt, due)) co_return;
  (void)co_await refresh_tokens_async(auth, rt, stop);
}

rt::Task<ApiResult<RawAnswer>> api_send_async(const ApiClient& client, rt::Runtime& rt, Method method,
                                              std::string path, Pairs query,
                                              std::optional<json::Json> body,
                                              const rt::StopSignal* stop) {
  auto call = ApiCall::begin(client, method, path, query, body);
  if (!call) co_return unexpected(std::move(call).error());
  for (;;) {
    AuthResult<std::string> token = co_await access_token_async(*client.auth, rt, stop);
    if (!token) co_return unexpected(ApiCallError::from_auth(std::move(token).error()));
    Result<net::HttpResponse> response = co_await send(rt, *client.http, call->request(*token), stop);
    if (auto outcome = call->settle(std::move(response), *token)) co_return std::move(*outcome);
  }
}

rt::Task<ApiResult<json::Json>> api_request_json_async(const ApiClient& client, rt::Runtime& rt,
                                                       Method method, std::string path, Pairs query,
                                                       std::optional<json::Json> body,
                                                       const rt::StopSignal* stop) {
  co_return co_await api_request_async<json::Json>(
      client, rt, method, std::move(path), std::move(query), std::move(body),
      [](const json::Json& v) -> Result<json::Json> { return v; }, stop);
}

}  // namespace tre::api
