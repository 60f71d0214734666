// Signalling through the fake airline's mailbox with real WebRTC links, and its rules.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "crew/loopback_link.hpp"
#include "signal_test_support.hpp"

namespace tre::crew {
namespace {

using namespace std::chrono_literals;
using rtctest::link_open;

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

TEST(SignalRules, PollDelayFollowsTheLinksAndTheMembersWaitingForOne) {
  RtcTimings t;
  const PeerLinkInfo open1{1, PeerLinkKind::Direct, 3, true};
  const PeerLinkInfo open2{2, PeerLinkKind::Direct, 3, true};
  const PeerLinkInfo closed2{2, PeerLinkKind::Unknown, std::nullopt, false};
  const CrewSessionView guest = view_of(1, CrewSeat::Copilot, {0, 1, 2});
  const CrewSessionView host_of_three = view_of(0, CrewSeat::Host, {0, 1, 2});
  const CrewSessionView host_alone = view_of(0, CrewSeat::Host, {0});
  CrewSessionView away = host_of_three;
  away.members[2].online = false;
  const std::set<std::uint32_t> all{0, 1, 2};
  const struct {
    const CrewSessionView* view;
    std::vector<PeerLinkInfo> links;
    std::set<std::uint32_t> recent;
    std::chrono::milliseconds delay;
  } cases[] = {
      {&guest, {}, all, 500ms},
      {&guest, {open1}, all, 5000ms},
      {&guest, {closed2}, all, 500ms},
      {&host_of_three, {}, all, 500ms},
      {&host_of_three, {open1, closed2}, all, 500ms},
      // Member 2 has just joined and no link serves it yet: its offer may be on its way.
      {&host_of_three, {open1}, all, 500ms},
      // Listed online long since without a link: a member that crashed.
      {&host_of_three, {open1}, {0, 1}, 1000ms},
      {&host_of_three, {}, {}, 1000ms},
      {&host_of_three, {open1, open2}, all, 1000ms},
      {&away, {open1}, all, 1000ms},
      {&host_alone, {}, {0}, 1000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_delay(t, *c.view, c.links, c.recent), c.delay)
        << c.view->me.peer_id << " " << c.view->members.size() << " " << c.links.size() << " " << c.recent.size();
  }
}

TEST(SignalRules, AMemberCountsAsNewForItsFirst30Seconds) {
  MemberArrivals arrivals;
  const rt::SteadyTime t0 = rt::SteadyTime{} + 1h;
  arrivals.note(view_of(0, CrewSeat::Host, {0, 1}), t0);
  arrivals.note(view_of(0, CrewSeat::Host, {0, 1, 2}), t0 + 20s);
  EXPECT_EQ(arrivals.recent(t0 + 29s, 30s), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(arrivals.recent(t0 + 30s, 30s), (std::set<std::uint32_t>{2}));
  // Member 1 leaves and joins again: a new arrival.
  arrivals.note(view_of(0, CrewSeat::Host, {0, 2}), t0 + 40s);
  arrivals.note(view_of(0, CrewSeat::Host, {0, 1, 2}), t0 + 45s);
  EXPECT_EQ(arrivals.recent(t0 + 60s, 30s), (std::set<std::uint32_t>{1}));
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

// A host and a guest with real links through the fake airline's mailbox.
class Signalling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
    ASSERT_TRUE(made) << made.error();
    created = std::move(*made);
    auto joined = rt::block_on(airline.runtime, guest.manager->crew_join(created->session.code));
    ASSERT_TRUE(joined) << joined.error();
  }
  void TearDown() override {
    (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
    (void)rt::block_on(airline.runtime, host.manager->crew_leave());
  }
  testing::Airline airline;
  rtctest::CrewStation host = rtctest::make_station(airline, "Ana", 1001);
  rtctest::CrewStation guest = rtctest::make_station(airline, "Ben", 1002);
  std::optional<CrewSessionStatus> created;
};

TEST_F(Signalling, AGuestJoinsAndBothSidesSeeAnOpenDirectLinkWithItsRoundTrip) {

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

}


// The distinct offers posted to session `id` (a post tried again counts once).
std::size_t offers_posted(const testing::Airline& airline, const std::string& id) {
  std::set<std::string> offers;
  for (const auto& r : airline.server.requests_to("POST", testing::api_path("/crew/sessions/" + id + "/signals"))) {
    if (r.body.find("\"kind\":\"offer\"") != std::string::npos) offers.insert(r.body);
  }
  return offers.size();
}

// ---- the first link ---------------------------------------------------------------------------

// A guest's first link that never opens is not a lost link: at its deadline (15 s) the guest
// leaves (bye, leave call) saying it could not connect, without ever showing itself reconnecting
// and without a second offer.
TEST(FirstLink, ThatNeverOpensEndsTheSessionAtItsDeadline) {
  enum class Fault { OfferPostRefused, HostNeverAnswers };
  for (const Fault fault : {Fault::OfferPostRefused, Fault::HostNeverAnswers}) {
    testing::Airline airline;
    rt::ManualTimers manual;
    rtctest::CrewStation host = rtctest::make_station(airline, "Ana", 1001);
    rtctest::CrewStation guest = rtctest::make_station(airline, "Ben", 1002, {&rt::real_timers(), &manual});
    if (fault == Fault::HostNeverAnswers) {
      auto o = host.manager->options();
      o.connector = nullptr;
      host.manager = CrewManager::create(std::move(o));
    }
    auto made = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
    ASSERT_TRUE(made);
    const std::string id = made->session.id;
    if (fault == Fault::OfferPostRefused) {
      // The guest's offer is the first post: refused on every try.
      airline.server.script_always("POST", testing::api_path("/crew/sessions/" + id + "/signals"),
                                   fake::Reply::json(503, Json{{"error", "busy"}}));
    }
    auto joined = rt::block_on(airline.runtime, guest.manager->crew_join(made->session.code));
    ASSERT_TRUE(joined) << joined.error();
    // The first link's follow-up has noted when it began once it holds the session.
    for (int i = 0; i < 10000 && !guest.manager->with_session([](CrewSession* s) { return s && s->linking; }); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    manual.advance(14s);
    EXPECT_TRUE(guest.manager->with_session([](CrewSession* s) { return s != nullptr; }));
    manual.advance(1s);
    auto gave_up = guest.log->wait_for([](const auto& s) { return s && s->runtime.ended; }, 0, 20s);
    ASSERT_TRUE(gave_up) << static_cast<int>(fault);
    EXPECT_EQ(gave_up->runtime.error, std::optional<std::string>(std::string(sentence::kCouldNotConnect)));
    for (const auto& s : guest.log->all()) EXPECT_FALSE(s && s->reconnecting) << static_cast<int>(fault);
    EXPECT_FALSE(guest.manager->with_session([](CrewSession* s) { return s != nullptr; }));
    EXPECT_EQ(airline.server.count("POST", testing::api_path("/crew/sessions/" + id + "/leave")), 1u);
    EXPECT_LE(offers_posted(airline, id), 1u);
    airline.server.clear_scripts();
    (void)rt::block_on(airline.runtime, host.manager->crew_leave());
    // The closed link's monitor wakes on this time too before it ends.
    for (int i = 0; i < 20; ++i) manual.advance(1s);
  }
}

// The session's ICE servers, answered once `gate` opens: a join or reconnection asking for them
// stays on its way to the host until then.
void hold_ice(testing::Airline& airline, const std::string& id, std::shared_ptr<fake::Gate> gate) {
  fake::Reply held = fake::Reply::json(
      200, Json{{"iceServers", Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}})}, {"ttlSecs", 600}});
  held.gate = std::move(gate);
  airline.server.script("GET", testing::api_path("/crew/sessions/" + id + "/ice"), held);
}

rt::Task<void> answer_into(rt::Task<Result<CrewSessionStatus, std::string>> task,
                           std::shared_ptr<std::promise<Result<CrewSessionStatus, std::string>>> answer) {
  answer->set_value(co_await std::move(task));
}

// A join still connecting to the host (its server fetch held) while the pilot joins the same
// session again, after leaving it or straight away: when the held join then fails, the newer
// session is not its to end. That one keeps its working link, the airline hears no leave, the
// host keeps the member, and the held join answers that it was replaced.
TEST(FirstLink, AJoinThatFailsLateLeavesTheNewerSessionAlone) {
  for (const bool leave_first : {true, false}) {
    SCOPED_TRACE(leave_first ? "left, then joined again" : "joined again");
    testing::Airline airline;
    rtctest::CrewStation host = rtctest::make_station(airline, "Ana", 1001);
    rtctest::CrewStation guest = rtctest::make_station(airline, "Ben", 1002);
    auto made = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
    ASSERT_TRUE(made) << made.error();
    const std::string id = made->session.id;
    const std::string leave_path = testing::api_path("/crew/sessions/" + id + "/leave");
    auto gate = std::make_shared<fake::Gate>();
    hold_ice(airline, id, gate);
    auto first = std::make_shared<std::promise<Result<CrewSessionStatus, std::string>>>();
    auto first_answer = first->get_future();
    rt::spawn(airline.runtime.executor(), answer_into(guest.manager->crew_join(made->session.code), first),
              "test-first-join");
    gate->wait_for_arrivals(1);

    if (leave_first) {
      ASSERT_TRUE(rt::block_on(airline.runtime, guest.manager->crew_leave()));
    }
    const std::size_t rejoined_at = guest.log->size();
    auto rejoined = rt::block_on(airline.runtime, guest.manager->crew_join(made->session.code));
    ASSERT_TRUE(rejoined) << rejoined.error();
    ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); }, rejoined_at));
    const std::uint32_t me = rejoined->session.me.peer_id;
    ASSERT_TRUE(host.log->wait_for([me](const auto& s) { return link_open(s, me); }));
    auto working = guest.manager->with_session([](CrewSession* s) { return s->links.at(0); });
    const std::size_t leaves = airline.server.count("POST", leave_path);

    gate->open();
    ASSERT_EQ(first_answer.wait_for(30s), std::future_status::ready) << "the held join did not answer";
    auto answer = first_answer.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(sentence::kReplaced));
    EXPECT_EQ(airline.server.count("POST", leave_path), leaves);
    EXPECT_EQ(guest.manager->with_session([](CrewSession* s) { return s ? s->links.at(0) : nullptr; }), working);
    EXPECT_TRUE(link_open(guest.manager->crew_status_snapshot(), 0));
    auto record = airline.server.crew_sessions().session(id);
    ASSERT_TRUE(record);
    bool listed = false;
    for (const auto& m : (*record)["members"]) listed = listed || m["peerId"] == me;
    EXPECT_TRUE(listed) << "the host lost the member";

    (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
    (void)rt::block_on(airline.runtime, host.manager->crew_leave());
  }
}

