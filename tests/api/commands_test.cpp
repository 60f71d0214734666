/*
 * Tests the web-API commands by running each command's coroutine to its end on one shared runtime,
 * against the fake airline server that a testing Client holds. Each test signs in or not, scripts
 * the server's replies for a path, and calls a command through the local wrappers. It then checks
 * the result's text, the requests the server recorded, and the auth-change events the client
 * emitted. The wrappers add runtime() to each call so the tests read like blocking calls, and each
 * test builds its own Client so scripted replies and events never carry over.
 */
#include <gtest/gtest.h>

#include "api/commands.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

using fake::Reply;
using testing::api_path;
using testing::Client;

// Success becomes compact JSON and failure becomes "error: " plus the message, so one string
// comparison checks either outcome in every case table.
std::string text(const Result<json::Json>& r) {
  return r ? json::write_compact(*r) : "error: " + r.error().message;
}

// The same sentence is expected twice: as the error text of a 401 with a stored token, and as the
// payload of the event a signed-out call emits.
const char* kSessionEnded = "Your session has ended. Sign in again.";

// The web-API commands awaited to their end, as the command bridge's tasks await them.
rt::Runtime& runtime() {
  // A function-local static is built once on first use and shared by every test. By the reading
  // given in the concurrent tests, it has two task threads and two blocking threads.
  static rt::Runtime r(2, 2);
  return r;
}
// block_on waits on the calling thread until the task finishes, then hands back the task's Result.
Result<json::Json> run(rt::Task<Result<json::Json>> command) { return rt::block_on(runtime(), std::move(command)); }
Result<json::Json> get_pilot(const ApiClient& api, StartUpdateCheckFn check) {
  return run(api::get_pilot(api, runtime(), std::move(check)));
}
Result<json::Json> get_bids(const ApiClient& api) { return run(api::get_bids(api, runtime())); }
Result<json::Json> get_fleet(const ApiClient& api, std::optional<std::string> type) {
  return run(api::get_fleet(api, runtime(), std::move(type)));
}
Result<json::Json> get_latest_ofp(const ApiClient& api) { return run(api::get_latest_ofp(api, runtime())); }
Result<json::Json> get_live_map(const ApiClient& api, bool all) { return run(api::get_live_map(api, runtime(), all)); }
Result<json::Json> deadhead(const ApiClient& api, FlightActiveFn active, std::string to,
                            std::optional<std::string> type) {
  return run(api::deadhead(api, runtime(), std::move(active), std::move(to), std::move(type)));
}
Result<json::Json> get_finance(const ApiClient& api) { return run(api::get_finance(api, runtime())); }

// Cases: token_stored decides whether there is an earlier sign-in, and reply replaces the fake's
// /me answer. An empty answer means success is expected. update_check says whether the check
// callback must run exactly once, and emitted says whether one signed-out event is expected.
TEST(GetPilot, FailureSideEffects) {
  struct Case {
    std::string name;
    bool token_stored;
    std::optional<Reply> reply;  // none: the fake's own answer
    std::string answer;
    bool update_check;
    bool emitted;
  };
  const std::vector<Case> cases = {
      {"success", true, std::nullopt, "", false, false},
      {"426 with a stored token", true, Reply::empty(426), "error: The request was not accepted.", true, false},
      {"426 with its own text", true, Reply::json(426, {{"error", "Update Trelon ACARS."}}),
       "error: Update Trelon ACARS.", true, false},
      {"401 twice with a stored token", true, Reply::empty(401), std::string("error: ") + kSessionEnded, false, false},
      {"signed out", false, std::nullopt, "error: Sign in to continue.", false, true},
      {"unreadable answer", true, Reply::raw(200, R"({"id":"p"})"),
       "error: Unexpected response from Trelon Vorurura.", false, false},
      {"no connection", true, Reply::closed(),
       "error: Could not reach Trelon Vorurura. Check your connection and try again.", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    if (k.token_stored) c.sign_in_earlier();
    // script_always answers every request to /me with this reply, so any later try that the
    // command makes gets the same status again.
    if (k.reply) c.server.script_always("GET", api_path("/me"), *k.reply);
    int checks = 0;
    // The callback only counts its calls; only the two 426 cases expect it to have run, once.
    auto r = get_pilot(c.api, [&] { ++checks; });
    if (k.answer.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ((*r)["pilotId"], "TVR1001");
      // Fourteen keys are the full page copy listed in PageCopyHasAllKeysInOrder, whatever extra
      // fields the fake's pilot record has.
      EXPECT_EQ(r->size(), 14u);
    } else {
      EXPECT_EQ(text(r), k.answer);
    }
    EXPECT_EQ(checks, k.update_check ? 1 : 0);
    // Only the signed-out case emits; a 401 with a stored token fails with the session-ended
    // sentence but emits nothing.
    const std::vector<AuthChanged> want =
        k.emitted ? std::vector<AuthChanged>{{false, kSessionEnded}} : std::vector<AuthChanged>{};
    EXPECT_EQ(c.emitted(), want);
  }
}

// With no stored token, each call fails with the sign-in sentence and emits its own event, so two
// calls give two events rather than one.
TEST(GetPilot, NoConnectionWithoutStoredTokenEmitsEveryTime) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  // Clearing the tokens after a real sign-in puts the client on the signed-out path without a
  // fresh Client.
  c.auth->clear_tokens();
  ASSERT_TRUE(get_pilot(c.api, nullptr).error().message == "Sign in to continue.");
  ASSERT_TRUE(get_pilot(c.api, nullptr).error().message == "Sign in to continue.");
  EXPECT_EQ(c.emitted().size(), 2u);
}

