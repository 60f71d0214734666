#pragma once
// The one shared HTTP client of the program (libcurl): user agent "TrelonACARS/<version>",
// connect time-out 10 s, whole-request time-out 30 s, server certificates checked against the
// system store (plus an optional extra CA file for tests), no redirects followed, no proxy for
// loopback addresses (nor for the hosts the environment's no_proxy lists), http and https only.
//
// A request's Result fails only for a network-level failure (no connection, TLS failure, time-out);
// any HTTP status, 4xx and 5xx included, is a response. The failure's message is a technical detail
// for the log: callers show their own sentence.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tre::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary twice when it is built inside
// a co_await expression (`co_await request(rt, client, {...})`); a constructor avoids that.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_, Headers headers_ = {},
              std::optional<std::string> body_ = std::nullopt)
      : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // sent only when present
  // Per-request limits; unset means the client's own (HttpOptions).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names lower-cased, in the order received
  std::string body;

  // The first value of the header `name` (matched without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  std::string user_agent;  // default: "TrelonACARS/" + program version
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};  // from the start of connecting to the last body byte
  std::optional<std::string> extra_ca_file;  // PEM; trusted besides the system store (tests use it)
  // An answer body larger than this fails the request instead of growing memory without bound.
  std::size_t max_body_bytes = 16u << 20;
};

// "TrelonACARS/" followed by the program version.
std::string default_user_agent();

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking; safe to call from several threads at once. Tasks await it through the blocking pool
  // (see net/http_task.hpp).
  Result<HttpResponse> perform(const HttpRequest& request) const;

  const HttpOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds "Accept: application/json".
void accept_json(HttpRequest& request);

}  // namespace tre::net
