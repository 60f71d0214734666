// The client's shared loop: many requests at once without a thread each, one connection cache,
// cancellation, and blocking callers on any thread.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "net/http.hpp"
#include "net/http_task.hpp"

namespace tre::net {
namespace {

using testing::answer;
using testing::answer_keep_alive;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Held requests answer only when the test says so; everything else at once.
LoopbackServer slow_and_fast() {
  return LoopbackServer([](const ReceivedRequest& req) -> std::optional<std::string> {
    if (req.target.starts_with("/slow")) return std::nullopt;
    return answer(200, "OK", req.target);
  });
}

std::size_t held(const LoopbackServer& s) {
  std::size_t n = 0;
  for (const auto& r : s.requests()) n += r.target.starts_with("/slow") ? 1 : 0;
  return n;
}

rt::Task<void> fetch_into(rt::Runtime& rt, std::shared_ptr<const HttpClient> client, std::string url,
                          std::promise<Result<HttpResponse>>* out) {
  auto r = co_await request(rt, std::move(client), HttpRequest("GET", std::move(url)));
  out->set_value(std::move(r));
}

// Four requests the server holds take no thread and no turn from a fifth: with one task thread
// and one blocking thread, the fifth is answered while all four still wait.
TEST(HttpLoop, FourSlowRequestsDoNotDelayAFifth) {
  LoopbackServer server = slow_and_fast();
  rt::Runtime runtime(1, 1);
  auto client = std::make_shared<const HttpClient>(runtime);

  std::vector<std::promise<Result<HttpResponse>>> slow(4);
  std::vector<std::future<Result<HttpResponse>>> slow_results;
  for (auto& p : slow) slow_results.push_back(p.get_future());
  for (std::size_t i = 0; i < slow.size(); ++i) {
    rt::spawn(runtime, fetch_into(runtime, client, server.url("/slow/" + std::to_string(i)), &slow[i]));
  }
  server.wait_until([](const LoopbackServer& s) { return held(s) == 4; });

  std::promise<Result<HttpResponse>> fast;
  rt::spawn(runtime, fetch_into(runtime, client, server.url("/fast"), &fast));
  auto fifth = fast.get_future().get();
  ASSERT_TRUE(fifth.ok()) << fifth.error().message;
  EXPECT_EQ(fifth->body, "/fast");
  for (auto& f : slow_results) {
    EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }

  // A blocking caller waits on the same loop, also while the four are held.
  auto blocking = client->perform(HttpRequest("GET", server.url("/fast-blocking")));
  ASSERT_TRUE(blocking.ok()) << blocking.error().message;

  server.release_held(answer(200, "OK", "late"));
  for (auto& f : slow_results) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "late");
  }
}

// Requests to one server share a kept-alive connection; a request that is not safe to repeat
// always gets a new one.
TEST(HttpLoop, ConnectionsAreKeptAliveAndShared) {
  LoopbackServer server([](const ReceivedRequest& req) { return answer_keep_alive(200, "OK", req.target); });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.perform(HttpRequest("GET", server.url("/n/" + std::to_string(i))));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);

  ASSERT_TRUE(client.perform(HttpRequest("POST", server.url("/report"), {}, "{}")).ok());
  EXPECT_EQ(server.connections(), 2u);
  ASSERT_TRUE(client.perform(HttpRequest("PUT", server.url("/put"), {}, "{}")).ok());
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(client.connections_opened(), 2u);
}

// A kept-alive connection that the server closes without answering: a GET is sent once more on a
// new connection; a POST, which the server may already have acted on, is not.
TEST(HttpLoop, OnlyRequestsSafeToRepeatAreResentAfterAClosedConnection) {
  for (const std::string method : {"GET", "POST"}) {
    std::atomic<int> seen{0};
    LoopbackServer server([&](const ReceivedRequest& req) -> std::optional<std::string> {
      // The second request of the run meets a connection that closes without a word.
      if (++seen == 2) return std::string();
      return answer_keep_alive(200, "OK", req.method);
    });
    HttpClient client;
    ASSERT_TRUE(client.perform(HttpRequest("GET", server.url("/warm"))).ok());
    auto r = client.perform(HttpRequest(method, server.url("/x"), {}, method == "POST" ? "{}" : std::optional<std::string>()));
    std::size_t sends = 0;
    for (const auto& q : server.requests()) sends += q.target == "/x" ? 1 : 0;
    if (method == "GET") {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(sends, 2u);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(sends, 1u);
    }
  }
}

