#include "net/http_task.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace tre::net {

namespace {

namespace asio = boost::asio;
using Outcome = std::optional<Result<HttpResponse>>;

// The request under way, as far as a cancellation that may come from another thread, even before
// the request has started, can see it.
class CancelBox {
 public:
  void cancel() {
    std::shared_ptr<HttpClient::Pending> pending;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      pending = pending_;
    }
    if (pending) pending->cancel();
  }
  void set(std::shared_ptr<HttpClient::Pending> pending) {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      pending_ = pending;
      cancelled = cancelled_;
    }
    if (cancelled) pending->cancel();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<HttpClient::Pending> pending_;
};

// The awaiting task's completion handler, kept where the client's completion (a copyable function)
// can reach it.
template <class Handler>
struct Waiting {
  explicit Waiting(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

struct StartRequest {
  const HttpClient* client;

  template <class Handler>
  void operator()(Handler handler, HttpRequest req) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto box = std::make_shared<CancelBox>();
    if (slot.is_connected()) slot.assign([box](asio::cancellation_type) { box->cancel(); });
    auto waiting = std::make_shared<Waiting<Handler>>(std::move(handler));
    auto pending = client->start(std::move(req), [waiting, ex](Result<HttpResponse> r) {
      asio::post(ex, [waiting, r = std::move(r)]() mutable {
        auto s = asio::get_associated_cancellation_slot(waiting->handler);
        if (s.is_connected()) s.clear();
        std::move(waiting->handler)(std::exception_ptr(), Outcome(std::move(r)));
      });
    });
    box->set(std::move(pending));
  }
};

rt::Task<Outcome> start_request(const HttpClient& client, HttpRequest req) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
      StartRequest{&client}, asio::use_awaitable, std::move(req));
}

}  // namespace

rt::Task<Result<HttpResponse>> request(rt::Runtime&, const HttpClient& client, HttpRequest req) {
  Outcome out = co_await start_request(client, std::move(req));
  co_return std::move(*out);
}

rt::Task<Result<HttpResponse>> request(rt::Runtime& rt, std::shared_ptr<const HttpClient> client,
                                       HttpRequest req) {
  // The frame holds the client until the answer is in.
  Outcome out = co_await start_request(*client, std::move(req));
  (void)rt;
  co_return std::move(*out);
}

rt::Task<Result<HttpResponse>> request(rt::Runtime&, const HttpClient& client, HttpRequest req,
                                       const rt::StopSignal& stop) {
  const std::string method = req.method;
  if (stop.stop_requested()) co_return fail(method + " request failed: stopped");
  struct Shared {
    std::mutex mutex;
    Outcome result;
  };
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<HttpClient::Pending> pending;
  constexpr int kAnswered = 0;
  constexpr int kStopped = 1;
  // Named, not a temporary inside the co_await: see the note on g++ 12 in core/runtime.hpp.
  auto begin = [&](std::shared_ptr<rt::detail::Resumer> r) {
    pending = client.start(std::move(req), [shared, r](Result<HttpResponse> answer) {
      {
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(answer));
      }
      r->resume(kAnswered);
    });
    stop.resume_on_stop(r, kStopped);
  };
  const int why = co_await rt::detail::park(std::move(begin));
  if (why == kStopped) {
    pending->cancel();
    co_return fail(method + " request failed: stopped");
  }
  std::lock_guard lock(shared->mutex);
  co_return std::move(*shared->result);
}

}  // namespace tre::net
