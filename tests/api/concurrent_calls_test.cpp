#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_task.hpp"
#include "api/commands.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

using fake::Reply;
using testing::api_path;
using testing::Client;

constexpr const char* kTokenPath = "/api/auth/oauth2/token";

rt::Task<void> load_bids(const ApiClient* api, rt::Runtime* runtime, std::promise<Result<json::Json>>* out) {
  out->set_value(co_await get_bids(*api, *runtime));
}

// Slow page loads hold no thread: with four of them held by the airline, on a runtime of one task
// thread and one blocking thread, a fifth page load, a sign-in completion and the refresh task's
// token refresh all go through; the four finish once the airline answers.
TEST(ConcurrentCalls, SlowPageLoadsHoldUpNothing) {
  Client c;
  c.sign_in_earlier();
  ASSERT_TRUE(c.auth->access_token());
  auto gate = std::make_shared<fake::Gate>();
  for (int i = 0; i < 4; ++i) {
    Reply held = Reply::json(200, json::Json::array());
    held.gate = gate;
    c.server.script("GET", api_path("/bids"), held);
  }
  rt::Runtime runtime(1, 1);  // after the client: its threads end before the client goes

  std::vector<std::promise<Result<json::Json>>> slow(4);
  std::vector<std::future<Result<json::Json>>> answers;
  for (auto& p : slow) {
    answers.push_back(p.get_future());
    rt::spawn(runtime, load_bids(&c.api, &runtime, &p));
  }
  gate->wait_for_arrivals(4);

  auto fifth = rt::block_on(runtime, get_bids(c.api, runtime));
  ASSERT_TRUE(fifth) << fifth.error().message;
  EXPECT_EQ(fifth->size(), 1u);  // the airline's own list, not a held answer

  const std::string callback = c.server.authorize(c.auth->build_authorize_url());
  EXPECT_EQ(rt::block_on(runtime, complete_sign_in_async(c.auth, runtime, callback)),
            (AuthChanged{true, std::nullopt}));

  c.auth->invalidate_access_token();
  const std::size_t posts = c.token_posts();
  rt::block_on(runtime, refresh_task_wake_async(*c.auth, runtime));
  EXPECT_EQ(c.token_posts(), posts + 1);
  EXPECT_TRUE(c.auth->fresh_cached_token());

  EXPECT_EQ(c.server.count("GET", api_path("/bids")), 5u);
  gate->open();
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json::write_compact(*r), "[]");
  }
}

// Blocking callers and tasks share one refresh: whoever comes while it is under way waits for it
// and uses the token it left.
TEST(ConcurrentCalls, ThreadsAndTasksShareOneRefresh) {
  Client c;
  c.sign_in_earlier();
  auto gate = std::make_shared<fake::Gate>();
  Reply held = Reply::json(200, {{"access_token", c.server.issue_access_token()},
                                 {"refresh_token", c.server.issue_refresh_token()},
                                 {"expires_in", 900}});
  held.gate = gate;
  c.server.script_always("POST", kTokenPath, held);
  rt::Runtime runtime(1, 1);

  auto first = std::async(std::launch::async, [&] { return rt::block_on(runtime, access_token_async(*c.auth, runtime)); });
  gate->wait_for_arrivals(1);
  std::vector<std::future<AuthResult<std::string>>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return c.auth->access_token(); }));
    others.push_back(std::async(std::launch::async, [&] {
      return rt::block_on(runtime, access_token_async(*c.auth, runtime));
    }));
  }
  gate->open();
  auto token = first.get();
  ASSERT_TRUE(token);
  for (auto& o : others) {
    auto t = o.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *token);
  }
  EXPECT_EQ(c.token_posts(), 1u);
}

// A stop ends a refresh under way: the refresh fails as unreachable and keeps the stored sign-in.
TEST(ConcurrentCalls, StoppedRefreshKeepsTheSignIn) {
  Client c;
  const std::string stored = c.sign_in_earlier();
  auto gate = std::make_shared<fake::Gate>();
  Reply held = Reply::json(500, json::Json::object());
  held.gate = gate;
  c.server.script("POST", kTokenPath, held);
  rt::Runtime runtime(1, 1);
  rt::StopSignal stop;

  auto refresh = std::async(std::launch::async, [&] {
    return rt::block_on(runtime, refresh_tokens_async(*c.auth, runtime, &stop));
  });
  gate->wait_for_arrivals(1);
  stop.request_stop();
  auto r = refresh.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::network());
  EXPECT_EQ(c.stored(), stored);
  gate->open();
  // The turn was given back: the next refresh goes out.
  EXPECT_TRUE(rt::block_on(runtime, refresh_tokens_async(*c.auth, runtime)));
}

// A refresh task holds the turn while the token endpoint answers; meanwhile as many blocking
// callers as the blocking pool has threads need a fresh token and wait for the turn, each holding
// its thread. The task's credential-store steps need none of those threads: the refresh finishes
// and every caller gets the token it left. (A hang here is the fault; the suite's time is short.)
TEST(RefreshTurnUnderLoad, BlockingCallersFillingThePoolDoNotStopTheTaskRefresh) {
  constexpr int kBlockingThreads = 4;
  Client c;
  c.sign_in_earlier();
  auto gate = std::make_shared<fake::Gate>();
  Reply held = Reply::json(200, {{"access_token", c.server.issue_access_token()},
                                 {"refresh_token", c.server.issue_refresh_token()},
                                 {"expires_in", 900}});
  held.gate = gate;
  c.server.script_always("POST", kTokenPath, held);
  rt::Runtime runtime(1, kBlockingThreads);

  auto refresh = std::async(std::launch::async, [&] {
    return rt::block_on(runtime, refresh_tokens_async(*c.auth, runtime));
  });
  gate->wait_for_arrivals(1);  // the task holds the turn and waits for the token endpoint

  std::latch all_taken(kBlockingThreads);
  auto needs_token = [&] {
    all_taken.count_down();
    return c.auth->access_token();
  };
  std::vector<std::future<AuthResult<std::string>>> callers;
  for (int i = 0; i < kBlockingThreads; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return rt::block_on(runtime, rt::run_blocking(runtime, needs_token));
    }));
  }
  all_taken.wait();  // every thread of the pool runs a caller that needs the turn
  gate->open();

  auto token = refresh.get();
  ASSERT_TRUE(token);
  for (auto& caller : callers) {
    auto t = caller.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *token);
  }
  EXPECT_EQ(c.token_posts(), 1u);
}

}  // namespace
}  // namespace tre::api