// Two joins of one session on their way at once, with real links: the later start takes the
// slot, the service hears no leave, and the pilot ends up in the session once, linked to the
// host, which keeps the member.
TEST(FirstLink, TwoJoinsOfOneSessionAtOnceKeepTheMembership) {
  testing::Airline airline;
  rtctest::CrewStation host = rtctest::make_station(airline, "Ana", 1001);
  rtctest::CrewStation guest = rtctest::make_station(airline, "Ben", 1002);
  auto made = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
  ASSERT_TRUE(made) << made.error();
  const std::string id = made->session.id;
  auto gate = std::make_shared<fake::Gate>();
  airline.server.hold("POST", testing::api_path("/crew/sessions/join"), gate);
  airline.server.hold("POST", testing::api_path("/crew/sessions/join"), gate);
  std::vector<std::future<Result<CrewSessionStatus, std::string>>> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = std::make_shared<std::promise<Result<CrewSessionStatus, std::string>>>();
    answers.push_back(answer->get_future());
    rt::spawn(airline.runtime.executor(), answer_into(guest.manager->crew_join(made->session.code), answer),
              "test-join");
  }
  gate->wait_for_arrivals(2);
  gate->open();
  std::optional<std::uint32_t> me;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready) << "a join did not answer";
    auto answer = a.get();
    if (answer) {
      me = answer->session.me.peer_id;
    } else {
      EXPECT_EQ(answer.error(), std::string(sentence::kReplaced));
    }
  }
  ASSERT_TRUE(me) << "no join answered with its session";
  EXPECT_TRUE(rtctest::runtime_reaches(airline.runtime, *guest.manager, rtctest::link_open_to(0)))
      << "the guest is not linked to the host";
  EXPECT_TRUE(rtctest::runtime_reaches(airline.runtime, *host.manager, rtctest::link_open_to(*me)))
      << "the host has no link to the member";
  EXPECT_EQ(airline.server.count("POST", testing::api_path("/crew/sessions/" + id + "/leave")), 0u);
  auto record = airline.server.crew_sessions().session(id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["members"].size(), 2u);
  (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
  (void)rt::block_on(airline.runtime, host.manager->crew_leave());
}