// The page copy is rebuilt in a fixed key order, and the unknown key is dropped. Absent keys are
// filled in: locationIcao, homeIcao, banner and bannerLink as null, and deadheadEnabled and
// privateFlights as false.
TEST(GetPilot, PageCopyHasAllKeysInOrder) {
  Client c;
  c.sign_in_earlier();
  c.server.set_pilot(json::Json{{"name", "Ana"}, {"unknown", {1, 2}}, {"id", "p"}, {"pilotId", "T"},
                                {"simbriefLinked", true}, {"hoppieStation", "H"}, {"airlineIcao", "TVR"},
                                {"charterEnabled", false}, {"rank", ""}});
  EXPECT_EQ(text(get_pilot(c.api, nullptr)),
            R"({"id":"p","pilotId":"T","name":"Ana","rank":"","locationIcao":null,"homeIcao":null,)"
            R"("simbriefLinked":true,"hoppieStation":"H","airlineIcao":"TVR","charterEnabled":false,)"
            R"("deadheadEnabled":false,"privateFlights":false,"banner":null,"bannerLink":null})");
}

// The seeded list has one bid. An empty array passes through as "[]", while an object, not being a
// list, is refused as unexpected. A 426 here gives the generic sentence, and no event is emitted
// because a token is stored throughout.
TEST(GetBids, ListAndFailures) {
  Client c;
  c.sign_in_earlier();
  auto bids = get_bids(c.api);
  ASSERT_TRUE(bids) << bids.error().message;
  ASSERT_EQ(bids->size(), 1u);
  EXPECT_EQ((*bids)[0]["aircraft"]["registration"], "CS-TVA");
  c.server.set_bids(json::Json::array());
  EXPECT_EQ(text(get_bids(c.api)), "[]");
  c.server.set_bids(json::Json::object());
  EXPECT_EQ(text(get_bids(c.api)), "error: Unexpected response from Trelon Vorurura.");
  // script queues a reply for the next request only, as the concurrent tests show when a fifth
  // request gets the airline's own list.
  c.server.script("GET", api_path("/bids"), Reply::empty(426));
  EXPECT_EQ(text(get_bids(c.api)), "error: The request was not accepted.");
  EXPECT_TRUE(c.emitted().empty());
}

