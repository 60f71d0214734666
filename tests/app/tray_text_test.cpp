#include "app/tray_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tre {
namespace {

TEST(FlightLevel, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double feet;
    std::int64_t level;
  };
  const Case cases[] = {
      {35049, 350},
      {35050, 351},
      {4000, 40},
      {49, 0},
      {50, 1},
      {-300, 0},
      {-49, 0},
      {0, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {123449.99, 1234},
      {1e30, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      // Just inside the signed 64-bit range: converted exactly, not held.
      {9.2e20, 9200000000000000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flight_level(c.feet), c.level) << "feet " << c.feet;
  }
}

TEST(TrayStatusText, FollowsTheFlight) {
  struct Case {
    std::optional<TrayFlight> flight;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "No active flight"},
      {TrayFlight{"ABC123", "Cruise", true, 35000, false}, "ABC123 \u00b7 Cruise FL350"},
      {TrayFlight{"ABC123", "Cruise", true, 35049, false}, "ABC123 \u00b7 Cruise FL350"},
      {TrayFlight{"ABC123", "Cruise", true, 35050, false}, "ABC123 \u00b7 Cruise FL351"},
      {TrayFlight{"ABC123", "Climb", true, 4000, false}, "ABC123 \u00b7 Climb FL040"},
      {TrayFlight{"ABC123", "Climb", true, 49, false}, "ABC123 \u00b7 Climb FL000"},
      {TrayFlight{"ABC123", "Go-around", true, -300, false}, "ABC123 \u00b7 Go-around FL000"},
      {TrayFlight{"ABC123", "Climb", true, std::nan(""), false}, "ABC123 \u00b7 Climb FL000"},
      {TrayFlight{"X", "Cruise", true, 123400, false}, "X \u00b7 Cruise FL1234"},
      {TrayFlight{"X", "Cruise", true, 1e300, false}, "X \u00b7 Cruise FL9223372036854775807"},
      // On the ground, or before the first sample, no level whatever the phase.
      {TrayFlight{"ABC123", "Takeoff", true, 35000, true}, "ABC123 \u00b7 Takeoff"},
      {TrayFlight{"ABC123", "Cruise", false, 35000, false}, "ABC123 \u00b7 Cruise"},
      {TrayFlight{"ABC123", "Taxi out", true, 120, true}, "ABC123 \u00b7 Taxi out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_text(c.flight), c.text);
  }
}

TEST(TrayStatusText, TooltipPrefixesTheTitle) {
  EXPECT_EQ(tray_tooltip("No active flight"), "Trelon ACARS \u00b7 No active flight");
  EXPECT_EQ(tray_tooltip("ABC123 \u00b7 Cruise FL350"), "Trelon ACARS \u00b7 ABC123 \u00b7 Cruise FL350");
}

// A main-thread stand-in: closures queue up and run when the test says.
struct FakeMainThread {
  std::vector<std::function<void()>> queue;
  void post(std::function<void()> fn) { queue.push_back(std::move(fn)); }
};

TEST(TrayStatusRelay, NewestTextWinsWhateverOrderThePostsArriveIn) {
  FakeMainThread main;
  std::vector<std::string> applied;
  TrayStatusRelay relay([&](std::function<void()> fn) { main.post(std::move(fn)); },
                        [&](const std::string& text) { applied.push_back(text); });

  std::vector<std::pair<std::uint64_t, std::string>> built;
  for (int i = 0; i < 6; ++i) built.emplace_back(relay.next_sequence(), "text " + std::to_string(i));
  // Workers finish in another order than they built their texts.
  std::mt19937 rng(7);
  std::shuffle(built.begin(), built.end(), rng);
  for (auto& [seq, text] : built) relay.publish(seq, text);
  ASSERT_FALSE(main.queue.empty());  // nothing applied until the main thread runs
  EXPECT_TRUE(applied.empty());
  for (auto& fn : main.queue) fn();

  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back(), "text 5");
  // Every applied text is newer than the one before it.
  std::vector<std::string> sorted = applied;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, applied);
}

TEST(TrayStatusRelay, PostsOnlyATextThatChanged) {
  // The flight republishes its view every few seconds with the same phase and level: only a change
  // reaches the main thread (and the tray host).
  FakeMainThread main;
  std::vector<std::string> applied;
  TrayStatusRelay relay([&](std::function<void()> fn) { main.post(std::move(fn)); },
                        [&](const std::string& text) { applied.push_back(text); });
  const std::vector<std::string> texts{"No active flight", "No active flight", "ABC123 \u00b7 Climb FL040",
                                       "ABC123 \u00b7 Climb FL040", "ABC123 \u00b7 Climb FL041",
                                       "ABC123 \u00b7 Climb FL041", "No active flight"};
  for (const auto& text : texts) {
    relay.publish(relay.next_sequence(), text);
    for (auto& fn : main.queue) fn();
    main.queue.clear();
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"No active flight", "ABC123 \u00b7 Climb FL040",
                                               "ABC123 \u00b7 Climb FL041", "No active flight"}));
}

TEST(TrayStatusRelay, AnOlderTextNeverFollowsANewerEqualOne) {
  // Built A (1), B (2), A (3); published 1, 3, 2: the tray ends on A, the newest text.
  FakeMainThread main;
  std::vector<std::string> applied;
  TrayStatusRelay relay([&](std::function<void()> fn) { main.post(std::move(fn)); },
                        [&](const std::string& text) { applied.push_back(text); });
  const auto a1 = relay.next_sequence();
  const auto b2 = relay.next_sequence();
  const auto a3 = relay.next_sequence();
  relay.publish(a1, "A");
  relay.publish(a3, "A");
  relay.publish(b2, "B");
  for (auto& fn : main.queue) fn();
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back(), "A");
}

TEST(TrayStatusRelay, PublishNeverWaitsForTheMainThread) {
  // The main thread is busy (never runs the queue): publishing from a worker still returns, and the
  // text arrives when the main thread gets to it.
  FakeMainThread main;
  std::vector<std::string> applied;
  auto relay = std::make_unique<TrayStatusRelay>(
      [&](std::function<void()> fn) { main.post(std::move(fn)); },
      [&](const std::string& text) { applied.push_back(text); });
  std::thread worker([&] { relay->publish(relay->next_sequence(), "ABC123 \u00b7 Climb FL040"); });
  worker.join();
  relay.reset();  // a queued text outlives the relay safely
  ASSERT_EQ(main.queue.size(), 1u);
  main.queue[0]();
  EXPECT_EQ(applied, std::vector<std::string>{"ABC123 \u00b7 Climb FL040"});
}

}  // namespace
}  // namespace tre