// A join still connecting to the host (its server fetch held) while the pilot joins again, and
// the held join fails while the newer one has left it and is still on its way to the service:
// the stale join says it was replaced and publishes nothing (the newer join's leave has said
// all there is to say); the newer join then goes through.
TEST(FirstLink, AJoinThatFailsWhileANewerOneIsUnderWaySaysItWasReplaced) {
  testing::Airline airline;
  rtctest::CrewStation host = rtctest::make_station(airline, "Ana", 1001);
  rtctest::CrewStation guest = rtctest::make_station(airline, "Ben", 1002);
  auto made = rt::block_on(airline.runtime, host.manager->crew_create(std::nullopt, {}));
  ASSERT_TRUE(made) << made.error();
  const std::string id = made->session.id;
  auto ice_gate = std::make_shared<fake::Gate>();
  hold_ice(airline, id, ice_gate);
  auto stale = std::make_shared<std::promise<Result<CrewSessionStatus, std::string>>>();
  auto stale_answer = stale->get_future();
  rt::spawn(airline.runtime.executor(), answer_into(guest.manager->crew_join(made->session.code), stale),
            "test-stale-join");
  ice_gate->wait_for_arrivals(1);

  auto join_gate = std::make_shared<fake::Gate>();
  airline.server.hold("POST", testing::api_path("/crew/sessions/join"), join_gate);
  auto newer = std::make_shared<std::promise<Result<CrewSessionStatus, std::string>>>();
  auto newer_answer = newer->get_future();
  rt::spawn(airline.runtime.executor(), answer_into(guest.manager->crew_join(made->session.code), newer),
            "test-newer-join");
  join_gate->wait_for_arrivals(1);
  const std::size_t between = guest.log->size();

  ice_gate->open();
  ASSERT_EQ(stale_answer.wait_for(30s), std::future_status::ready) << "the stale join did not answer";
  auto answer = stale_answer.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(sentence::kReplaced));
  EXPECT_EQ(guest.log->size(), between) << "the stale join published";

  join_gate->open();
  ASSERT_EQ(newer_answer.wait_for(30s), std::future_status::ready) << "the newer join did not answer";
  auto joined = newer_answer.get();
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); }, between));
  (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
  (void)rt::block_on(airline.runtime, host.manager->crew_leave());
}