// A missing or empty type sends no query at all. Any other value is form-encoded as given, neither
// trimmed nor upper-cased, so " a320 " goes out as "type=+a320+".
TEST(GetFleet, TypeFilterQuery) {
  struct Case {
    std::optional<std::string> type;
    bool has_query;
    std::string query;
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {std::string(""), false, ""},
      {std::string("A320"), true, "type=A320"},
      {std::string(" a320 "), true, "type=+a320+"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type.value_or("<none>"));
    Client c;
    c.sign_in_earlier();
    auto r = get_fleet(c.api, k.type);
    ASSERT_TRUE(r) << r.error().message;
    // Exactly one recorded request shows the command did not try again.
    auto sent = c.server.requests_to("GET", api_path("/fleet"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].has_query, k.has_query);
    EXPECT_EQ(sent[0].query, k.query);
  }
  Client c;
  c.sign_in_earlier();
  EXPECT_EQ(get_fleet(c.api, std::string("A320"))->size(), 2u);
  c.server.set_fleet(json::Json::array());
  EXPECT_EQ(text(get_fleet(c.api, std::nullopt)), "[]");
  // An object where a list is expected is refused, even with a 200 status.
  c.server.set_fleet(json::Json{{"id", 1}});
  EXPECT_EQ(text(get_fleet(c.api, std::nullopt)), "error: Unexpected response from Trelon Vorurura.");
}

// A 404 means no plan: it answers null whatever the body says. A 403 uses the service's text when
// there is some, else the status sentence. The request is a POST with an empty JSON object as its
// body.
TEST(GetLatestOfp, AnswersAndNull) {
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<Reply> reply;
    std::string answer;  // "" for the fake's own plan
  };
  const std::vector<Case> cases = {
      {"plan", true, std::nullopt, ""},
      {"404 with text", true, Reply::json(404, {{"error", "No plan."}}), "null"},
      {"404 bare", true, Reply::empty(404), "null"},
      {"403", true, Reply::empty(403), "error: You do not have access to this."},
      {"403 with text", true, Reply::json(403, {{"error", "Link SimBrief first."}}), "error: Link SimBrief first."},
      {"undecodable 2xx", true, Reply::raw(200, R"({"id":"x"})"), "error: Unexpected response from Trelon Vorurura."},
      {"signed out", false, std::nullopt, "error: Sign in to continue."},
      {"no connection", true, Reply::closed(),
       "error: Could not reach Trelon Vorurura. Check your connection and try again."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    if (k.signed_in) c.sign_in_earlier();
    if (k.reply) c.server.script_always("POST", api_path("/simbrief/latest"), *k.reply);
    auto r = get_latest_ofp(c.api);
    if (k.answer.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The fake's own plan passes through with its twenty keys.
      EXPECT_EQ(r->size(), 20u);
      auto sent = c.server.requests_to("POST", api_path("/simbrief/latest"));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body, "{}");
      EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(text(r), k.answer);
    }
  }
}

