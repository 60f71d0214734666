#pragma once
// The one authenticated request of the airline's web API: bearer token from the sign-in store,
// one refresh and one repeat after a 401, the answer decoded as the caller asks, and every failure
// turned into an ApiCallError whose text is the sentence the pilot sees.
//
// Blocking: tasks run it on the blocking pool. Redirects are never followed (the shared HTTP client
// does not follow them), so a bearer token only ever goes to the API root.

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

namespace tre::net {
class HttpClient;
}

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
  auto raw = api_send(client, method, path, query, body);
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

// The answer as a JSON value, passed on unchanged.
ApiResult<json::Json> api_request_json(const ApiClient& client, Method method,
                                       std::string_view path, const Pairs& query = {},
                                       const std::optional<json::Json>& body = std::nullopt);

}  // namespace tre::api
