#pragma once
// Awaiting an HTTP request from a task: the transfer runs on the runtime's blocking pool and the task
// resumes on its own executor with the result.
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <memory>
#include <utility>

#include "core/runtime.hpp"
#include "net/http.hpp"

namespace tre::net {

// `client` must outlive the request.
inline rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, const HttpClient& client,
                                              HttpRequest req) {
  return rt::run_blocking(rt, [&client, req = std::move(req)] { return client.perform(req); });
}

// The same, keeping a shared client alive for the transfer.
inline rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, std::shared_ptr<const HttpClient> client,
                                              HttpRequest req) {
  return rt::run_blocking(rt, [client = std::move(client), req = std::move(req)] {
    return client->perform(req);
  });
}

}  // namespace tre::net
