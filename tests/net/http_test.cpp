#include "net/http.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "loopback_server.hpp"
#include "net/http_task.hpp"

namespace tre::net {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// The literal string and the program_version() form must both match, so a change to
// program_version() fails the first expectation while the second still passes.
TEST(HttpClient, UserAgentIsTheProductAndVersion) {
  EXPECT_EQ(default_user_agent(), "TrelonACARS/0.3.13");
  EXPECT_EQ(default_user_agent(), std::string("TrelonACARS/") + program_version());
  HttpClient client;
  EXPECT_EQ(client.options().user_agent, "TrelonACARS/0.3.13");
  EXPECT_EQ(client.options().connect_timeout, 10s);
  EXPECT_EQ(client.options().request_timeout, 30s);

  LoopbackServer server([](const ReceivedRequest&) { return answer(204, "No Content"); });
  // Brace order is method, url, headers, body; std::nullopt means the request has no body at all.
  auto r = client.perform({"GET", server.url("/"), {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  // header() lower-cases only the stored name before comparing, so the name passed in must already
  // be lower case.
  EXPECT_EQ(server.requests()[0].header("user-agent"), "TrelonACARS/0.3.13");
}

// What each kind of request puts on the wire.
TEST(HttpClient, RequestLineHeadersAndBodyOnTheWire) {
  // content_length is compared as an optional. GET and DELETE without a body expect no header at
  // all, while a POST without a body expects "0".
  struct Case {
    const char* name;
    HttpRequest request;
    std::string method;
    std::optional<std::string> content_length;  // none: no Content-Length header at all
    std::string body;
  };
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK"); });
  const Headers json = {{"Content-Type", "application/json"}, {"X-Trace", "a b"}};
  // The expected lengths are byte counts of the bodies: {"a":1} is 7 bytes and [1,2] is 5.
  const std::vector<Case> cases = {
      {"GET without body", {"GET", server.url("/api/acars/v1/me?x=1&y=%20"), {}, std::nullopt}, "GET",
       std::nullopt, ""},
      {"POST with JSON", {"POST", server.url("/flights"), json, R"({"a":1})"}, "POST", "7", R"({"a":1})"},
      {"POST without body", {"POST", server.url("/flights/1/cancel"), {}, std::nullopt}, "POST", "0", ""},
      {"PUT with body", {"PUT", server.url("/x"), json, "[1,2]"}, "PUT", "5", "[1,2]"},
      {"DELETE without body", {"DELETE", server.url("/crew/9"), {}, std::nullopt}, "DELETE", std::nullopt,
       ""},
  };
  HttpClient client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = client.perform(c.request);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    // requests() returns a copy of everything received so far, so after the i-th perform there
    // must be i+1 entries, and the newest is the one to check.
    auto got = server.requests();
    ASSERT_EQ(got.size(), i + 1) << c.name;
    const auto& seen = got.back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    // seen.target is the path and query as sent; rebuilding the full url from it checks that the
    // query, %20 included, left the client unchanged.
    EXPECT_EQ(server.url(seen.target), c.request.url) << c.name;
    EXPECT_EQ(seen.header("content-length"), c.content_length) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    // Only the JSON cases carry headers, so only they are checked for them.
    if (!c.request.headers.empty()) {
      EXPECT_EQ(seen.header("content-type"), "application/json") << c.name;
      EXPECT_EQ(seen.header("x-trace"), "a b") << c.name;
    }
  }
}

TEST(HttpClient, AcceptJsonAddsTheHeader) {
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK", "{}"); });
  HttpRequest req{"GET", server.url("/feed"), {}, std::nullopt};
  accept_json(req);
  ASSERT_EQ(req.headers.size(), 1u);
  // On a request with no headers, accept_json leaves exactly one pair.
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  ASSERT_TRUE(HttpClient().perform(req).ok());
  EXPECT_EQ(server.requests().at(0).header("accept"), "application/json");
}

// Every status is a response, body and headers included; redirects are handed back, not followed.
TEST(HttpClient, AnyStatusIsAResponse) {
  struct Case {
    int status;
    const char* reason;
    std::string body;
  };
  const Case cases[] = {
      {200, "OK", R"({"ok":true})"},
      {302, "Found", ""},
      {401, "Unauthorized", R"({"error":"expired"})"},
      {404, "Not Found", "nothing here"},
      {426, "Upgrade Required", "{}"},
      {500, "Internal Server Error", "oops"},
      {503, "Service Unavailable", ""},
  };
  HttpClient client;
  for (const auto& c : cases) {
    // A new server per case makes the request count at the end belong to that case alone, while
    // the one client is reused across all the servers.
    LoopbackServer server([&](const ReceivedRequest&) {
      // Every answer, including the 302, carries a Location, so a followed redirect would show up
      // as a second request.
      return answer(c.status, c.reason, c.body, {{"X-Custom-Header", "Value"}, {"Location", "/elsewhere"}});
    });
    auto r = client.perform({"GET", server.url("/start"), {}, std::nullopt});
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body) << c.status;
    // The lookup by mixed-case name succeeds although the stored name is lower case, so a response
    // header lookup ignores case.
    EXPECT_EQ(r->header("X-Custom-Header"), "Value") << c.status;
    // Names arrive lower-cased.
    EXPECT_NE(std::find_if(r->headers.begin(), r->headers.end(),
                           [](const auto& h) { return h.first == "x-custom-header"; }),
              r->headers.end());
    EXPECT_EQ(server.requests().size(), 1u) << c.status << ": the Location was followed";
  }
}

TEST(HttpClient, NothingListeningIsANetworkFailure) {
  HttpClient client;
  // closed_port hands back a port whose acceptor has already closed, so the connect is refused.
  auto r = client.perform({"GET", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/",
                           {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpClient, AServerThatNeverAnswersRunsIntoTheRequestTimeout) {
  // Returning nullopt holds the connection: the request is recorded but never answered.
  LoopbackServer server([](const ReceivedRequest&) { return std::nullopt; });
  HttpOptions options;
  options.request_timeout = 150ms;
  HttpClient client(options);
  auto r = client.perform({"GET", server.url("/slow"), {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requests().size(), 1u);  // it did connect and send; the answer never came
}

TEST(HttpClient, AnAnswerOverTheSizeCapFailsAndOneAtTheCapArrives) {
  // The body is 1000 bytes against a 999 cap, one byte over; the failure text must name the cap.
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK", std::string(1000, 'x')); });
  HttpOptions options;
  options.max_body_bytes = 999;
  HttpClient client(options);
  auto over = client.perform({"GET", server.url("/big"), {}, std::nullopt});
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message.find("larger than 999 bytes"), std::string::npos) << over.error().message;

  HttpRequest exact("GET", server.url("/big"));
  exact.max_body_bytes = 1000;  // a request's own cap wins over the client's
  auto fits = client.perform(exact);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(HttpClient, ARequestsOwnTimeoutWinsOverTheClients) {
  LoopbackServer server([](const ReceivedRequest&) { return std::nullopt; });
  HttpClient client;  // 30 s by default: the request's 150 ms must be the one that ends it
  HttpRequest req("GET", server.url("/slow"));
  req.timeout = 150ms;
  auto r = client.perform(req);
  ASSERT_FALSE(r.ok());
}

TEST(HttpClient, SchemesOtherThanHttpAreRefused) {
  HttpClient client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(client.perform({"GET", url, {}, std::nullopt}).ok()) << url;
  }
}

// A proxy in the environment is not used for the loopback addresses.
TEST(HttpClient, LoopbackBypassesAConfiguredProxy) {
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK", "direct"); });
  // The proxy address is a closed port, so any request sent through it fails; success here shows
  // the direct path was taken.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  // The result is captured before any assertion, so the environment is restored even when the
  // assertion then fails.
  auto r = HttpClient().perform({"GET", server.url("/"), {}, std::nullopt});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

// Keeping the loopback addresses off the proxy must not drop the hosts the environment's own
// no_proxy list keeps off it.
TEST(HttpClient, TheEnvironmentsNoProxyListStillCounts) {
  struct Case {
    std::optional<std::string> no_proxy;
    bool via_proxy;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"example.com", true},
      {"127.0.0.2", false},
      {" example.com,127.0.0.2 ", false},
      {"*", false},
  };
  // The proxy answers for every host; the host itself (127.0.0.2 on a port where nothing listens)
  // refuses the connection, so only a request sent through the proxy succeeds.
  LoopbackServer proxy([](const ReceivedRequest&) { return answer(200, "OK", "via proxy"); });
  // The unset case expects the proxy, so the client's own loopback bypass does not cover
  // 127.0.0.2.
  const std::string target = "http://127.0.0.2:" + std::to_string(testing::closed_port()) + "/x";
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  // After each case the proxy's request total must equal the number of proxied cases so far, so a
  // direct case that reached the proxy would also fail.
  std::size_t proxied = 0;
  for (const auto& c : cases) {
    if (c.no_proxy) {
      ::setenv("no_proxy", c.no_proxy->c_str(), 1);
    } else {
      ::unsetenv("no_proxy");
    }
    auto r = HttpClient().perform({"GET", target, {}, std::nullopt});
    const std::string name = c.no_proxy.value_or("(unset)");
    if (c.via_proxy) {
      ++proxied;
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
      EXPECT_EQ(r->body, "via proxy") << name;
      // The proxy receives the absolute url as the request target.
      EXPECT_EQ(proxy.requests().back().target, target) << name;
    } else {
      EXPECT_FALSE(r.ok()) << name << ": went through the proxy";
    }
    EXPECT_EQ(proxy.requests().size(), proxied) << name;
  }
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

TEST(HttpTask, RequestsAreAwaitedFromTasks) {
  LoopbackServer server([](const ReceivedRequest& req) { return answer(200, "OK", req.target); });
  rt::Runtime runtime(2, 2);
  auto client = std::make_shared<HttpClient>();
  auto results = rt::block_on(runtime, [](rt::Runtime& rt, std::shared_ptr<HttpClient> c,
                                          std::string base) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await request(rt, *c, {"GET", base + "a", {}, std::nullopt});
    // The first await passes the client by reference and the second by shared_ptr, covering both
    // forms.
    auto b = co_await request(rt, c, {"GET", base + "b", {}, std::nullopt});
    // A failure becomes its message text, so a mismatch in the comparison shows why.
    for (auto* r : {&a, &b}) out.push_back(r->ok() ? (*r)->body : "failed: " + r->error().message);
    co_return out;
  }(runtime, client, server.url("/")));
  EXPECT_EQ(results, (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace tre::net