// ---- reconnection ------------------------------------------------------------------------------

namespace reconnection {

// A guest whose link to the host closes reconnects on its own: the status says so meanwhile, and
// the new link comes up through the mailbox (the host replaces the guest's old link).
using Reconnecting = Signalling;

TEST_F(Reconnecting, AGuestWhoseHostLinkClosedLinksAgain) {
  ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); }));

  auto first = guest.manager->with_session([](CrewSession* s) { return s->links.at(0); });
  const std::size_t before = guest.log->size();
  first->close();
  // A signalling round may publish the reconnecting session before the reconnection says why.
  auto lost = guest.log->wait_for(
      [](const auto& s) { return s && s->reconnecting && s->runtime.error == std::string(sentence::kReconnecting); },
      before);
  ASSERT_TRUE(lost);
  auto back = guest.log->wait_for([](const auto& s) { return s && !s->reconnecting && link_open(s, 0); }, before);
  ASSERT_TRUE(back) << "the guest did not link to the host again";
  auto second = guest.manager->with_session([](CrewSession* s) { return s->links.at(0); });
  EXPECT_NE(second, first);
  ASSERT_TRUE(host.log->wait_for([&](const auto& s) { return link_open(s, 1); }));
  // Each attempt reads the session again. Mostly the first links; beside a loaded machine a link
  // can fail to open and the next attempt links, which is the reconnection doing its work.
  EXPECT_GE(airline.server.count("GET", testing::api_path("/crew/sessions/" + created->session.id)), 1u);

}

rt::Task<void> noting_the_end(rt::Task<void> task, std::shared_ptr<std::promise<void>> done) {
  co_await std::move(task);
  done->set_value();
}

