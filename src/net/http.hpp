#pragma once
// The one shared HTTP client of the program (libcurl): user agent "TrelonACARS/<version>",
// connect time-out 10 s, whole-request time-out 30 s, server certificates checked against the
// system store (plus an optional extra CA file for tests), no redirects followed, no proxy for
// loopback addresses.
//
// A request's Result fails only for a network-level failure (no connection, TLS failure, time-out);
// any HTTP status, 4xx and 5xx included, is a response.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tre::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // sent only when present
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names lower-cased
  std::string body;
};

struct HttpOptions {
  std::string user_agent;  // default: "TrelonACARS/" + program version
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::optional<std::string> extra_ca_file;  // tests trust their own CA through this
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();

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
