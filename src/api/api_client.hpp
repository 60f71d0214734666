#pragma once
// The one authenticated request of the airline's web API: bearer token from the sign-in store,
// one refresh and one repeat after a 401, the answer decoded as the caller asks, and every failure
// turned into an ApiCallError whose text is the sentence the pilot sees.
//
// The calls here block, for threads that may block (a caller on the blocking pool, tests). Tasks
// await the forms in api/api_task.hpp (api_request_async and its kin), which hold no thread while
// the service answers. Redirects are never followed (the shared HTTP client does not follow them),
// so a bearer token only ever goes to the API root.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/auth_client.hpp"
#include "api/errors.hpp"
#include "core/result.hpp"
#include "api/wire.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace tre::api {

template <class T>
using ApiResult = Result<T, ApiCallError>;

enum class Method { Get, Post };

struct ApiClient {
  std::string base_url;  // no trailing "/"
  std::string root;      // base URL + "/api/acars/v1"
  std::shared_ptr<const net::HttpClient> http;
  std::shared_ptr<AuthClient> auth;

  // The client of `auth`'s base URL, sharing its HTTP client.
  static ApiClient for_auth(std::shared_ptr<AuthClient> auth);
};

// A successful (2xx) answer, undecoded.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// One call of the web API, from its request to its outcome; both forms of api_send run it, each
// with its own way of getting the token and sending.
class ApiCall {
 public:
  // Fails (as a network failure) when the body cannot be written as JSON.
  static ApiResult<ApiCall> begin(const ApiClient& client, Method method, std::string_view path,
                                  const Pairs& query, const std::optional<json::Json>& body);
  // The request to send with `token`.
  net::HttpRequest request(const std::string& token) const;
  // What the answer to the request sent with `token` means; none when the request goes out once
  // more (a first 401: the token is dropped and a new one is fetched).
  std::optional<ApiResult<RawAnswer>> settle(Result<net::HttpResponse> response, const std::string& token);

 private:
  ApiCall() = default;
  AuthClient* auth_ = nullptr;
  std::string method_;
  std::string url_;
  std::optional<std::string> body_;
  bool retried_ = false;
};

// A 2xx answer decoded with `read`; see api_request.
template <class T, class Read>
ApiResult<T> decode_answer(ApiResult<RawAnswer> raw, Read& read) {
  if (!raw) return unexpected(std::move(raw).error());
  auto unexpected_answer = [&] {
    return unexpected(ApiCallError::with_message(std::string(sentence::kUnexpected), raw->status));
  };
  auto doc = json::parse_strict(raw->body);
  if (!doc) return unexpected_answer();
  auto value = read(*doc);
  if (!value) return unexpected_answer();
  return T(std::move(*value));
}

// Sends one request (repeated once after a 401) and gives the 2xx answer or the call's error.
// `path` is appended to the root unchanged and begins with "/"; identifiers inside it go through
// path_segment. Query pairs are form-encoded in order; the body, when present, is sent as compact
// JSON.
ApiResult<RawAnswer> api_send(const ApiClient& client, Method method, std::string_view path,
                              const Pairs& query = {},
                              const std::optional<json::Json>& body = std::nullopt);

// The 2xx answer decoded with `read` (any callable json::Json -> Result<T>); a body that is not
// JSON or does not fit gives "Unexpected response from Trelon Vorurura." with the answer's status.
template <class T, class Read>
ApiResult<T> api_request(const ApiClient& client, Method method, std::string_view path,
                         const Pairs& query, const std::optional<json::Json>& body, Read read) {
  return decode_answer<T>(api_send(client, method, path, query, body), read);
}

// The answer as a JSON value, passed on unchanged.
ApiResult<json::Json> api_request_json(const ApiClient& client, Method method,
                                       std::string_view path, const Pairs& query = {},
                                       const std::optional<json::Json>& body = std::nullopt);

}  // namespace tre::api