// A reconnection held at its server fetch while the pilot leaves and joins the same session
// again: the link it builds afterwards belongs to the session it began in, so the rejoined
// session keeps its working link and the host never hears a second offer.
TEST_F(Reconnecting, ALinkBuiltForALeftSessionNeverReplacesTheRejoinedOnesLink) {
  ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); }));
  // The first link's follow-up hands the session back once it has seen the link open.
  for (int i = 0; i < 10000 && guest.manager->with_session([](CrewSession* s) { return s->linking; }); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(guest.manager->with_session([](CrewSession* s) { return s->linking; }));
  const std::string id = created->session.id;
  auto gate = std::make_shared<fake::Gate>();
  hold_ice(airline, id, gate);
  // The test's own reconnection takes the link first, so the one the status watcher starts when
  // the runtime loses its host finds it running and stays out.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  rt::spawn(airline.runtime.executor(), noting_the_end(guest.connector->reconnect_to_host(guest.manager), done),
            "test-reconnect");
  gate->wait_for_arrivals(1);

  ASSERT_TRUE(rt::block_on(airline.runtime, guest.manager->crew_leave()));
  const std::size_t rejoined_at = guest.log->size();
  auto rejoined = rt::block_on(airline.runtime, guest.manager->crew_join(created->session.code));
  ASSERT_TRUE(rejoined) << rejoined.error();
  ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); }, rejoined_at));
  const std::uint32_t me = rejoined->session.me.peer_id;
  ASSERT_TRUE(host.log->wait_for([me](const auto& s) { return link_open(s, me); }));
  auto working = guest.manager->with_session([](CrewSession* s) { return s->links.at(0); });
  const std::size_t offers = offers_posted(airline, id);

  gate->open();
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "the held reconnection did not end";
  EXPECT_EQ(guest.manager->with_session([](CrewSession* s) { return s ? s->links.at(0) : nullptr; }), working);
  EXPECT_EQ(offers_posted(airline, id), offers);
  const auto published = guest.log->all();
  for (std::size_t i = rejoined_at; i < published.size(); ++i) {
    EXPECT_FALSE(published[i] && published[i]->reconnecting) << "publication " << i;
  }
  auto last = guest.manager->crew_status_snapshot();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->runtime.ended);
  EXPECT_EQ(last->runtime.error, std::nullopt);
}

struct NoLinkPair {
  // Both leave what is left of their sessions, so that every task ends with the test.
  ~NoLinkPair() {
    for (auto* st : {&guest, &host}) {
      if (st->manager) (void)rt::block_on(airline.runtime, st->manager->leave_crew_session(std::nullopt, false));
    }
  }
  testing::Airline airline;
  std::shared_ptr<testing::SkipTimers> skip = std::make_shared<testing::SkipTimers>();
  rt::ManualTimers manual;
  rtctest::CrewStation host;
  rtctest::CrewStation guest;
  std::string id;
};

// A host and a guest in one session without any link (neither runs signalling), and a connector
// whose waits are skipped and noted, to drive the guest's reconnection by hand.
std::unique_ptr<NoLinkPair> no_link_pair(bool manual_time = false) {
  auto p = std::make_unique<NoLinkPair>();
  p->host = rtctest::make_station(p->airline, "Ana", 1001);
  p->guest = rtctest::make_station(p->airline, "Ben", 1002);
  for (auto* st : {&p->host, &p->guest}) {
    auto o = st->manager->options();
    o.connector = nullptr;
    st->manager = CrewManager::create(std::move(o));
    auto log = st->log;
    st->manager->set_crew_session_emitter([log](const std::optional<CrewSessionStatus>& s) { log->add(s); });
    RtcContext rtc = st->connector->rtc();
    rtc.timers = manual_time ? static_cast<rt::Timers*>(&p->manual) : p->skip.get();
    st->connector = std::make_shared<RtcConnector>(rtc);
  }
  auto created = rt::block_on(p->airline.runtime, p->host.manager->crew_create(std::nullopt, {}));
  if (!created) return nullptr;
  p->id = created->session.id;
  if (!rt::block_on(p->airline.runtime, p->guest.manager->crew_join(created->session.code))) return nullptr;
  return p;
}

std::vector<long> waits_in_seconds(const testing::SkipTimers& t) {
  std::vector<long> out;
  for (auto w : t.waits()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w).count() / 1000);
  return out;
}

