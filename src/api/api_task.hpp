#pragma once
// The airline's web API and token endpoint awaited from a task: each request goes out on the shared
// HTTP client's loop and the task holds no thread while the service answers, so any number of
// calls run at once and a slow one never makes another wait. Only the credential store, which
// blocks, still goes to the blocking pool, for the moment it takes.
//
// The blocking forms (api/api_client.hpp, api/auth_client.hpp) behave the same: same requests,
// same outcomes, one refresh at a time across both.
//
// A stop signal, where one is given, ends a request under way at once with a failure (a network
// failure to the caller); it must outlive the call.
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "core/runtime.hpp"

namespace tre::api {

// ---- the token endpoint -----------------------------------------------------------------------

// AuthClient::post_token_form, awaited.
rt::Task<AuthResult<TokenResponse>> post_token_form_async(const AuthClient& auth, rt::Runtime& rt,
                                                          Pairs pairs,
                                                          const rt::StopSignal* stop = nullptr);

// AuthClient::refresh_tokens, awaited: waits for its turn without holding a thread.
rt::Task<AuthResult<std::string>> refresh_tokens_async(AuthClient& auth, rt::Runtime& rt,
                                                       const rt::StopSignal* stop = nullptr);

// AuthClient::access_token, awaited.
rt::Task<AuthResult<std::string>> access_token_async(AuthClient& auth, rt::Runtime& rt,
                                                     const rt::StopSignal* stop = nullptr);

// AuthClient::complete_sign_in, awaited; the task keeps the client alive.
rt::Task<AuthChanged> complete_sign_in_async(std::shared_ptr<AuthClient> auth, rt::Runtime& rt,
                                             std::string callback_url);
// The same as a task of its own, for the deep-link handler: the outcome reaches the page only as
// "auth-changed".
void start_sign_in_completion(std::shared_ptr<AuthClient> auth, rt::Runtime& rt, std::string callback_url);

// refresh_task_wake, awaited.
rt::Task<void> refresh_task_wake_async(AuthClient& auth, rt::Runtime& rt,
                                       const rt::StopSignal* stop = nullptr);

// ---- the web API ------------------------------------------------------------------------------

// api_send, awaited. `client` must outlive the call.
rt::Task<ApiResult<RawAnswer>> api_send_async(const ApiClient& client, rt::Runtime& rt, Method method,
                                              std::string path, Pairs query = {},
                                              std::optional<json::Json> body = std::nullopt,
                                              const rt::StopSignal* stop = nullptr);

// api_request, awaited.
template <class T, class Read>
rt::Task<ApiResult<T>> api_request_async(const ApiClient& client, rt::Runtime& rt, Method method,
                                         std::string path, Pairs query, std::optional<json::Json> body,
                                         Read read, const rt::StopSignal* stop = nullptr) {
  ApiResult<RawAnswer> raw =
      co_await api_send_async(client, rt, method, std::move(path), std::move(query), std::move(body), stop);
  co_return decode_answer<T>(std::move(raw), read);
}

// api_request_json, awaited.
rt::Task<ApiResult<json::Json>> api_request_json_async(const ApiClient& client, rt::Runtime& rt,
                                                       Method method, std::string path,
                                                       Pairs query = {},
                                                       std::optional<json::Json> body = std::nullopt,
                                                       const rt::StopSignal* stop = nullptr);

}  // namespace tre::api
