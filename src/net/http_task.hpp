#pragma once
// Awaiting an HTTP request from a task: the transfer runs on the client's shared loop, holding no
// thread while it waits, and the task resumes on its own executor with the result.
//
// Cancelling the awaiting operation (an Asio cancellation signal bound to it) or requesting the
// given stop signal ends the transfer at once: libcurl lets go of it and the task gets a failure.
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <memory>

#include "core/runtime.hpp"
#include "net/http.hpp"

namespace tre::net {

// `client` must outlive the request. `rt` is the runtime the awaiting task runs on.
rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, const HttpClient& client, HttpRequest req);

// The same, keeping a shared client alive for the transfer.
rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, std::shared_ptr<const HttpClient> client,
                                       HttpRequest req);

// The same, ended early with a failure when `stop` is requested (at once when it already was).
rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, const HttpClient& client, HttpRequest req,
                                       const rt::StopSignal& stop);

}  // namespace tre::net