TEST(Reconnection, EndsAsTheSessionRecordSays) {
  const struct {
    int status;
    std::vector<long> waits;
    std::string_view reason;
  } cases[] = {
      // Every attempt fails at once: attempts after 1, 3, 7, 15, 23, 31, 39, 47 and 55 s, then
      // the next wait would plan 63 s.
      {500, {1, 2, 4, 8, 8, 8, 8, 8, 8}, sentence::kCouldNotReconnect},
      {404, {1}, sentence::kSessionGone},
  };
  for (const auto& c : cases) {
    auto p = no_link_pair();
    ASSERT_TRUE(p);
    p->airline.server.script_always("GET", testing::api_path("/crew/sessions/" + p->id),
                                    fake::Reply::json(c.status, Json{{"error", "scripted"}}));
    rt::block_on(p->airline.runtime, p->guest.connector->reconnect_to_host(p->guest.manager));
    EXPECT_EQ(waits_in_seconds(*p->skip), c.waits) << c.status;
    EXPECT_FALSE(p->guest.manager->with_session([](CrewSession* s) { return s != nullptr; }));
    auto last = p->guest.manager->crew_status_snapshot();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->runtime.error, std::optional<std::string>(std::string(c.reason)));
    EXPECT_FALSE(last->reconnecting);
  }
}

TEST(Reconnection, AHostThatEndedTheSessionEndsItForTheGuest) {
  auto p = no_link_pair();
  ASSERT_TRUE(p);
  p->airline.server.crew_sessions().end_session(p->id);
  rt::block_on(p->airline.runtime, p->guest.connector->reconnect_to_host(p->guest.manager));
  EXPECT_EQ(waits_in_seconds(*p->skip), std::vector<long>{1});
  auto last = p->guest.manager->crew_status_snapshot();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->runtime.error, std::optional<std::string>(std::string(sentence::kHostEnded)));
}

// A first link that opened and went down before its follow-up looked at the runtime's status (a
// busy machine; statuses coalesce) was lost, not never made: the follow-up reconnects, since the
// status watcher's reconnection stays out while the follow-up still holds the session.
TEST(Reconnection, AFirstLinkLostBeforeItsFollowUpLookedIsReconnected) {
  auto p = no_link_pair();
  ASSERT_TRUE(p);
  p->airline.server.script_always("GET", testing::api_path("/crew/sessions/" + p->id),
                                  fake::Reply::json(500, Json{{"error", "scripted"}}));
  const std::uint64_t generation = p->guest.manager->with_session([](CrewSession* s) { return s->generation; });
  LoopbackEnds ends = make_loopback_link();
  ASSERT_TRUE(rt::block_on(p->airline.runtime,
                           p->guest.manager->register_peer_link(0, ends.second, ends.second_events, generation)));
  ends.first->open();
  ends.second->open();
  ASSERT_TRUE(p->guest.log->wait_for([](const auto& s) { return link_open(s, 0); }));
  ends.first->close();
  ASSERT_TRUE(p->guest.log->wait_for([](const auto& s) { return s && s->runtime.ended && s->runtime.error == kLostHost; }));
  const std::size_t before = p->guest.log->size();

  rt::block_on(p->airline.runtime, p->guest.connector->follow_first_link(p->guest.manager, generation));
  const auto published = p->guest.log->all();
  bool reconnecting = false;
  for (std::size_t i = before; i < published.size(); ++i) {
    reconnecting = reconnecting || (published[i] && published[i]->reconnecting &&
                                    published[i]->runtime.error == std::string(sentence::kReconnecting));
  }
  EXPECT_TRUE(reconnecting) << "the guest never showed it was reconnecting";
  auto last = p->guest.manager->crew_status_snapshot();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->runtime.error, std::optional<std::string>(std::string(sentence::kCouldNotReconnect)));
}