// With all set and a token stored, the authenticated /livemap is asked first. Any failure there, a
// 500 or an unreadable body, falls back to the public /api/livemap; signed out, the public map is
// asked directly. Public failures map as follows: a closed connection gives "not reachable", a
// non-2xx status gives "not available" without reading the body, and an empty 200 gives
// "unexpected". Repeated keys come back exactly as sent.
TEST(GetLiveMap, SourcesAndFallback) {
  struct Case {
    std::string name;
    bool all;
    bool signed_in;
    std::optional<Reply> api_reply;
    std::optional<Reply> public_reply;
    std::string answer;
    bool api_called;
  };
  const std::vector<Case> cases = {
      {"public only", false, true, std::nullopt, std::nullopt, R"(["public"])", false},
      {"all", true, true, std::nullopt, std::nullopt, R"(["all"])", true},
      {"all, signed out", true, false, std::nullopt, std::nullopt, R"(["public"])", false},
      {"all, 500 then public", true, true, Reply::empty(500), std::nullopt, R"(["public"])", true},
      {"all, 500 then public 503", true, true, Reply::empty(500), Reply::empty(503),
       "error: The live map is not available right now.", true},
      {"all, unreadable then public", true, true, Reply::raw(200, "x"), std::nullopt, R"(["public"])", true},
      {"public closed", false, true, std::nullopt, Reply::closed(),
       "error: Trelon Vorurura is not reachable right now.", false},
      {"public empty 200", false, true, std::nullopt, Reply::empty(200),
       "error: Unexpected response from Trelon Vorurura.", false},
      {"public []", false, true, std::nullopt, Reply::raw(200, "[]"), "[]", false},
      {"public with repeated keys", false, true, std::nullopt,
       Reply::raw(200, R"([{"id":1,"id":2}])"), R"([{"id":1,"id":2}])", false},
      {"all with repeated keys", true, true, Reply::raw(200, R"({"a":{"k":1,"k":2}})"),
       std::nullopt, R"({"a":{"k":1,"k":2}})", true},
      {"public error body not read", false, true, std::nullopt, Reply::json(404, {{"error", "Gone."}}),
       "error: The live map is not available right now.", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    if (k.signed_in) c.sign_in_earlier();
    // The two feeds hold different one-word arrays, so the answer shows which source gave it.
    c.server.set_live_map(json::Json::array({"all"}));
    c.server.set_public_live_map(json::Json::array({"public"}));
    if (k.api_reply) c.server.script("GET", api_path("/livemap"), *k.api_reply);
    if (k.public_reply) c.server.script("GET", "/api/livemap", *k.public_reply);
    EXPECT_EQ(text(get_live_map(c.api, k.all)), k.answer);
    EXPECT_EQ(c.server.count("GET", api_path("/livemap")), k.api_called ? 1u : 0u);
    // The public map is always fetched without credentials and asks for JSON.
    for (const auto& req : c.server.requests_to("GET", "/api/livemap")) {
      EXPECT_FALSE(req.header("Authorization"));
      EXPECT_EQ(req.header("Accept"), "application/json");
    }
  }
}

// Three trailing slashes on the base URL still give exactly one request at /api/livemap, so the
// slashes are dropped before the path is joined.
TEST(GetLiveMap, TrailingSlashesOfTheBaseUrl) {
  Client c;
  ApiClient slashed = c.api;
  slashed.base_url = c.server.base_url() + "///";
  EXPECT_EQ(text(get_live_map(slashed, false)), "[]");
  EXPECT_EQ(c.server.count("GET", "/api/livemap"), 1u);
}

// An active flight refuses the deadhead before anything is sent, not even a token request.
TEST(Deadhead, RefusedDuringAFlight) {
  Client c;
  c.sign_in_earlier();
  EXPECT_EQ(text(deadhead(c.api, [] { return true; }, "LPPR", std::nullopt)),
            "error: Finish or cancel your flight before deadheading.");
  EXPECT_TRUE(c.server.requests().empty());
}

// Codes are upper-cased in ASCII only: a code with any other character would go out half
// upper-cased, so it is refused with the dialog's own sentence and nothing is sent.
TEST(Deadhead, CodesOutsideAsciiAreRefused) {
  struct Case {
    const char* to;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"lpp\xC3\xA9", std::nullopt},          // "lppé"
      {"\xEF\xBD\x8C\xEF\xBD\x90pt", std::nullopt},  // full-width letters
      {"LPPT", std::string("b7\xC3\xA8")},
  };
  for (const auto& k : cases) {
    Client c;
    c.sign_in_earlier();
    // Each case is refused with the dialog's sentence, whether the bad character is in the
    // destination or in the type.
    EXPECT_EQ(text(deadhead(c.api, nullptr, k.to, k.type)), "error: Enter a four-letter ICAO code.");
    EXPECT_TRUE(c.server.requests_to("POST", api_path("/deadhead")).empty());
  }
}

// " lppr " and " b738 " are trimmed and upper-cased into the body. The answer carries the new
// location and the chosen aircraft, and the fake moves the pilot there.
TEST(Deadhead, BodyAndResult) {
  Client c;
  c.sign_in_earlier();
  auto r = deadhead(c.api, [] { return false; }, " lppr ", std::string(" b738 "));
  EXPECT_EQ(text(r),
            R"({"locationIcao":"LPPR","aircraft":{"id":21,"registration":"CS-TVK","icaoType":"B738",)"
            R"("subfleet":"737-800","locationIcao":"LPPR","selcal":"EF-GH"}})");
  auto sent = c.server.requests_to("POST", api_path("/deadhead"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"toIcao":"LPPR","icaoType":"B738"})");
  EXPECT_EQ(c.server.pilot()["locationIcao"], "LPPR");

  // A type of only spaces counts as none: icaoType goes out as null and the answer has no
  // aircraft. A nullptr flight callback lets the deadhead go ahead.
  EXPECT_EQ(text(deadhead(c.api, nullptr, "EGLL", std::string("  "))),
            R"({"locationIcao":"EGLL","aircraft":null})");
  EXPECT_EQ(c.server.requests_to("POST", api_path("/deadhead")).back().body,
            R"({"toIcao":"EGLL","icaoType":null})");

  // An answer without locationIcao is refused as unexpected.
  c.server.script("POST", api_path("/deadhead"), Reply::raw(200, R"({"aircraft":null})"));
  EXPECT_EQ(text(deadhead(c.api, nullptr, "EGLL", std::nullopt)),
            "error: Unexpected response from Trelon Vorurura.");
}

