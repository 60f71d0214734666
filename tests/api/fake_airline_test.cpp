// The fake airline must refuse what the real service refuses, or client faults would go unseen.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "api/pkce.hpp"
#include "api/wire.hpp"
#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "net/http.hpp"

namespace tre::fake {
namespace {

net::HttpResponse post_token(const AirlineServer& server, const api::Pairs& form) {
  net::HttpClient http;
  net::HttpRequest req;
  req.method = "POST";
  req.url = server.base_url() + "/api/auth/oauth2/token";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = api::form_encode(form);
  auto r = http.perform(req);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : net::HttpResponse{};
}

std::string authorize_url(const AirlineServer& server, const std::string& challenge,
                          const std::string& method = "S256") {
  return api::with_query(server.base_url() + "/api/auth/oauth2/authorize",
                         {{"response_type", "code"},
                          {"client_id", "trelon-acars"},
                          {"redirect_uri", "trelon-acars://auth/callback"},
                          {"scope", "openid profile offline_access acars"},
                          {"state", "s1"},
                          {"code_challenge", challenge},
                          {"code_challenge_method", method},
                          {"resource", server.base_url() + "/api/acars"}});
}

api::Pairs code_form(const AirlineServer& server, const std::string& code, const std::string& verifier) {
  return {{"grant_type", "authorization_code"}, {"code", code},
          {"redirect_uri", "trelon-acars://auth/callback"}, {"client_id", "trelon-acars"},
          {"code_verifier", verifier}, {"resource", server.base_url() + "/api/acars"}};
}

TEST(FakeAirline, AuthorizeChecksTheChallengeMethod) {
  AirlineServer server;
  auto q = api::parse_url_query(server.authorize(authorize_url(server, std::string(43, 'a'), "plain")));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->param("error"), "invalid_request");
  EXPECT_EQ(q->param("state"), "s1");
  EXPECT_FALSE(q->param("code"));
}

TEST(FakeAirline, CodeExchangeChecksTheVerifierOnce) {
  AirlineServer server;
  const std::string verifier = api::random_url_token(48);
  auto q = api::parse_url_query(server.authorize(authorize_url(server, api::code_challenge_s256(verifier))));
  ASSERT_TRUE(q && q->param("code"));
  const std::string code = *q->param("code");
  EXPECT_EQ(post_token(server, code_form(server, code, verifier + "x")).status, 400);
  // A code is good for one try, right or wrong.
  EXPECT_EQ(post_token(server, code_form(server, code, verifier)).status, 400);

  q = api::parse_url_query(server.authorize(authorize_url(server, api::code_challenge_s256(verifier))));
  EXPECT_EQ(post_token(server, code_form(server, *q->param("code"), verifier)).status, 200);
}

TEST(FakeAirline, RefreshTokensRotate) {
  AirlineServer server;
  const std::string token = server.issue_refresh_token();
  const api::Pairs form = {{"grant_type", "refresh_token"}, {"refresh_token", token},
                           {"client_id", "trelon-acars"}, {"resource", server.base_url() + "/api/acars"}};
  EXPECT_EQ(post_token(server, form).status, 200);
  EXPECT_FALSE(server.refresh_token_valid(token));
  auto again = post_token(server, form);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("invalid_grant"), std::string::npos);
}

TEST(FakeAirline, ApiNeedsAValidBearerToken) {
  AirlineServer server;
  net::HttpClient http;
  net::HttpRequest req;
  req.url = server.base_url() + "/api/acars/v1/me";
  EXPECT_EQ(http.perform(req)->status, 401);
  req.headers.emplace_back("Authorization", "Bearer " + server.issue_access_token());
  EXPECT_EQ(http.perform(req)->status, 200);
  server.revoke_access_tokens();
  EXPECT_EQ(http.perform(req)->status, 401);
  EXPECT_EQ(server.count("GET", "/api/acars/v1/me"), 3u);
}

// The seeded records are what a pilot sees when trying the client against the fake, so they keep
// the service's own forms: a bid's departure time is hours and minutes in UTC, shown with a "Z".
TEST(FakeAirline, SeededBidsGiveTheDepartureAsHoursAndMinutes) {
  AirlineServer server;
  net::HttpClient http;
  net::HttpRequest req;
  req.url = server.base_url() + "/api/acars/v1/bids";
  req.headers.emplace_back("Authorization", "Bearer " + server.issue_access_token());
  auto r = http.perform(req);
  ASSERT_TRUE(r.ok());
  auto bids = nlohmann::json::parse(r->body);
  ASSERT_FALSE(bids.empty());
  for (const auto& bid : bids) {
    if (bid["stdUtc"].is_null()) continue;
    EXPECT_TRUE(std::regex_match(bid["stdUtc"].get<std::string>(), std::regex("[0-2][0-9]:[0-5][0-9]")))
        << bid["stdUtc"];
  }
}