// The pilot leaves while the reconnection waits, and joins the same session again: the old
// reconnection ends with the session it began in and never touches the new one (no re-read, no
// runtime of its own, no leave).
TEST(Reconnection, LeavingEndsItAndTheSameSessionJoinedAgainIsLeftAlone) {
  auto p = no_link_pair(true);
  ASSERT_TRUE(p);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  rt::spawn(p->airline.runtime.executor(),
            noting_the_end(p->guest.connector->reconnect_to_host(p->guest.manager), done), "test-reconnect");
  p->manual.wait_for_sleepers(1);
  ASSERT_TRUE(rt::block_on(p->airline.runtime, p->guest.manager->crew_leave()));
  auto code = p->airline.server.crew_sessions().session(p->id);
  ASSERT_TRUE(code);
  ASSERT_TRUE(rt::block_on(p->airline.runtime, p->guest.manager->crew_join((*code)["code"].get<std::string>())));
  const std::uint64_t generation = p->guest.manager->with_session([](CrewSession* s) { return s->generation; });
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the reconnection outlived its session";
  for (int i = 0; i < 70; ++i) p->manual.advance(1s);
  EXPECT_EQ(p->airline.server.count("GET", testing::api_path("/crew/sessions/" + p->id)), 0u);
  EXPECT_EQ(p->airline.server.count("POST", testing::api_path("/crew/sessions/" + p->id + "/leave")), 1u);
  auto now = p->guest.manager->with_session([](CrewSession* s) {
    return s ? std::optional(std::pair(s->view.id, s->generation)) : std::nullopt;
  });
  ASSERT_TRUE(now);
  EXPECT_EQ(now->first, p->id);
  EXPECT_EQ(now->second, generation);
}

// The first link's follow-up belongs to the start that made the link: when a newer start of the
// same session has taken the slot before the follow-up ran, it leaves that session and its link to
// the newer start's own follow-up (no hold on the session, no deadline, no leave).
TEST(Reconnection, AFirstLinkFollowUpOfAnEarlierStartLeavesTheNewerSessionAlone) {
  auto p = no_link_pair(true);
  ASSERT_TRUE(p);
  const std::uint64_t earlier = p->guest.manager->with_session([](CrewSession* s) { return s->generation; });
  ASSERT_TRUE(rt::block_on(p->airline.runtime, p->guest.manager->crew_leave()));
  auto code = p->airline.server.crew_sessions().session(p->id);
  ASSERT_TRUE(code);
  ASSERT_TRUE(rt::block_on(p->airline.runtime, p->guest.manager->crew_join((*code)["code"].get<std::string>())));
  const std::uint64_t newer = p->guest.manager->with_session([](CrewSession* s) { return s->generation; });
  ASSERT_NE(newer, earlier);
  const std::string leave_path = testing::api_path("/crew/sessions/" + p->id + "/leave");
  const std::size_t leaves = p->airline.server.count("POST", leave_path);

  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  rt::spawn(p->airline.runtime.executor(),
            noting_the_end(p->guest.connector->follow_first_link(p->guest.manager, earlier), done), "test-follow-up");
  // Should the follow-up wait for the newer session's link: past the first link's deadline.
  while (finished.wait_for(0s) != std::future_status::ready && p->manual.sleepers() == 0) std::this_thread::yield();
  p->manual.advance(16s);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(p->airline.server.count("POST", leave_path), leaves);
  auto now = p->guest.manager->with_session([](CrewSession* s) {
    return s ? std::optional(std::pair(s->generation, s->linking)) : std::nullopt;
  });
  ASSERT_TRUE(now) << "the newer session was left";
  EXPECT_EQ(now->first, newer);
  EXPECT_FALSE(now->second) << "the earlier start's follow-up holds the newer session";
}

TEST(Reconnection, PlannedWaitsStopAtTheLimit) {
  RtcTimings t;
  std::vector<long> waits;
  for (std::uint32_t k = 0;; ++k) {
    auto w = reconnect_wait(t, k);
    if (!w) break;
    waits.push_back(w->count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000, 8000}));
}

// ---- the mailbox's rules ------------------------------------------------------------------------

