/*
 * Tests api_request_json and api_request against a scripted fake server through testing::Client,
 * whose sign_in_earlier stores a refresh token so the first API call first fetches an access
 * token. The fake logs every request it gets, so each test can check what went on the wire as well
 * as the ApiCallError and user-facing sentence the call returns. The cases cover the call made
 * before any sign-in, how the query, body and headers are encoded, and the single refresh and
 * retry after a 401. They also cover sign-out when the refresh is refused, how each status and
 * body is classed, network failures that were or were not sent, and an untrusted TLS certificate.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

using fake::Reply;
using testing::api_path;
using testing::Client;

// GET /me with no query and no body; the unscripted fake answers it with success whenever the
// bearer token is valid.
ApiResult<json::Json> get_me(const ApiClient& api) {
  return api_request_json(api, Method::Get, "/me");
}

// With no refresh token stored, the call fails with signed_out before any HTTP request is made, so
// the fake's request log stays empty.
TEST(ApiRequest, WithoutStoredTokenNothingIsSent) {
  Client c;
  auto r = get_me(c.api);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::from_auth(AuthError::signed_out()));
  EXPECT_EQ(api_error_text(r.error()), "Sign in to continue.");
  EXPECT_TRUE(c.server.requests().empty());
}

TEST(ApiRequest, RequestFormOnTheWire) {
  // Each pass builds a fresh Client, so plain HTTP and TLS must produce the same encoding.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Client c(tls);
    c.sign_in_earlier();
    c.server.script("POST", api_path("/fleet"), Reply::raw(200, "{}"));
    auto r = api_request_json(c.api, Method::Post, "/fleet", {{"type", "a 320"}, {"b", "x&y"}},
                              json::Json{{"z", 1}, {"a", "ü"}});
    ASSERT_TRUE(r) << api_error_text(r.error());
    auto sent = c.server.requests_to("POST", api_path("/fleet"));
    ASSERT_EQ(sent.size(), 1u);
    // Query pairs keep the order given; a space becomes "+" and an "&" inside a value becomes
    // "%26", so "x&y" goes out as "x%26y".
    EXPECT_EQ(sent[0].query, "type=a+320&b=x%26y");
    // Compact JSON with keys in insertion order (z before a), and the non-ASCII character written
    // as raw UTF-8 rather than escaped.
    EXPECT_EQ(sent[0].body, R"({"z":1,"a":"ü"})");
    // Our own headers in the order written, after whatever the HTTP client adds first.
    std::vector<std::string> ours;
    for (const auto& [k, v] : sent[0].headers) {
      if (k == "Authorization" || k == "Accept" || k == "Content-Type") ours.push_back(k + ": " + v);
    }
    ASSERT_EQ(ours.size(), 3u);
    // rfind(prefix, 0) == 0 is a prefix test: only the "at-" start of the fake's access tokens is
    // fixed.
    EXPECT_EQ(ours[0].rfind("Authorization: Bearer at-", 0), 0u);
    EXPECT_EQ(ours[1], "Accept: application/json");
    EXPECT_EQ(ours[2], "Content-Type: application/json");
  }
}

TEST(ApiRequest, GetWithoutQueryOrBody) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(get_me(c.api));
  auto sent = c.server.requests_to("GET", api_path("/me"));
  ASSERT_EQ(sent.size(), 1u);
  // No pairs means no "?" at all rather than an empty query, and no body means no Content-Type.
  EXPECT_FALSE(sent[0].has_query);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(sent[0].header("Content-Type"));
}

// The first get_me costs one token POST. After revocation, /me answers 401, the client refreshes
// once and retries, so /me is requested three times and the retry carries a different bearer than
// the rejected call.
TEST(ApiRequest, OneRefreshAfterA401) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(get_me(c.api));
  EXPECT_EQ(c.token_posts(), 1u);
  c.server.revoke_access_tokens();
  auto r = get_me(c.api);
  ASSERT_TRUE(r) << api_error_text(r.error());
  EXPECT_EQ(c.token_posts(), 2u);
  auto sent = c.server.requests_to("GET", api_path("/me"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].header("Authorization"), sent[2].header("Authorization"));
}

// A 401 on the retry brings no second refresh: it becomes the error. An empty 401 gives the
// session-ended sentence, while a JSON "error" string is passed through as the message.
TEST(ApiRequest, TwoFailedAnswersAfterOneRefresh) {
  struct Case {
    Reply second;
    std::string sentence;
  };
  const Case cases[] = {
      {Reply::empty(401), "Your session has ended. Sign in again."},
      {Reply::json(401, {{"error", "Account suspended."}}), "Account suspended."},
  };
  for (const auto& k : cases) {
    Client c;
    c.sign_in_earlier();
    // The two scripted replies are used in turn: the first call meets an empty 401, and the retry
    // after the refresh meets k.second.
    c.server.script("GET", api_path("/me"), Reply::empty(401));
    c.server.script("GET", api_path("/me"), k.second);
    auto r = get_me(c.api);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiCallError::with_message(k.sentence, 401));
    EXPECT_EQ(c.server.count("GET", api_path("/me")), 2u);
    EXPECT_EQ(c.token_posts(), 2u);  // the first token, then the one refresh
  }
}

// With both tokens revoked, the refresh after the 401 is refused. The stored refresh token is
// deleted, one AuthChanged{false, ...} is emitted, and the call itself reports signed_out.
TEST(ApiRequest, RefusedRefreshSignsOut) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(get_me(c.api));
  c.server.revoke_access_tokens();
  c.server.revoke_refresh_tokens();
  auto r = get_me(c.api);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::from_auth(AuthError::signed_out()));
  EXPECT_FALSE(c.stored());
  EXPECT_EQ(c.emitted(), (std::vector<AuthChanged>{{false, "Your session has ended. Sign in again."}}));
}

// A 2xx body must be one complete JSON value, so empty, 204, HTML and "{} x" are all unexpected.
// Non-2xx messages come from an "error" member or the first array element, otherwise from a
// per-status sentence, and an empty error string stays empty.
TEST(ApiRequest, AnswersAndTheirOutcome) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<ApiCallError> error;  // none: success
  };
  const Case cases[] = {
      {"empty 2xx", Reply::empty(200), ApiCallError::with_message("Unexpected response from Trelon Vorurura.", 200)},
      {"204 empty", Reply::empty(204), ApiCallError::with_message("Unexpected response from Trelon Vorurura.", 204)},
      {"2xx not JSON", Reply::raw(201, "<html>"), ApiCallError::with_message("Unexpected response from Trelon Vorurura.", 201)},
      {"2xx with trailing text", Reply::raw(200, "{} x"), ApiCallError::with_message("Unexpected response from Trelon Vorurura.", 200)},
      {"2xx JSON", Reply::raw(200, "[1,2]"), std::nullopt},
      {"403 bare", Reply::empty(403), ApiCallError::with_message("You do not have access to this.", 403)},
      {"409 with array body", Reply::raw(409, R"(["Already bid."])"), ApiCallError::with_message("Already bid.", 409)},
      {"503 with error", Reply::json(503, {{"error", "Maintenance."}}), ApiCallError::with_message("Maintenance.", 503)},
      {"500 with empty error", Reply::json(500, {{"error", ""}}), ApiCallError::with_message("", 500)},
      {"redirect not followed", [] {
         // The Location points inside the API root, yet the client neither follows it nor counts
         // it as success.
         Reply r = Reply::empty(302);
         r.headers.emplace_back("Location", "/api/acars/v1/elsewhere");
         return r;
       }(), ApiCallError::with_message("The request was not accepted.", 302)},
      {"connection closed", Reply::closed(), ApiCallError::network()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.sign_in_earlier();
    c.server.script("GET", api_path("/me"), k.reply);
    // A GET that meets a kept-alive connection closed is sent once more on a new one: that one
    // must end the same way.
    if (k.reply.close) c.server.script("GET", api_path("/me"), k.reply);
    auto r = get_me(c.api);
    if (!k.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *k.error);
    }
    // Checked for every case: no answer may lead to a request to /elsewhere.
    EXPECT_EQ(c.server.count("GET", api_path("/elsewhere")), 0u);
  }
}

// The body parses as JSON but read_pilot does not accept this object; a typed read that fails maps
// to the same unexpected-response error as unparseable JSON.
TEST(ApiRequest, DecodedRecordThatDoesNotFit) {
  Client c;
  c.sign_in_earlier();
  c.server.script("GET", api_path("/me"), Reply::raw(200, R"({"id":"p1"})"));
  auto r = api_request<Pilot>(c.api, Method::Get, "/me", {}, std::nullopt, read_pilot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::with_message("Unexpected response from Trelon Vorurura.", 200));
}

TEST(ApiRequest, ClosedPortGivesTheNetworkSentence) {
  std::string base;
  {
    fake::AirlineServer gone;
    base = gone.base_url();
  }
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(get_me(c.api));  // a cached access token, so only the API call meets the closed port
  // A copy whose root points at the dead server, while its access token comes from the one already
  // fetched from the live fake.
  ApiClient moved = c.api;
  moved.root = base + "/api/acars/v1";
  auto r = get_me(moved);
  ASSERT_FALSE(r);
  // Nothing left this computer, which a request that is not safe to repeat needs to know.
  EXPECT_EQ(r.error(), ApiCallError::network_unsent());
  EXPECT_EQ(api_error_text(r.error()),
            "Could not reach Trelon Vorurura. Check your connection and try again.");

  // The request went out and its answer never came: the airline may have acted on it.
  // (libcurl repeats a GET once on a new connection, so every answer is lost.)
  c.server.script_always("GET", api_path("/me"), Reply::closed());
  // network() and network_unsent() differ as values, so callers can tell whether a request went
  // out, but both give the same sentence.
  auto lost = get_me(c.api);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ApiCallError::network());
  EXPECT_EQ(api_error_text(lost.error()), api_error_text(r.error()));
}

// The auth client gets an HttpClient with default options; against the fake's TLS endpoint, the
// token request fails before the server logs anything. The failure reaches the API caller as
// AuthError::network wrapped in ApiCallError.
TEST(ApiRequest, UntrustedCertificateIsANetworkFailure) {
  Client c(true);
  auto untrusting = std::make_shared<net::HttpClient>(net::HttpOptions{});
  auto auth = std::make_shared<AuthClient>(
      AuthOptions{c.server.base_url(), untrusting, c.store, testing::kService, c.clock});
  (void)c.store->write(testing::kService, auth->credential_account(), c.server.issue_refresh_token());
  auto r = get_me(ApiClient::for_auth(auth));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::from_auth(AuthError::network()));
  EXPECT_TRUE(c.server.requests().empty());
}

}  // namespace
}  // namespace tre::api
