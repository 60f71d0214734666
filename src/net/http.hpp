#pragma once
// The one shared HTTP client of the program (libcurl): user agent "TrelonACARS/<version>",
// connect time-out 10 s, whole-request time-out 30 s, server certificates checked against the
// system store (plus an optional extra CA file for tests), no redirects followed, no proxy for
// loopback addresses (nor for the hosts the environment's no_proxy lists), http and https only.
//
// Every request of a client runs on one libcurl multi handle driven by an Asio io_context (the
// task runtime's, or a thread of the client's own): no thread per request, any number of requests
// at once, and one connection cache kept alive between requests to the same server.
//
// A request's Result fails only for a network-level failure (no connection, TLS failure, time-out,
// an answer over the size cap, cancellation); any HTTP status, 4xx and 5xx included, is a response.
// The failure's message is a technical detail for the log (it never holds the URL): callers show
// their own sentence.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tre::rt {
class Runtime;
}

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

// Whether a request's failure came before any byte of it was written (no connection could be made,
// no TLS session): the server cannot have acted on it. Any other failure may have reached it.
bool failed_before_sending(const Error& failure);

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
  // Runs its transfers on a network thread of its own (tools and tests without a task runtime).
  explicit HttpClient(HttpOptions options = {});
  // Runs its transfers on the runtime's task threads; the runtime must outlive the client.
  explicit HttpClient(rt::Runtime& runtime, HttpOptions options = {});
  // Requests still running end with a failure.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A request under way.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Ends the request early: its completion gets a failure, unless the answer came first.
    // Thread-safe; repeatable.
    virtual void cancel() = 0;
  };
  using Completion = std::function<void(Result<HttpResponse>)>;

  // Starts a request and returns at once. `done` is called exactly once, on a thread of the
  // client's loop (or at once on this thread when the request cannot even start): it must not
  // block; hand the result on. Tasks use net::request (net/http_task.hpp) instead.
  std::shared_ptr<Pending> start(HttpRequest request, Completion done) const;

  // Blocking; safe to call from several threads at once, and meant for threads that may block
  // (the blocking pool, the main thread, tests): it waits on the shared loop like any other
  // request. Called from a thread that runs the client's own loop (a task, a completion), it
  // cannot wait for that loop: the transfer then runs there and then on a connection of its own,
  // holding that thread for its whole length, so tasks await net::request instead. When the
  // runtime stops while it waits, it fails instead of waiting for ever.
  Result<HttpResponse> perform(const HttpRequest& request) const;

  // Ends every request under way with a failure, now and from then on (shutdown: nothing waits
  // on an answer any more), and lets go of the connections. Thread-safe; repeatable.
  void close() const;

  const HttpOptions& options() const;
  // Connections opened so far (a request that reuses a kept-alive one opens none).
  std::size_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds "Accept: application/json".
void accept_json(HttpRequest& request);

// The text without the spaces and tabs around it and a line's trailing CR LF: what HTTP allows
// around a header's name and value, and around a list read from the environment.
std::string_view trim_http_space(std::string_view s);

}  // namespace tre::net
