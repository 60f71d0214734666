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

ApiResult<ApiCall> ApiCall::begin(const ApiClient& client, Method method, std::string_view path,
                                  const Pairs& query, const std::optional<json::Json>& body) {
  ApiCall call;
  if (body) {
    try {
      call.body_ = json::write_compact(*body);
    } catch (...) {
      return unexpected(ApiCallError::network_unsent());  // e.g. a text that is not UTF-8
    }
  }
  call.auth_ = client.auth.get();
  call.method_ = method == Method::Get ? "GET" : "POST";
  call.url_ = with_query(client.root + std::string(path), query);
  return call;
}

net::HttpRequest ApiCall::request(const std::string& token) const {
  net::HttpRequest request;
  request.method = method_;
  request.url = url_;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  net::accept_json(request);
  if (body_) {
    request.body = *body_;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return request;
}

std::optional<ApiResult<RawAnswer>> ApiCall::settle(Result<net::HttpResponse> response,
                                                    const std::string& token) {
  if (!response) {
    return unexpected(net::failed_before_sending(response.error()) ? ApiCallError::network_unsent()
                                                                   : ApiCallError::network());
  }
  const long status = response->status;
  if (status == 401 && !retried_) {
    retried_ = true;
    auth_->invalidate_access_token(token);
    return std::nullopt;
  }
  if (status >= 200 && status <= 299) {
    return RawAnswer{static_cast<std::uint16_t>(status), std::move(response->body)};
  }
  return unexpected(error_for_answer(static_cast<unsigned>(status), response->body));
}

ApiResult<RawAnswer> api_send(const ApiClient& client, Method method, std::string_view path,
                              const Pairs& query, const std::optional<json::Json>& body) {
  auto call = ApiCall::begin(client, method, path, query, body);
  if (!call) return unexpected(std::move(call).error());
  for (;;) {
    auto token = client.auth->access_token();
    if (!token) return unexpected(ApiCallError::from_auth(std::move(token).error()));
    if (auto outcome = call->settle(client.http->perform(call->request(*token)), *token)) {
      return std::move(*outcome);
    }
  }
}

ApiResult<json::Json> api_request_json(const ApiClient& client, Method method,
                                       std::string_view path, const Pairs& query,
                                       const std::optional<json::Json>& body) {
  return api_request<json::Json>(client, method, path, query, body,
                                 [](const json::Json& v) -> Result<json::Json> { return v; });
}

}  // namespace tre::api
