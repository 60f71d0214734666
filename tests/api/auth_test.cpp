/*
 * Tests AuthClient from start to end: the PKCE authorize URL, completing sign-in from the callback
 * link, token lifetime and refresh rules, token rotation, and the refresh task's schedule. Each
 * testing::Client wires an AuthClient to a credential store, a clock the test advances, and a fake
 * server. Its emitted() returns the AuthChanged events the page would receive, and stored()
 * returns the refresh token in the store. A fake::Gate holds a server reply or a store call until
 * the test opens it, so races can be set up step by step. These races are ten callers sharing one
 * refresh, a refresh overtaken by sign-out or a newer sign-in, and sign-out while the store hangs.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "api/auth_client.hpp"
#include "api/commands.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

using fake::Reply;
using testing::api_path;
using testing::Client;

// The outcome of a sign-in that succeeds: signed in, with no sentence.
const AuthChanged kSignedIn{true, std::nullopt};

// Returns the state parameter of an authorize URL, or "" when the URL has no query or no state.
std::string state_of(const std::string& authorize_url) {
  auto q = parse_url_query(authorize_url);
  return q ? q->param("state").value_or("") : "";
}

// The eight pairs must come in exactly this order. The state is 32 characters, and the challenge
// is 43, the length of an unpadded base64url SHA-256 digest. The spaces in scope go out as "+".
TEST(SignIn, AuthorizeUrlPairsInOrder) {
  Client c;
  const std::string url = c.auth->build_authorize_url();
  const std::string prefix = c.server.base_url() + "/api/auth/oauth2/authorize?";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const Pairs pairs = form_decode(url.substr(prefix.size()));
  ASSERT_EQ(pairs.size(), 8u);
  const char* keys[] = {"response_type", "client_id", "redirect_uri", "scope",
                        "state", "code_challenge", "code_challenge_method", "resource"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pairs[i].first, keys[i]);
  EXPECT_EQ(pairs[0].second, "code");
  EXPECT_EQ(pairs[1].second, "trelon-acars");
  EXPECT_EQ(pairs[2].second, "trelon-acars://auth/callback");
  EXPECT_EQ(pairs[3].second, "openid profile offline_access acars");
  EXPECT_EQ(pairs[4].second.size(), 32u);
  EXPECT_EQ(pairs[5].second.size(), 43u);
  EXPECT_EQ(pairs[6].second, "S256");
  EXPECT_EQ(pairs[7].second, c.server.base_url() + "/api/acars");
  EXPECT_NE(url.find("&scope=openid+profile+offline_access+acars&"), std::string::npos);
}

TEST(SignIn, FullSignInStoresTheRefreshToken) {
  for (bool tls : {false, true}) {
    Client c(tls);
    // The fake plays the browser: it returns the callback link the app would be handed, carrying
    // code and state.
    const std::string callback = c.server.authorize(c.auth->build_authorize_url());
    ASSERT_NE(callback.find("code="), std::string::npos) << callback;
    EXPECT_EQ(c.auth->complete_sign_in(callback), kSignedIn);
    EXPECT_EQ(c.emitted(), std::vector<AuthChanged>{kSignedIn});
    ASSERT_TRUE(c.stored());
    EXPECT_TRUE(c.server.refresh_token_valid(*c.stored()));
    // The first token POST is the code exchange. Its six form pairs are fixed in order, the
    // verifier is 64 characters long, and no Authorization header is sent because client_id
    // travels in the form.
    auto form = c.server.requests_to("POST", "/api/auth/oauth2/token").at(0);
    const Pairs pairs = form.form_pairs();
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(pairs[1].first, "code");
    EXPECT_EQ(pairs[2].first, "redirect_uri");
    EXPECT_EQ(pairs[3].first, "client_id");
    EXPECT_EQ(pairs[4].first, "code_verifier");
    EXPECT_EQ(pairs[4].second.size(), 64u);
    EXPECT_EQ(pairs[5].first, "resource");
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form.header("Accept"), "application/json");
    EXPECT_FALSE(form.header("Authorization"));
    // The token is good for the API at once.
    EXPECT_TRUE(api_request_json(c.api, Method::Get, "/me"));
    // /me reuses the access token from the exchange, so no further token POST is made.
    EXPECT_EQ(c.token_posts(), 1u);
  }
}

// A second authorize URL replaces the pending sign-in, so the first callback's state no longer
// matches and is refused as expired.
TEST(SignIn, SecondSignInReplacesTheFirst) {
  Client c;
  const std::string first = c.server.authorize(c.auth->build_authorize_url());
  const std::string second = c.server.authorize(c.auth->build_authorize_url());
  const std::string expired =
      "This sign-in link has expired or was not started here. Try signing in again.";
  EXPECT_EQ(c.auth->complete_sign_in(first), (AuthChanged{false, expired}));
  EXPECT_EQ(c.auth->complete_sign_in(second), kSignedIn);
}

// Each case starts a sign-in, lets the fake authorize it, advances the clock and completes with a
// built link. "after" says whether the pending sign-in survives: links carrying the pending state
// use it up, while links that do not match leave it for the real callback. 899.9 s succeeds and
// 900 s does not, so a pending sign-in lasts under 900 s. An error_description is shown only when
// the state matches; otherwise a sentence chosen by the error code is shown.
TEST(SignIn, CallbackTable) {
  const std::string expired =
      "This sign-in link has expired or was not started here. Try signing in again.";
  enum class After { Nothing, PendingKept, PendingGone };
  struct Case {
    std::string name;
    double wait_s;
    // Builds the callback from the fake's good callback and the pending state.
    std::function<std::string(const std::string& good, const std::string& state)> link;
    AuthChanged outcome;
    After after;
  };
  const std::string base = "trelon-acars://auth/callback";
  const std::vector<Case> cases = {
      {"899 s later", 899.9, [](auto& good, auto&) { return good; }, kSignedIn, After::Nothing},
      {"900 s later", 900, [](auto& good, auto&) { return good; }, {false, expired}, After::PendingKept},
      {"wrong state", 0, [&](auto& good, auto&) { return good + "x"; }, {false, expired}, After::PendingKept},
      {"no state", 0, [&](auto&, auto&) { return base + "?code=abc"; }, {false, expired}, After::PendingKept},
      {"not a URL", 0, [](auto&, auto&) { return std::string("no url at all"); }, {false, expired}, After::PendingKept},
      {"state but no code", 0, [&](auto&, auto& s) { return base + "?state=" + s; }, {false, expired}, After::PendingGone},
      {"access_denied", 0, [&](auto&, auto& s) { return base + "?error=access_denied&state=" + s; },
       {false, "Sign-in was cancelled."}, After::PendingGone},
      {"other error", 0, [&](auto&, auto& s) { return base + "?error=server_error&state=" + s; },
       {false, "Sign-in did not complete. Try again."}, After::PendingGone},
      {"description shown when the state matches", 0,
       [&](auto&, auto& s) { return base + "?error=x&error_description=Account+locked.&state=" + s; },
       {false, "Account locked."}, After::PendingGone},
      {"empty description shown", 0,
       [&](auto&, auto& s) { return base + "?error=access_denied&error_description=&state=" + s; },
       {false, ""}, After::PendingGone},
      {"description hidden for a foreign state", 0,
       [&](auto&, auto&) { return base + "?error=access_denied&error_description=Call+this+number&state=forged"; },
       {false, "Sign-in was cancelled."}, After::PendingKept},
      {"description hidden without state", 0,
       [&](auto&, auto&) { return base + "?error=x&error_description=Call+this+number"; },
       {false, "Sign-in did not complete. Try again."}, After::PendingKept},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    const std::string url = c.auth->build_authorize_url();
    const std::string state = state_of(url);
    const std::string good = c.server.authorize(url);
    // Seconds to milliseconds: 899.9 gives 899900.
    c.clock->advance_ms(static_cast<std::int64_t>(k.wait_s * 1000));
    EXPECT_EQ(c.auth->complete_sign_in(k.link(good, state)), k.outcome);
    EXPECT_EQ(c.emitted(), std::vector<AuthChanged>{k.outcome});
    if (k.after == After::Nothing) continue;
    // Whether the pending sign-in is still there: the good callback itself is the probe.
    if (k.wait_s >= 900) {
      EXPECT_EQ(c.auth->complete_sign_in(good).error, expired);
      continue;
    }
    const AuthChanged probe = c.auth->complete_sign_in(good);
    // A kept sign-in still completes from the good callback, while one that was used up answers
    // expired.
    const AuthChanged want = k.after == After::PendingKept ? kSignedIn : AuthChanged{false, expired};
    EXPECT_EQ(probe, want);
  }
}

// The signed-in flag of a failed completion reflects whether tokens remain. It is true while an
// earlier sign-in stands and false after clear_tokens, with the same sentence both times.
TEST(SignIn, FailedCompletionTellsWhetherAnEarlierSignInStands) {
  Client c;
  c.sign_in_earlier();
  EXPECT_EQ(c.auth->complete_sign_in("trelon-acars://auth/callback?code=x&state=y"),
            (AuthChanged{true, std::string(sentence::kLinkExpired)}));
  c.auth->clear_tokens();
  EXPECT_EQ(c.auth->complete_sign_in("trelon-acars://auth/callback?code=x&state=y"),
            (AuthChanged{false, std::string(sentence::kLinkExpired)}));
}

// invalid_grant asks the pilot to sign in, and other errors show their description or fall back to
// the rejected sentence. A 5xx counts as network even with a JSON error. A 2xx without an access
// token, or with a negative or fractional lifetime, is unexpected. Null members count as absent,
// so "null members" signs in yet stores no refresh token.
TEST(SignIn, TokenEndpointAnswersToTheCodeExchange) {
  struct Case {
    std::string name;
    Reply reply;
    AuthChanged outcome;
  };
  const std::vector<Case> cases = {
      {"invalid_grant", Reply::json(400, {{"error", "invalid_grant"}, {"error_description", "Code used."}}),
       {false, "Sign in to continue."}},
      {"other error with description", Reply::json(400, {{"error", "invalid_request"}, {"error_description", "Bad request."}}),
       {false, "Bad request."}},
      {"error without description", Reply::json(403, {{"error", "access_denied"}}),
       {false, "Sign-in was rejected. Try again."}},
      {"undecodable error", Reply::raw(400, "nope"), {false, "Sign-in was rejected. Try again."}},
      {"error of the wrong type", Reply::json(400, {{"error", 5}}), {false, "Sign-in was rejected. Try again."}},
      {"503 with a JSON error", Reply::json(503, {{"error", "invalid_grant"}}),
       {false, "Could not reach Trelon Vorurura. Check your connection and try again."}},
      {"closed", Reply::closed(), {false, "Could not reach Trelon Vorurura. Check your connection and try again."}},
      {"2xx undecodable", Reply::raw(200, "{}"), {false, "Unexpected response from Trelon Vorurura."}},
      {"negative lifetime", Reply::json(200, {{"access_token", "a"}, {"expires_in", -1}}),
       {false, "Unexpected response from Trelon Vorurura."}},
      {"fractional lifetime", Reply::raw(200, R"({"access_token":"a","expires_in":1.5})"),
       {false, "Unexpected response from Trelon Vorurura."}},
      {"null members", Reply::raw(200, R"({"access_token":"a","refresh_token":null,"expires_in":null,"x":[]})"),
       kSignedIn},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    const std::string callback = c.server.authorize(c.auth->build_authorize_url());
    c.server.script("POST", "/api/auth/oauth2/token", k.reply);
    EXPECT_EQ(c.auth->complete_sign_in(callback), k.outcome);
    EXPECT_FALSE(c.stored());
  }
}

// A failed keychain write fails the sign-in, and no access token is cached either.
TEST(SignIn, KeychainFailureCachesNothing) {
  Client c;
  c.store->set_fail_writes(true);
  EXPECT_EQ(c.auth->complete_sign_in(c.server.authorize(c.auth->build_authorize_url())),
            (AuthChanged{false, "Could not save your sign-in to the system keychain."}));
  EXPECT_FALSE(c.auth->token_time_left());
}

// An absent expires_in means 900 s, and any lifetime is capped at 86400 s, even one near the int64
// range. task_wait is the larger of 5 and time_left − 60, so 61 gives 5 and 3600 gives 3540.
TEST(Tokens, LifetimeRules) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> expires_in;
    double time_left;
    double task_wait;
  };
  const Case cases[] = {
      {"absent: 900 s", std::nullopt, 900, 840},
      {"30 s", 30, 30, 5},
      {"61 s", 61, 61, 5},
      {"3600 s", 3600, 3600, 3540},
      {"capped at a day", 4'000'000'000'000'000'000, 86400, 86340},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    // The second field turns on a new refresh token in each answer; RefreshFormAndRotation turns
    // it off.
    c.server.set_token_options({k.expires_in, true});
    c.sign_in_earlier();
    ASSERT_TRUE(c.auth->access_token());
    EXPECT_EQ(c.auth->token_time_left(), k.time_left);
    EXPECT_EQ(refresh_task_wait(c.auth->token_time_left()), k.task_wait);
  }
}

// A 30 s token is already inside the 60 s margin when it arrives, so each access_token call
// refreshes.
TEST(Tokens, ShortLifetimeRefreshesOnEveryCall) {
  Client c;
  c.server.set_token_options({30, true});
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  ASSERT_TRUE(c.auth->access_token());
  EXPECT_EQ(c.token_posts(), 2u);
}

// 900 s tokens: at 839 s, 61 s remain and the token is reused; at 840 s, 60 s remain, and that is
// enough to refresh.
TEST(Tokens, FreshTokenIsReusedUntilTheMargin) {
  Client c;
  c.sign_in_earlier();
  auto first = c.auth->access_token();
  ASSERT_TRUE(first);
  c.clock->advance_ms(839'000);  // 61 s left
  EXPECT_EQ(*c.auth->access_token(), *first);
  c.clock->advance_ms(1'000);  // 60 s left: refresh
  auto second = c.auth->access_token();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(c.token_posts(), 2u);
}

// The refresh form pairs come in this order, with the old refresh token. A new refresh token in
// the answer replaces the stored one.
TEST(Tokens, RefreshFormAndRotation) {
  Client c;
  const std::string old = c.sign_in_earlier();
  ASSERT_TRUE(c.auth->refresh_tokens());
  auto form = c.server.requests_to("POST", "/api/auth/oauth2/token").at(0).form_pairs();
  EXPECT_EQ(form, (Pairs{{"grant_type", "refresh_token"},
                         {"refresh_token", old},
                         {"client_id", "trelon-acars"},
                         {"resource", c.server.base_url() + "/api/acars"}}));
  ASSERT_TRUE(c.stored());
  EXPECT_NE(*c.stored(), old);
  // Without a new refresh token in the answer the stored one stays.
  Client k;
  k.server.set_token_options({900, false});
  const std::string kept = k.sign_in_earlier();
  ASSERT_TRUE(k.auth->refresh_tokens());
  EXPECT_EQ(k.stored(), kept);
}

// The refusal signs the pilot out and tells the page so, once: the page would otherwise go on
// showing a signed-in page with no way to sign in again.
TEST(Tokens, InvalidGrantDuringRefreshSignsOutAndTellsThePageOnce) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  c.server.revoke_refresh_tokens();
  // The full 900 s passes so the cached token has expired and access_token must refresh.
  c.clock->advance_ms(900'000);
  auto r = c.auth->access_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::signed_out());
  EXPECT_FALSE(c.stored());
  EXPECT_FALSE(c.auth->token_time_left());
  const auto posts = c.token_posts();
  EXPECT_EQ(c.auth->access_token().error(), AuthError::signed_out());
  EXPECT_EQ(c.token_posts(), posts);  // nothing stored, nothing sent
  EXPECT_EQ(c.emitted(), (std::vector<AuthChanged>{{false, "Your session has ended. Sign in again."}}));
}

// A 503 counts as network even with invalid_grant in its body, and invalid_client is a rejection.
// Only a refusal of the grant itself deletes the stored token.
TEST(Tokens, OtherRefreshFailuresChangeNothing) {
  Client c;
  const std::string stored = c.sign_in_earlier();
  c.server.script("POST", "/api/auth/oauth2/token", Reply::json(503, {{"error", "invalid_grant"}}));
  EXPECT_EQ(c.auth->refresh_tokens().error(), AuthError::network());
  c.server.script("POST", "/api/auth/oauth2/token", Reply::json(400, {{"error", "invalid_client"}}));
  EXPECT_EQ(c.auth->refresh_tokens().error(),
            AuthError::rejected("Sign-in was rejected. Try again."));
  EXPECT_EQ(c.stored(), stored);
}

// The latch releases ten threads together, and the gate holds the only token reply, so one refresh
// is in flight while the others call access_token. They must wait for that refresh rather than
// send their own, and all must get the same token.
TEST(Tokens, TenCallersOneRefresh) {
  Client c;
  c.sign_in_earlier();
  auto gate = std::make_shared<fake::Gate>();
  c.server.script("POST", "/api/auth/oauth2/token", [&] {
    Reply r = Reply::json(200, {{"access_token", c.server.issue_access_token()},
                                {"refresh_token", c.server.issue_refresh_token()},
                                {"expires_in", 900}});
    r.gate = gate;
    return r;
  }());
  std::latch start(10);
  std::vector<std::thread> callers;
  std::vector<std::optional<std::string>> tokens(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto t = c.auth->access_token();
      if (t) tokens[i] = *t;
    });
  }
  gate->wait_for_arrivals(1);
  gate->open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(c.token_posts(), 1u);
  for (const auto& t : tokens) {
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *tokens[0]);
  }
}

// Ten calls meet 401 with the same revoked token. One refresh follows (2 posts, counting the first
// token), and every retry succeeds.
TEST(Tokens, ConcurrentUnauthorizedAnswersCauseOneRefresh) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  c.server.revoke_access_tokens();
  std::latch start(10);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      if (api_request_json(c.api, Method::Get, "/me")) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(c.token_posts(), 2u);
}

// A refresh whose answer arrives after the sign-in state changed under it.
TEST(Tokens, SupersededRefreshes) {
  enum class Meanwhile { SignOut, SignIn };
  struct Case {
    std::string name;
    bool refresh_succeeds;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"success after sign-out stores nothing", true, Meanwhile::SignOut},
      {"refusal after sign-out", false, Meanwhile::SignOut},
      {"refusal after a newer sign-in deletes nothing", false, Meanwhile::SignIn},
      {"success after a newer sign-in keeps the newer tokens", true, Meanwhile::SignIn},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.sign_in_earlier();
    auto gate = std::make_shared<fake::Gate>();
    Reply reply = k.refresh_succeeds
                      ? Reply::json(200, {{"access_token", c.server.issue_access_token()},
                                          {"refresh_token", c.server.issue_refresh_token()},
                                          {"expires_in", 900}})
                      : Reply::json(400, {{"error", "invalid_grant"}});
    reply.gate = gate;
    c.server.script("POST", "/api/auth/oauth2/token", reply);
    AuthResult<std::string> result = unexpected(AuthError::network());
    // The gate holds the server's answer until the test has changed the sign-in state under the
    // refresh.
    std::thread refresher([&] { result = c.auth->refresh_tokens(); });
    gate->wait_for_arrivals(1);

    std::optional<std::string> newer;
    if (k.meanwhile == Meanwhile::SignOut) {
      c.auth->clear_tokens();
    } else {
      ASSERT_EQ(c.auth->complete_sign_in(c.server.authorize(c.auth->build_authorize_url())), kSignedIn);
      newer = c.stored();
    }
    gate->open();
    refresher.join();

    // After sign-out, either answer leaves nothing stored or cached and reports signed_out. After
    // a newer sign-in, the newer stored token survives and the refresh returns a usable token.
    if (k.meanwhile == Meanwhile::SignOut) {
      EXPECT_FALSE(c.stored());
      EXPECT_FALSE(c.auth->token_time_left());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AuthError::signed_out());
    } else {
      EXPECT_EQ(c.stored(), newer);
      ASSERT_TRUE(result);
      // The refresh hands back the newer sign-in's token, which the API accepts.
      EXPECT_TRUE(api_request_json(c.api, Method::Get, "/me"));
    }
  }
}

// A credential store whose calls of one kind wait at a gate until the test opens it, as a Secret
// Service that hangs does.
class HeldStore final : public CredentialStore {
 public:
  enum class Call { Read, Write, Remove };

  explicit HeldStore(std::shared_ptr<MemoryCredentialStore> inner) : inner_(std::move(inner)) {}

  // From now on, calls of this kind wait at `gate`.
  void hold(Call call, std::shared_ptr<fake::Gate> gate) {
    std::lock_guard lock(mutex_);
    held_ = call;
    gate_ = std::move(gate);
  }

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    wait_if_held(Call::Read);
    return inner_->read(service, account);
  }
  Status write(const std::string& service, const std::string& account, const std::string& secret) override {
    wait_if_held(Call::Write);
    return inner_->write(service, account, secret);
  }
  Status remove(const std::string& service, const std::string& account) override {
    wait_if_held(Call::Remove);
    return inner_->remove(service, account);
  }

 private:
  // The gate is copied under the lock and waited on outside it, so a held call does not block
  // hold() or calls of other kinds.
  void wait_if_held(Call call) {
    std::shared_ptr<fake::Gate> gate;
    {
      std::lock_guard lock(mutex_);
      if (held_ == call) gate = gate_;
    }
    if (gate) gate->arrive_and_wait();
  }

  std::shared_ptr<MemoryCredentialStore> inner_;
  std::mutex mutex_;
  // Only one kind is held at a time; a later hold() replaces the earlier one.
  std::optional<Call> held_;
  std::shared_ptr<fake::Gate> gate_;
};

// Sign-out while a credential-store call hangs: the command answers at once (it would wait for
// ever here otherwise, the gate being opened only after it returns), and once the store moves on,
// the token is deleted and nothing that was under way writes it back.
TEST(SignOut, AnswersAtOnceWhileTheStoreHangs) {
  enum class Under { Nothing, Refresh, SignIn };
  struct Case {
    std::string name;
    HeldStore::Call held;
    Under under;
  };
  const Case cases[] = {
      {"the sign-out's own deletion hangs", HeldStore::Call::Remove, Under::Nothing},
      {"a refresh reads the stored token", HeldStore::Call::Read, Under::Refresh},
      {"a refresh writes the rotated token", HeldStore::Call::Write, Under::Refresh},
      {"a sign-in completion writes its token", HeldStore::Call::Write, Under::SignIn},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::shared_ptr<HeldStore> held;
    // The factory wraps the fixture's memory store and keeps the HeldStore, so calls can be held
    // after the unheld sign_in_earlier.
    Client c(false, [&](std::shared_ptr<MemoryCredentialStore> inner) {
      held = std::make_shared<HeldStore>(std::move(inner));
      return held;
    });
    const std::string earlier = c.sign_in_earlier();
    std::string callback;
    if (k.under == Under::SignIn) callback = c.server.authorize(c.auth->build_authorize_url());
    auto gate = std::make_shared<fake::Gate>();
    held->hold(k.held, gate);

    std::optional<AuthResult<std::string>> refreshed;
    std::optional<AuthChanged> completed;
    std::thread worker([&] {
      if (k.under == Under::Refresh) refreshed = c.auth->refresh_tokens();
      if (k.under == Under::SignIn) completed = c.auth->complete_sign_in(callback);
    });
    // In the refresh and sign-in cases, the worker is first made to wait inside the store call, so
    // the sign-out lands in the middle of it.
    if (k.under != Under::Nothing) gate->wait_for_arrivals(1);

    // sign_out returns JSON null and emits one signed-out event. From then on the cache is empty
    // and load_refresh_token finds nothing, though the store still holds the token.
    EXPECT_EQ(json::write_compact(*sign_out(*c.auth, [] { return false; })), "null");
    EXPECT_EQ(c.emitted(), (std::vector<AuthChanged>{{false, std::nullopt}}));
    EXPECT_FALSE(c.auth->token_time_left());
    EXPECT_FALSE(c.auth->load_refresh_token());
    // Still in the store: the deletion waits behind the hung call.
    gate->wait_for_arrivals(1);
    EXPECT_EQ(c.stored(), earlier);

    gate->open();
    worker.join();
    // Lets the queued store work finish before the store is checked.
    c.auth->wait_for_store();
    EXPECT_FALSE(c.stored());
    EXPECT_FALSE(c.auth->token_time_left());
    // An interrupted refresh reports signed_out, and an interrupted completion reports signed out
    // with no sentence.
    if (refreshed) {
      ASSERT_FALSE(*refreshed);
      EXPECT_EQ(refreshed->error(), AuthError::signed_out());
    }
    if (completed) {
      EXPECT_EQ(*completed, (AuthChanged{false, std::nullopt}));
    }
    // Nothing comes back later either.
    EXPECT_EQ(c.auth->access_token().error(), AuthError::signed_out());
    EXPECT_FALSE(c.stored());
  }
}

TEST(Tokens, RefreshTaskWakeUps) {
  // With no token, or 64 s or less left, the 5 s floor applies; 66 s gives 66 − 60 = 6.
  EXPECT_EQ(refresh_task_wait(std::nullopt), 5.0);
  EXPECT_EQ(refresh_task_wait(0.0), 5.0);
  EXPECT_EQ(refresh_task_wait(60.0), 5.0);
  EXPECT_EQ(refresh_task_wait(64.0), 5.0);
  EXPECT_EQ(refresh_task_wait(66.0), 6.0);

  Client c;
  refresh_task_wake(*c.auth);  // nothing stored: nothing sent
  EXPECT_EQ(c.token_posts(), 0u);
  c.sign_in_earlier();
  refresh_task_wake(*c.auth);  // no access token yet: one refresh
  EXPECT_EQ(c.token_posts(), 1u);
  refresh_task_wake(*c.auth);  // fresh: nothing
  EXPECT_EQ(c.token_posts(), 1u);
  // 840 s into a 900 s token leaves 60 s, inside the margin.
  c.clock->advance_ms(840'000);
  refresh_task_wake(*c.auth);  // 60 s left: refresh
  EXPECT_EQ(c.token_posts(), 2u);
  c.server.script("POST", "/api/auth/oauth2/token", Reply::closed());
  c.clock->advance_ms(900'000);
  // After a further 900 s the token has expired, and the refresh meets a closed connection: the
  // failure is dropped, the store keeps its token and no event is emitted.
  refresh_task_wake(*c.auth);  // unreachable: dropped, the store keeps the token
  EXPECT_TRUE(c.stored());
  EXPECT_TRUE(c.emitted().empty());
}

// The account is "refresh-token@" plus the lowercased host, without scheme or port.
TEST(Tokens, CredentialAccountNamesTheHostOnly) {
  auto http = std::make_shared<net::HttpClient>(net::HttpOptions{});
  AuthClient local(AuthOptions{"http://localhost:8080", http, nullptr, "", nullptr});
  EXPECT_EQ(local.credential_account(), "refresh-token@localhost");
  AuthClient remote(AuthOptions{"https://Web.Trelon.Example", http, nullptr, "", nullptr});
  EXPECT_EQ(remote.credential_account(), "refresh-token@web.trelon.example");
}

// A store that cannot be read counts as holding no token, so access_token fails with signed_out
// without any token POST.
TEST(Tokens, UnreadableStoreCountsAsSignedOut) {
  Client c;
  c.sign_in_earlier();
  c.store->set_unavailable(true);
  EXPECT_FALSE(c.auth->load_refresh_token());
  EXPECT_EQ(c.auth->access_token().error(), AuthError::signed_out());
  EXPECT_EQ(c.token_posts(), 0u);
}

}  // namespace
}  // namespace tre::api