TEST(HttpLoop, AStopSignalEndsTheRequestAndLetsGoOfItsConnection) {
  LoopbackServer server = slow_and_fast();
  rt::Runtime runtime(1, 1);
  HttpClient client(runtime);
  rt::StopSignal stop;
  std::promise<Result<HttpResponse>> out;
  rt::spawn(runtime, [](rt::Runtime& rt, const HttpClient& c, std::string url, rt::StopSignal s,
                        std::promise<Result<HttpResponse>>* p) -> rt::Task<void> {
    p->set_value(co_await request(rt, c, HttpRequest("GET", std::move(url)), s));
  }(runtime, client, server.url("/slow"), stop, &out));
  server.wait_until([](const LoopbackServer& s) { return held(s) == 1; });

  stop.request_stop();
  auto r = out.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("stopped"), std::string::npos) << r.error().message;
  server.wait_until([](const LoopbackServer& s) { return s.held_closed_by_client() == 1; });

  // Already stopped: nothing is sent.
  std::promise<Result<HttpResponse>> again;
  rt::spawn(runtime, [](rt::Runtime& rt, const HttpClient& c, std::string url, rt::StopSignal s,
                        std::promise<Result<HttpResponse>>* p) -> rt::Task<void> {
    p->set_value(co_await request(rt, c, HttpRequest("GET", std::move(url)), s));
  }(runtime, client, server.url("/fast"), stop, &again));
  EXPECT_FALSE(again.get_future().get().ok());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpLoop, CancellingTheAwaitingOperationEndsTheRequest) {
  LoopbackServer server = slow_and_fast();
  rt::Runtime runtime(1, 1);
  auto client = std::make_shared<const HttpClient>(runtime);
  boost::asio::cancellation_signal cancel;
  std::promise<Result<HttpResponse>> out;
  boost::asio::co_spawn(runtime.executor(),
                        fetch_into(runtime, client, server.url("/slow"), &out),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  server.wait_until([](const LoopbackServer& s) { return held(s) == 1; });
  // The signal belongs to the task's executor: emitted there.
  boost::asio::post(runtime.executor(), [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto r = out.get_future().get();
  EXPECT_FALSE(r.ok());
  server.wait_until([](const LoopbackServer& s) { return s.held_closed_by_client() == 1; });
}

// A blocking call from a thread that runs the loop cannot wait for that loop: it still gets its
// answer. And once the runtime stops, a blocking caller is let go instead of waiting for ever.
TEST(HttpLoop, BlockingCallsNeverWaitForAStoppedOrBusyLoop) {
  LoopbackServer server([](const ReceivedRequest& req) { return answer(200, "OK", req.target); });
  {
    rt::Runtime runtime(1, 1);
    HttpClient client(runtime);
    auto body = rt::block_on(runtime, [](const HttpClient& c, std::string url) -> rt::Task<std::string> {
      auto r = c.perform(HttpRequest("GET", url));  // on the loop's only thread
      co_return r.ok() ? r->body : r.error().message;
    }(client, server.url("/inside")));
    EXPECT_EQ(body, "/inside");
  }
  LoopbackServer silent([](const ReceivedRequest&) { return std::nullopt; });
  rt::Runtime runtime(1, 1);
  HttpClient client(runtime);
  std::thread stopper([&] {
    silent.wait_until([](const LoopbackServer& s) { return s.requests().size() == 1; });
    runtime.stop();
  });
  auto r = client.perform(HttpRequest("GET", silent.url("/never")));
  stopper.join();
  EXPECT_FALSE(r.ok());
}

// Closing the client ends what is still running with a failure; nothing is left waiting.
TEST(HttpLoop, ClosingTheClientEndsRunningRequests) {
  LoopbackServer server = slow_and_fast();
  std::promise<Result<HttpResponse>> out;
  {
    HttpClient client;
    client.start(HttpRequest("GET", server.url("/slow")), [&out](Result<HttpResponse> r) { out.set_value(std::move(r)); });
    server.wait_until([](const LoopbackServer& s) { return held(s) == 1; });
  }
  auto r = out.get_future().get();
  EXPECT_FALSE(r.ok());
  server.wait_until([](const LoopbackServer& s) { return s.held_closed_by_client() == 1; });
}

// Failures are for the log: they never carry the address, which may hold what the log must not.
TEST(HttpLoop, FailureTextsLeaveTheAddressOut) {
  HttpClient client;
  const std::string port = std::to_string(testing::closed_port());
  auto r = client.perform(HttpRequest("GET", "http://127.0.0.1:" + port + "/secret?token=abc"));
  ASSERT_FALSE(r.ok());
  for (const std::string& part : {std::string("127.0.0.1"), port, std::string("secret"), std::string("token")}) {
    EXPECT_EQ(r.error().message.find(part), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace tre::net

namespace tre::net {
namespace {

// A shutdown may end the runtime before the client: what was running ends with a failure, later
// requests fail at once, and the client still closes cleanly.
TEST(HttpLoop, AClientMayOutliveItsRuntime) {
  LoopbackServer server = slow_and_fast();
  std::unique_ptr<HttpClient> client;
  std::promise<Result<HttpResponse>> out;
  {
    rt::Runtime runtime(1, 1);
    client = std::make_unique<HttpClient>(runtime);
    client->start(HttpRequest("GET", server.url("/slow")), [&out](Result<HttpResponse> r) { out.set_value(std::move(r)); });
    server.wait_until([](const LoopbackServer& s) { return held(s) == 1; });
  }
  EXPECT_FALSE(out.get_future().get().ok());
  EXPECT_FALSE(client->perform(HttpRequest("GET", server.url("/fast"))).ok());
  client.reset();
  server.wait_until([](const LoopbackServer& s) { return s.held_closed_by_client() == 1; });
}

}  // namespace
}  // namespace tre::net
