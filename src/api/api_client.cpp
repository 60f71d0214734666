#include "api/api_client.hpp"

#include "net/http.hpp"

namespace tre::api {

ApiClient ApiClient::for_auth(std::shared_ptr<AuthClient> auth) {
  ApiClient c;
  c.base_url = trim_trailing_slashes(auth->base_url());
  c.root = c.base_url + "/api/acars/v1";
  c.http = auth->http();
  c.auth = std::move(auth);
  return c;
}

ApiResult<RawAnswer> api_send(const ApiClient& client, Method method, std::string_view path,
                              const Pairs& query, const std::optional<json::Json>& body) {
  std::optional<std::string> body_text;
  if (body) {
    try {
      body_text = json::write_compact(*body);
    } catch (...) {
      return unexpected(ApiCallError::network());  // e.g. a text that is not UTF-8
    }
  }

  bool retried = false;
  for (;;) {
    auto token = client.auth->access_token();
    if (!token) return unexpected(ApiCallError::from_auth(std::move(token).error()));

    net::HttpRequest request;
    request.method = method == Method::Get ? "GET" : "POST";
    request.url = with_query(client.root + std::string(path), query);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    net::accept_json(request);
    if (body_text) {
      request.body = *body_text;
      request.headers.emplace_back("Content-Type", "application/json");
    }

    auto response = client.http->perform(request);
    if (!response) return unexpected(ApiCallError::network());
    const long status = response->status;
    if (status == 401 && !retried) {
      retried = true;
      client.auth->invalidate_access_token(*token);
      continue;
    }
    if (status >= 200 && status <= 299) {
      return RawAnswer{static_cast<std::uint16_t>(status), std::move(response->body)};
    }
    return unexpected(error_for_answer(static_cast<unsigned>(status), response->body));
  }
}

ApiResult<json::Json> api_request_json(const ApiClient& client, Method method,
                                       std::string_view path, const Pairs& query,
                                       const std::optional<json::Json>& body) {
  return api_request<json::Json>(client, method, path, query, body,
                                 [](const json::Json& v) -> Result<json::Json> { return v; });
}

}  // namespace tre::api