TEST(GetFinance, AnyJsonPassesUnchanged) {
  // Repeated keys too: the page reads the airline's document as the airline wrote it.
  for (const std::string body : {R"({"b":1,"a":[true,null]})", "[]", "42", R"("text")",
                                 R"({"month":{"pay":1,"pay":2},"month":null})"}) {
    Client c;
    c.sign_in_earlier();
    // The raw body is compared byte for byte, so key order, repeated keys and top-level scalars
    // must all pass through unchanged.
    c.server.script("GET", api_path("/finance"), Reply::raw(200, body));
    EXPECT_EQ(text(get_finance(c.api)), body);
  }
  Client c;
  c.sign_in_earlier();
  // A 500 has no retry-free fallback here; it gives the trouble sentence.
  c.server.script("GET", api_path("/finance"), Reply::empty(500));
  EXPECT_EQ(text(get_finance(c.api)),
            "error: Trelon Vorurura is having trouble right now. Try again shortly.");
}

TEST(SignInCommand, OpensTheAuthorizeUrl) {
  Client c;
  std::string opened;
  // When the opener reports success, sign_in answers null; the URL it was handed is checked next.
  EXPECT_EQ(text(sign_in(*c.auth, [&](const std::string& url) {
              opened = url;
              return true;
            })),
            "null");
  // rfind with position 0 returns 0 only if the URL starts with the authorize address.
  EXPECT_EQ(opened.rfind(c.server.base_url() + "/api/auth/oauth2/authorize?", 0), 0u);
  // The browser did not open: the pending sign-in stays, so a later callback still completes.
  std::string second;
  EXPECT_EQ(text(sign_in(*c.auth, [&](const std::string& url) {
              second = url;
              return false;
            })),
            "error: Could not open your browser.");
  // The URL from the failed open still completes the sign-in, giving signed in with no error.
  EXPECT_EQ(c.auth->complete_sign_in(c.server.authorize(second)), (AuthChanged{true, std::nullopt}));
}

TEST(SignOutCommand, RefusedDuringAFlightElseClears) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  // While a flight is active, sign-out is refused and leaves the stored token and the event list
  // untouched.
  EXPECT_EQ(text(sign_out(*c.auth, [] { return true; })),
            "error: Finish or cancel your flight before signing out.");
  EXPECT_TRUE(c.stored());
  EXPECT_TRUE(c.emitted().empty());
  EXPECT_EQ(text(sign_out(*c.auth, [] { return false; })), "null");
  // Signed out at once; the stored token's deletion follows on the store's own thread.
  EXPECT_FALSE(c.auth->load_refresh_token());
  c.auth->wait_for_store();
  EXPECT_FALSE(c.stored());
  // No time left means the cached access token is gone too; exactly one signed-out event without
  // error is emitted.
  EXPECT_FALSE(c.auth->token_time_left());
  EXPECT_EQ(c.emitted(), (std::vector<AuthChanged>{{false, std::nullopt}}));
}

// The payload always puts signedIn before error, and no error is written as null.
TEST(AuthChangedPayload, KeysInOrder) {
  EXPECT_EQ(json::write_compact(to_json(AuthChanged{true, std::nullopt})),
            R"({"signedIn":true,"error":null})");
  EXPECT_EQ(json::write_compact(to_json(AuthChanged{false, std::string("x")})),
            R"({"signedIn":false,"error":"x"})");
}

}  // namespace
}  // namespace tre::api
