#include "core/channel.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tre::rt {
namespace {

TEST(Channel, TrySendTellsFullFromClosed) {
  Runtime rt(1, 1);
  auto ch = Channel<int>::make(2);
  EXPECT_EQ(ch->try_send(1), SendResult::Sent);
  EXPECT_EQ(ch->try_send(2), SendResult::Sent);
  EXPECT_EQ(ch->try_send(3), SendResult::Full);
  EXPECT_EQ(block_on(rt, ch->receive()), 1);
  EXPECT_EQ(ch->try_send(4), SendResult::Sent);  // room again
  ch->close();
  EXPECT_EQ(ch->try_send(5), SendResult::Closed);
  // What was buffered before the close is still delivered, then none.
  EXPECT_EQ(block_on(rt, ch->receive()), 2);
  EXPECT_EQ(block_on(rt, ch->receive()), 4);
  EXPECT_EQ(block_on(rt, ch->receive()), std::nullopt);
  EXPECT_EQ(ch->try_send(6), SendResult::Closed);
}

TEST(Channel, ZeroCapacityIsAlwaysFull) {
  auto ch = Channel<std::string>::make(0);
  EXPECT_EQ(ch->try_send("x"), SendResult::Full);
  ch->close();
  EXPECT_EQ(ch->try_send("x"), SendResult::Closed);
}

TEST(Channel, CloseWakesEveryParkedReceiver) {
  Runtime rt(2, 1);
  auto ch = Channel<int>::make(4);
  constexpr int kReceivers = 3;
  std::vector<std::promise<std::optional<int>>> got(kReceivers);
  for (auto& p : got) {
    spawn(rt, [](std::shared_ptr<Channel<int>> c, std::promise<std::optional<int>>* out) -> Task<void> {
      out->set_value(co_await c->receive());
    }(ch, &p));
  }
  ch->close();
  for (auto& p : got) EXPECT_EQ(p.get_future().get(), std::nullopt);
}

// Producers on plain threads, one consumer task: nothing lost, each producer's order kept.
TEST(UnboundedChannel, KeepsEveryValueAndEachSendersOrder) {
  Runtime rt(2, 1);
  auto ch = UnboundedChannel<std::pair<int, int>>::make();
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::promise<std::vector<std::vector<int>>> result;
  spawn(rt, [](std::shared_ptr<UnboundedChannel<std::pair<int, int>>> c,
               std::promise<std::vector<std::vector<int>>>* out) -> Task<void> {
    std::vector<std::vector<int>> per(kProducers);
    while (auto v = co_await c->receive()) per[v->first].push_back(v->second);
    out->set_value(std::move(per));
  }(ch, &result));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([ch, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch->send({p, i}));
    });
  }
  for (auto& t : producers) t.join();
  ch->close();
  EXPECT_FALSE(ch->send({0, -1}));

  auto per = result.get_future().get();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(per[p].size(), static_cast<std::size_t>(kEach)) << "producer " << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(per[p][i], i) << "producer " << p;
  }
}

// A bounded channel under a fast sender: every value reported Sent arrives, none reported Full does.
TEST(Channel, EverySentValueArrivesUnderLoad) {
  Runtime rt(2, 1);
  auto ch = Channel<int>::make(8);
  std::promise<std::vector<int>> result;
  spawn(rt, [](std::shared_ptr<Channel<int>> c, std::promise<std::vector<int>>* out) -> Task<void> {
    std::vector<int> seen;
    while (auto v = co_await c->receive()) seen.push_back(*v);
    out->set_value(std::move(seen));
  }(ch, &result));

  std::vector<int> sent;
  int full = 0;
  for (int i = 0; i < 20000; ++i) {
    switch (ch->try_send(i)) {
      case SendResult::Sent: sent.push_back(i); break;
      case SendResult::Full: ++full; break;
      case SendResult::Closed: ADD_FAILURE() << "closed early"; break;
    }
  }
  ch->close();
  EXPECT_EQ(result.get_future().get(), sent);
  EXPECT_EQ(static_cast<int>(sent.size()) + full, 20000);
}

TEST(Watch, ReceiversSeeTheLatestValueAndCoalescedChanges) {
  Runtime rt(2, 1);
  auto w = Watch<std::string>::make("idle");
  auto rx = subscribe(w);
  EXPECT_FALSE(rx.has_changed());  // a new receiver has seen the current value
  EXPECT_EQ(w->get(), "idle");

  w->send("checking");
  w->send("downloading");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(block_on(rt, rx.changed()));
  EXPECT_EQ(rx.get_and_mark_seen(), "downloading");  // the two sends were one change
  EXPECT_FALSE(rx.has_changed());

  // A parked receiver wakes on the next send.
  std::promise<bool> woke;
  spawn(rt, [](Watch<std::string>::Receiver* r, std::promise<bool>* p) -> Task<void> {
    p->set_value(co_await r->changed());
  }(&rx, &woke));
  w->send("ready");
  EXPECT_TRUE(woke.get_future().get());
  EXPECT_EQ(rx.get_and_mark_seen(), "ready");

  // Close ends waiting receivers with false; a change sent before the close is still seen first.
  auto late = subscribe(w);
  w->send("failed");
  w->close();
  EXPECT_FALSE(w->send("after close"));
  EXPECT_TRUE(block_on(rt, late.changed()));
  EXPECT_FALSE(block_on(rt, late.changed()));
  EXPECT_EQ(w->get(), "failed");
}

TEST(Watch, EveryParkedReceiverWakes) {
  Runtime rt(2, 1);
  auto w = Watch<int>::make(0);
  constexpr int kReceivers = 4;
  std::vector<Watch<int>::Receiver> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(subscribe(w));
  std::vector<std::promise<int>> got(kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    spawn(rt, [](Watch<int>::Receiver* r, std::promise<int>* p) -> Task<void> {
      co_await r->changed();
      p->set_value(r->get_and_mark_seen());
    }(&rxs[i], &got[i]));
  }
  w->send(42);
  for (auto& p : got) EXPECT_EQ(p.get_future().get(), 42);
}

}  // namespace
}  // namespace tre::rt
