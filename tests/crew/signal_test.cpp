// Signalling through the fake airline's mailbox with real WebRTC links, and its rules.

#include <gtest/gtest.h>

#include "signal_test_support.hpp"

namespace tre::crew {
namespace {

using namespace std::chrono_literals;
using testing::link_open;

// ---- rules ----------------------------------------------------------------------------------

CrewSessionView view_of(std::uint32_t me, CrewSeat seat, std::vector<std::uint32_t> members) {
  CrewSessionView v;
  v.me = CrewSessionMe{me, seat};
  for (auto m : members) v.members.push_back(CrewMemberView{m, m == 0 ? CrewSeat::Host : CrewSeat::Copilot, "", {}, true});
  return v;
}

TEST(SignalRules, OnlyMembersAlongTheStarAreHeard) {
  const struct {
    std::uint32_t me;
    CrewSeat seat;
    std::uint32_t from;
    bool allowed;
  } cases[] = {
      {0, CrewSeat::Host, 1, true},       // a guest's offer to the host
      {0, CrewSeat::Host, 0, false},      // "from the host" to the host
      {0, CrewSeat::Host, 7, false},      // a stranger
      {1, CrewSeat::Copilot, 0, true},    // the host to a guest
      {1, CrewSeat::Copilot, 2, false},   // another guest: guests never talk directly
      {1, CrewSeat::Copilot, 1, false},   // itself
      {1, CrewSeat::Observer, 9, false},  // a stranger posing as a guest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signal_sender_allowed(view_of(c.me, c.seat, {0, 1, 2}), c.from), c.allowed)
        << "me " << c.me << " from " << c.from;
  }
}

TEST(SignalRules, PollDelayFollowsTheLinks) {
  RtcTimings t;
  PeerLinkInfo open{1, PeerLinkKind::Direct, 3, true};
  PeerLinkInfo closed{2, PeerLinkKind::Unknown, std::nullopt, false};
  EXPECT_EQ(poll_delay(t, {}), 1000ms);
  EXPECT_EQ(poll_delay(t, {open}), 5000ms);
  EXPECT_EQ(poll_delay(t, {open, closed}), 1000ms);
  EXPECT_EQ(poll_delay(t, {closed}), 1000ms);
}

TEST(SignalRules, IceRecordBecomesServerEntries) {
  CrewIceServers ice{{{{"stun:a:3478"}, std::nullopt, std::nullopt}, {{"turn:b:3478", "turns:b:5349"}, "u", "c"}}, 600};
  auto entries = ice_server_entries(ice);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].urls, std::vector<std::string>{"stun:a:3478"});
  EXPECT_EQ(entries[0].username, "");
  EXPECT_EQ(entries[0].credential, "");
  EXPECT_EQ(entries[1].username, "u");
  EXPECT_EQ(entries[1].credential, "c");
  EXPECT_TRUE(ice_server_entries(CrewIceServers{}).empty());
}

// ---- through the mailbox --------------------------------------------------------------------

TEST(Signalling, AGuestJoinsAndBothSidesSeeAnOpenDirectLinkWithItsRoundTrip) {
  testing::Airline airline;
  auto host = testing::make_station(airline, "Ana", 1001);
  auto guest = testing::make_station(airline, "Ben", 1002);
  auto created = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
  ASSERT_TRUE(created) << created.error();
  auto joined = rt::block_on(airline.runtime, guest.manager->crew_join(created->session.code));
  ASSERT_TRUE(joined) << joined.error();

  auto guest_up = guest.log->wait_for([](const auto& s) { return link_open(s, 0); });
  ASSERT_TRUE(guest_up) << "the guest's link to the host did not open";
  auto host_up = host.log->wait_for([](const auto& s) { return link_open(s, 1); });
  ASSERT_TRUE(host_up) << "the host's link to the guest did not open";
  // The monitor finds the path and the runtime's ping measures the round trip.
  auto measured = guest.log->wait_for([](const auto& s) {
    return link_open(s, 0) && s->runtime.links[0].kind == PeerLinkKind::Direct && s->runtime.links[0].rtt_ms;
  });
  ASSERT_TRUE(measured);
  EXPECT_FALSE(measured->reconnecting);

  // The offer and its answer went through the mailbox, in that order for each side.
  auto posts = airline.server.requests_to("POST", testing::api_path("/crew/sessions/" + created->session.id + "/signals"));
  ASSERT_GE(posts.size(), 2u);
  EXPECT_NE(posts[0].body.find("\"offer\""), std::string::npos);

  (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
  (void)rt::block_on(airline.runtime, host.manager->crew_leave());
}

}  // namespace
}  // namespace tre::crew
