#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/refresh_task.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using testing::Client;

// The refresh task on manual time: the token clock and the task's timers move together.
struct RefreshTask {
  explicit RefreshTask(Client& c) : client(c) {
    rt::spawn(runtime, [](RefreshTask* self) -> rt::Task<void> {
      co_await run_token_refresh(self->client.auth, self->runtime, self->timers, self->stop);
      self->ended.set_value();
    }(this));
  }
  ~RefreshTask() {
    stop.request_stop();
    ended.get_future().wait();
  }

  // Moves time on and waits until the task has parked again for its next wait.
  void advance(std::chrono::seconds d) {
    timers.wait_for_sleepers(1);
    // The token clock first: the task reads it as soon as its timer fires.
    client.clock->advance_ms(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    timers.advance(d);
    timers.wait_for_sleepers(1);
  }
  // The task's next wait as seen from now.
  std::chrono::seconds next_wait() {
    timers.wait_for_sleepers(1);
    return std::chrono::duration_cast<std::chrono::seconds>(*timers.next_deadline() - timers.now());
  }

  Client& client;
  rt::ManualTimers timers;
  rt::StopSignal stop;
  std::promise<void> ended;
  rt::Runtime runtime{1, 1};  // last, so that its threads are joined before the rest goes
};

TEST(RefreshTask, Rhythm) {
  Client c;
  c.sign_in_earlier();
  RefreshTask task(c);
  EXPECT_EQ(task.next_wait(), 5s);  // no access token yet
  EXPECT_EQ(c.token_posts(), 0u);

  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 1u);
  EXPECT_EQ(task.next_wait(), 840s);  // 60 s before the 900 s lifetime ends

  task.advance(840s);
  EXPECT_EQ(c.token_posts(), 2u);
  EXPECT_EQ(task.next_wait(), 840s);

  c.server.script_always("POST", "/api/auth/oauth2/token", Reply::closed());
  task.advance(840s);
  EXPECT_EQ(c.token_posts(), 3u);
  EXPECT_EQ(task.next_wait(), 5s);  // unreachable: tried again every 5 s
  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 4u);
  EXPECT_TRUE(c.stored());
  EXPECT_TRUE(c.emitted().empty());
}

TEST(RefreshTask, IdlesWhileSignedOut) {
  Client c;
  RefreshTask task(c);
  EXPECT_EQ(task.next_wait(), 5s);
  task.advance(5s);
  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 0u);
  c.sign_in_earlier();
  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 1u);
}

TEST(RefreshTask, RefusalSignsOutAndTheTaskIdles) {
  Client c;
  c.sign_in_earlier();
  c.server.revoke_refresh_tokens();
  RefreshTask task(c);
  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 1u);
  EXPECT_FALSE(c.stored());
  EXPECT_EQ(task.next_wait(), 5s);
  task.advance(5s);
  EXPECT_EQ(c.token_posts(), 1u);
  // The page hears of it at once, though no command of its own asked.
  EXPECT_EQ(c.emitted(), (std::vector<AuthChanged>{{false, "Your session has ended. Sign in again."}}));
}

}  // namespace
}  // namespace tre::api