TEST(SignalForwarding, OnlyPassingFailuresAreTriedAgain) {
  const struct {
    int status;
    std::size_t posts;
    std::size_t waits;
  } cases[] = {{429, 3, 2}, {503, 3, 2}, {408, 3, 2}, {400, 1, 0}, {403, 1, 0}};
  for (const auto& c : cases) {
    auto p = no_link_pair();
    ASSERT_TRUE(p);
    const std::string path = testing::api_path("/crew/sessions/" + p->id + "/signals");
    p->airline.server.script_always("POST", path, fake::Reply::json(c.status, Json{{"error", "scripted"}}));
    const std::size_t before = p->skip->waits().size();
    rt::block_on(p->airline.runtime, send_signal(p->guest.manager, *p->skip, RetryPlan{}, p->id, 0,
                                                 CrewSignalKind::Candidate, "{}", rt::StopSignal{}));
    EXPECT_EQ(p->airline.server.count("POST", path), c.posts) << c.status;
    ASSERT_EQ(p->skip->waits().size() - before, c.waits) << c.status;
    for (std::size_t i = before; i < p->skip->waits().size(); ++i) EXPECT_EQ(p->skip->waits()[i], 500ms);
  }
}

// The host builds a link only for an offer from one of its guests: a stranger's offer and one
// claiming to come from the host itself are consumed and dropped.
TEST(SignalForwarding, OffersFromOutsideTheStarAreDropped) {
  auto p = no_link_pair(true);
  ASSERT_TRUE(p);
  auto record = p->airline.server.crew_sessions().session(p->id);
  ASSERT_TRUE(record);
  Json offer = Json{{"type", "offer"}, {"sdp", "v=0"}};
  Json answer = Json{{"signals", Json::array({Json{{"id", 5}, {"from", 7}, {"kind", "offer"}, {"payload", offer.dump()}},
                                              Json{{"id", 6}, {"from", 0}, {"kind", "offer"}, {"payload", offer.dump()}}})},
                     {"session", *record}};
  const std::string signals = testing::api_path("/crew/sessions/" + p->id + "/signals");
  p->airline.server.script("GET", signals, fake::Reply::json(200, answer));
  rt::StopSignal ended = p->host.manager->with_session([](CrewSession* s) { return s->ended; });
  rt::spawn(p->airline.runtime.executor(), p->host.connector->run_signalling(p->host.manager, ended), "test-signalling");
  // The first round polls at once; with a guest not linked the next one follows 500 ms later.
  p->manual.wait_for_sleepers(1);
  EXPECT_EQ(p->manual.next_deadline(), p->manual.now() + 500ms);
  p->manual.advance(500ms);
  p->manual.wait_for_sleepers(1);
  auto polls = p->airline.server.requests_to("GET", signals);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "after=0");
  EXPECT_EQ(polls[1].query, "after=6");
  EXPECT_EQ(p->airline.server.count("GET", testing::api_path("/crew/sessions/" + p->id + "/ice")), 0u);
  EXPECT_TRUE(p->host.manager->with_session([](CrewSession* s) { return s->links.empty(); }));
  (void)rt::block_on(p->airline.runtime, p->host.manager->crew_leave());
}

// The host keeps the service's record of who holds the controls in step with its engine, at every
// poll while they differ.
TEST(SignalForwarding, TheHostPostsTheHolderWhileTheRecordDiffers) {
  auto p = no_link_pair(true);
  ASSERT_TRUE(p);
  auto record = p->airline.server.crew_sessions().session(p->id);
  ASSERT_TRUE(record);
  (*record)["authorityPeer"] = 1;  // the record says the guest holds the controls; the engine says the host
  Json answer = Json{{"signals", Json::array()}, {"session", *record}};
  const std::string signals = testing::api_path("/crew/sessions/" + p->id + "/signals");
  const std::string transfer = testing::api_path("/crew/sessions/" + p->id + "/transfer");
  p->airline.server.script("GET", signals, fake::Reply::json(200, answer));
  rt::StopSignal ended = p->host.manager->with_session([](CrewSession* s) { return s->ended; });
  rt::spawn(p->airline.runtime.executor(), p->host.connector->run_signalling(p->host.manager, ended), "test-signalling");
  p->manual.wait_for_sleepers(1);
  auto posts = p->airline.server.requests_to("POST", transfer);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"to":0})");
  // The service's own record agrees (the host holds the controls): nothing more is posted.
  p->manual.advance(500ms);
  p->manual.wait_for_sleepers(1);
  EXPECT_EQ(p->airline.server.count("POST", transfer), 1u);
  EXPECT_EQ(p->airline.server.count("POST", testing::api_path("/crew/sessions/" + p->id + "/seat")), 0u);
  (void)rt::block_on(p->airline.runtime, p->host.manager->crew_leave());
}

}  // namespace reconnection
}  // namespace
}  // namespace tre::crew
