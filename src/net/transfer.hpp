#pragma once
// One HTTP exchange on a libcurl easy handle. Everything the handle points at (URL, headers, body,
// CA blob, error buffer, the answer being read) lives in the Transfer, so the handle can run on
// the client's shared multi handle, or on its own where that loop cannot be waited for.
//
// Internal to src/net.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "core/result.hpp"
#include "net/http.hpp"

namespace tre::net::detail {

// What every transfer of one client shares; fixed when the client is built.
struct ClientConfig {
  HttpOptions options;
  std::string no_proxy;
  std::optional<std::string> ca_blob;      // system bundle followed by the extra CA
  std::optional<std::string> setup_error;  // every request fails with it
  std::atomic<std::size_t> connections_opened{0};
};

using Completion = std::function<void(Result<HttpResponse>)>;

class Transfer {
 public:
  // A handle set up for `request`, or the failure that keeps it from being sent.
  static Result<std::shared_ptr<Transfer>> create(std::shared_ptr<ClientConfig> config, HttpRequest request,
                                                  Completion done);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // What the exchange gave once libcurl reports it done with `code`.
  Result<HttpResponse> outcome(CURLcode code);
  // Hands `result` to the completion, once; later calls do nothing. Never call it under a lock
  // the completion might take.
  void complete(Result<HttpResponse> result);
  bool completed() const;

 private:
  Transfer() = default;
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static size_t on_header(char* data, size_t size, size_t count, void* user);

  std::shared_ptr<ClientConfig> config_;
  HttpRequest request_;
  HttpResponse response_;
  std::size_t max_body_ = 0;
  bool too_large_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_blob ca_{};
  mutable std::mutex mutex_;
  Completion done_;  // emptied by the first `complete`
};

// Failure for a request that never reached libcurl's transfer, in the usual form.
Error request_failure(const std::string& method, std::string_view detail);
// Failure of a request of which no byte was written; `failed_before_sending` knows it.
Error unsent_failure(const std::string& method, std::string_view detail);

}  // namespace tre::net::detail