// The finance record books an accepted report's pay, so the filed screen's pay lines are seen when
// the client runs against the fake; a record a test sets is answered as set.
TEST(FakeAirline, AnAcceptedReportBooksItsPay) {
  AirlineServer server;
  net::HttpClient http;
  const std::string bearer = "Bearer " + server.issue_access_token();
  auto finance = [&] {
    net::HttpRequest req;
    req.url = server.base_url() + "/api/acars/v1/finance";
    req.headers.emplace_back("Authorization", bearer);
    auto r = http.perform(req);
    EXPECT_TRUE(r.ok() && r->status == 200);
    return r.ok() ? nlohmann::ordered_json::parse(r->body) : nlohmann::ordered_json();
  };
  auto file = [&](const std::string& pirep) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/api/acars/v1/flights/" + pirep + "/complete";
    req.headers.emplace_back("Authorization", bearer);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = R"({"events":[],"inAt":"2025-05-01T11:05:00.000Z"})";
    auto r = http.perform(req);
    EXPECT_TRUE(r.ok() && r->status == 200);
  };
  auto before = finance();
  EXPECT_TRUE(before["last"].is_null());
  EXPECT_EQ(before["days30"], (nlohmann::ordered_json{{"flights", 0}, {"payCents", 0}}));
  file("P-7");
  file("P-8");
  auto after = finance();
  EXPECT_EQ(after["last"]["pirepId"], "P-8");
  const auto& money = after["last"]["money"];
  for (const char* key : {"payCents", "revenueCents", "fuelCents", "landingFeeCents", "netCents"}) {
    EXPECT_TRUE(money[key].is_number_integer()) << key;
  }
  EXPECT_EQ(money["netCents"], money["revenueCents"].get<std::int64_t>() - money["fuelCents"].get<std::int64_t>() -
                                   money["landingFeeCents"].get<std::int64_t>());
  EXPECT_EQ(after["days30"]["flights"], 2);
  EXPECT_EQ(after["days30"]["payCents"], 2 * money["payCents"].get<std::int64_t>());

  server.set_finance(nlohmann::ordered_json{{"balance", 1}});
  file("P-9");
  EXPECT_EQ(finance(), (nlohmann::ordered_json{{"balance", 1}}));
}

// Each request comes on a connection of its own; the threads of finished ones must not pile up
// while the fake runs (the standalone program serves for hours).
// A seed's flight plan is scheduled from the moment of seeding, so a demo flown today is not
// hundreds of thousands of minutes late; the span between its times is kept.
TEST(FakeAirline, ASeededScheduleLeavesToday) {
  Json doc = Json::parse(R"({"bids":[{"stdUtc":"09:00"}],
    "ofp":{"schedOut":"2024-05-01T09:00:00Z","schedIn":"2024-05-01T09:50:00Z","generatedAt":"2024-05-01T07:00:00Z"}})");
  // 2026-12-14T23:02:41Z
  schedule_from(doc, std::chrono::system_clock::time_point(std::chrono::seconds(1797289361)));
  EXPECT_EQ(doc["ofp"]["schedOut"], "2026-12-14T23:07:00Z");
  EXPECT_EQ(doc["ofp"]["schedIn"], "2026-12-14T23:57:00Z");
  EXPECT_EQ(doc["ofp"]["generatedAt"], "2026-12-14T21:07:00Z");
  EXPECT_EQ(doc["bids"][0]["stdUtc"], "23:07");
  Json unreadable = Json::parse(R"({"ofp":{"schedOut":"May 1st"}})");
  schedule_from(unreadable, std::chrono::system_clock::now());
  EXPECT_EQ(unreadable["ofp"]["schedOut"], "May 1st");
}

TEST(FakeAirline, FinishedConnectionsDoNotPileUp) {
  AirlineServer server;
  net::HttpClient http;
  net::HttpRequest req;
  req.url = server.base_url() + "/api/livemap";
  constexpr std::size_t kRequests = 60;
  for (std::size_t i = 0; i < kRequests; ++i) ASSERT_EQ(http.perform(req)->status, 200);
  EXPECT_EQ(server.count("GET", "/api/livemap"), kRequests);
  // A few may still be winding down; without reaping every one of them would still be held.
  EXPECT_LT(server.connection_threads(), kRequests / 2);
}

// A test that stops early (a failed assertion) must not leave the fake waiting for ever on a gate
// it never opened, whether the gated answer was scripted or came from a route's own handler.
TEST(FakeAirline, StoppingReleasesEveryGatedAnswer) {
  for (bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "handler" : "script");
    auto gate = std::make_shared<Gate>();
    std::thread caller;
    {
      AirlineServer server;
      Reply held = Reply::empty(204);
      held.gate = gate;
      if (from_handler) {
        server.on("GET", "/held", [held](const Recorded&) { return held; });
      } else {
        server.script("GET", "/held", held);
      }
      caller = std::thread([url = server.base_url() + "/held"] {
        net::HttpClient http;
        net::HttpRequest req;
        req.url = url;
        (void)http.perform(req);
      });
      gate->wait_for_arrivals(1);
    }
    caller.join();
  }
}

}  // namespace
}  // namespace tre::fake
