#include "crew/manager.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "signal_test_support.hpp"
#include "stations.hpp"

namespace tre::crew {
namespace {

using manager_testing::holder_is;
using manager_testing::links_open;
using manager_testing::Station;
using rtctest::link_open_to;
using testing::api_path;

class CrewStations : public ::testing::Test {
 protected:
  Station& station(std::string name, std::int64_t number, StartCrewSim start_sim = {}) {
    stations.push_back(std::make_unique<Station>(airline, exchange, std::move(name), number, std::move(start_sim)));
    return *stations.back();
  }

  static json::Json answer_json(const std::string& answer) {
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return json::Json::parse(answer.substr(3));
  }

  // Host and two guests, each link open on every station.
  void crew_of_three() {
    host = &station("Ana", 1001);
    first = &station("Rui", 1002);
    second = &station("Eva", 1003);
    auto created = answer_json(host->call("crew_create", R"({"invitePilotNumbers":[1002,1003]})"));
    code = created["session"]["code"];
    id = created["session"]["id"];
    // Entered as a pilot would: blanks around it and in lower case.
    auto lower = code;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer_json(first->call("crew_join", R"({"code":"  )" + lower + R"( "})"));
    answer_json(second->call("crew_join", R"({"code":")" + code + R"("})"));
    host->wait_for([](const auto& s) { return links_open(s, 2); });
    first->wait_for([](const auto& s) { return links_open(s, 1); });
    second->wait_for([](const auto& s) { return links_open(s, 1); });
  }

  testing::Airline airline;
  std::shared_ptr<manager_testing::Exchange> exchange = std::make_shared<manager_testing::Exchange>();
  std::vector<std::unique_ptr<Station>> stations;
  Station* host = nullptr;
  Station* first = nullptr;
  Station* second = nullptr;
  std::string code, id;
};

TEST_F(CrewStations, OneHostsTwoJoinAndAHandoverShowsOnEveryStation) {
  crew_of_three();
  // The service's record: the host, a copilot and an observer.
  auto record = airline.server.crew_sessions().session(id);
  ASSERT_TRUE(record);
  ASSERT_EQ((*record)["members"].size(), 3u);
  EXPECT_EQ((*record)["members"][1]["seat"], "COPILOT");
  EXPECT_EQ((*record)["members"][2]["seat"], "OBSERVER");
  auto joined = airline.server.requests_to("POST", api_path("/crew/sessions/join"));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(json::Json::parse(joined[0].body)["code"], code);

  for (Station* s : {host, first, second}) {
    s->wait_for([](const auto& st) { return holder_is(st, 0); });
  }
  const std::size_t marks[] = {host->mark(), first->mark(), second->mark()};
  EXPECT_EQ(host->call("crew_action", R"({"action":{"kind":"offerControl","to":1}})"), "ok null");
  first->wait_for([](const auto& s) { return s && s->runtime.engine.session.pending_offer == 1u; }, marks[1]);
  EXPECT_EQ(first->call("crew_action", R"({"action":{"kind":"acceptControl"}})"), "ok null");
  int i = 0;
  for (Station* s : {host, first, second}) {
    auto now = s->wait_for([](const auto& st) { return holder_is(st, 1); }, marks[i++]);
    EXPECT_EQ(now->runtime.engine.i_am_authority, s == first);
  }
  // crew_status answers the last published status. The runtime goes on publishing as packets
  // come in (at most every 250 ms), and on a crowded machine one may land between the answer and
  // the read of the published status: the two must agree within a few tries, which an answer that
  // is not the published status never does.
  json::Json status, published;
  for (int tries = 0; tries < 20; ++tries) {
    status = answer_json(second->call("crew_status"));
    published = crew_status_json(second->manager->crew_status_snapshot());
    if (status == published) break;
  }
  EXPECT_EQ(status, published);
  EXPECT_EQ(status["session"]["me"]["seat"], "OBSERVER");
}

TEST_F(CrewStations, WhenTheHostLeavesTheGuestsSeeTheSessionEnd) {
  crew_of_three();
  EXPECT_EQ(host->call("crew_leave"), "ok null");
  EXPECT_EQ(host->call("crew_status"), "ok null");
  // One bye per guest, in member order, then the leave call.
  auto requests = airline.server.requests();
  std::vector<std::string> after_leave;
  for (const auto& r : requests) {
    if (r.path == api_path("/crew/sessions/" + id + "/signals") && r.method == "POST") {
      after_leave.push_back(json::Json::parse(r.body).dump());
    }
    if (r.path == api_path("/crew/sessions/" + id + "/leave")) after_leave.push_back("leave");
  }
  EXPECT_EQ(after_leave, (std::vector<std::string>{R"({"to":1,"kind":"bye","payload":""})",
                                                   R"({"to":2,"kind":"bye","payload":""})", "leave"}));
  for (Station* guest : {first, second}) {
    // The link to the host went down first...
    guest->wait_for([](const auto& s) { return s && s->runtime.ended && s->runtime.error == kLostHost; });
    // ...then the service's record says that the host ended the session.
    const std::size_t before = guest->mark();
    exchange->poke(*guest->manager);
    auto ended = guest->wait_for([](const auto& s) {
      return s && s->runtime.ended && s->runtime.error == std::string(sentence::kHostEnded);
    }, before);
    EXPECT_FALSE(ended->reconnecting);
    EXPECT_EQ(guest->call("crew_action", R"({"action":{"kind":"resync"}})"), "err No crew session.");
    // The ended status stays until the pilot closes it.
    EXPECT_EQ(answer_json(guest->call("crew_status"))["runtime"]["error"], "The host ended the crew session.");
    EXPECT_EQ(guest->call("crew_leave"), "ok null");
    EXPECT_EQ(guest->call("crew_status"), "ok null");
  }
  EXPECT_EQ(exchange->reconnects.load(), 2);
}

// A member whose leave reached the service while its link to the host is still up (the host has
// not seen it close yet, so it tells nobody): the guests learn it from the session record alone.
TEST_F(CrewStations, AGuestsRosterLosesAMemberTheRecordNoLongerLists) {
  crew_of_three();
  auto listed = [](const std::optional<CrewSessionStatus>& s, std::uint32_t member) {
    if (!s) return false;
    for (const auto& [m, seat] : s->runtime.engine.session.seats) {
      if (m == member) return true;
    }
    return false;
  };
  // The first guest's signalling has seen the record with all three.
  exchange->poke(*first->manager);
  first->wait_for([&](const auto& s) { return listed(s, 2) && s->session.members.size() == 3; });
  ASSERT_TRUE(rt::block_on(airline.runtime, second->manager->api().leave(id)));
  const std::size_t before = first->mark();
  exchange->poke(*first->manager);
  auto after = first->wait_for([&](const auto& s) { return s && !listed(s, 2); }, before);
  EXPECT_EQ(after->session.members.size(), 2u);
  EXPECT_TRUE(listed(after, 0));
  EXPECT_TRUE(listed(after, 1));
  // Only the record said so: the host, whose link to the member is still open, still seats it.
  EXPECT_TRUE(listed(host->manager->crew_status_snapshot(), 2));
}

TEST_F(CrewStations, CrewActionsNeverWaitForABusyRuntime) {
  auto hold = std::make_shared<manager_testing::Hold>();
  Station& s = station("Ana", 1001, [hold](const crewcore::Profile&) {
    return Result<std::unique_ptr<crewcore::CockpitSource>, std::string>(std::make_unique<manager_testing::HeldCockpit>(hold));
  });
  EXPECT_EQ(s.call("crew_action", R"({"action":{"kind":"resync"}})"), "err No crew session.");
  answer_json(s.call("crew_create"));
  hold->armed = true;
  hold->entered.get_future().wait();
  // The runtime is held inside the cockpit: nothing leaves its command channel.
  int sent = 0, busy = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string a = s.call("crew_action", R"({"action":{"kind":"copilotFire","idx":3}})");
    if (a == "ok null") ++sent;
    if (a == "err The crew session is busy; try again.") ++busy;
  }
  EXPECT_EQ(sent, 256);
  EXPECT_EQ(busy, 400 - 256);
  hold->release.set_value();
  EXPECT_EQ(s.call("crew_leave"), "ok null");
  // A runtime that has stopped takes no more actions either.
  EXPECT_EQ(s.call("crew_action", R"({"action":{"kind":"resync"}})"), "err No crew session.");
}

// A link handed to a session whose runtime has stopped (a guest that lost its host) is refused
// with the sentence that says so, not as if the session were only busy.
TEST_F(CrewStations, ALinkForAStoppedRuntimeIsRefusedAsTheSessionEnded) {
  host = &station("Ana", 1001);
  first = &station("Rui", 1002);
  auto created = answer_json(host->call("crew_create"));
  id = created["session"]["id"];
  answer_json(first->call("crew_join", R"({"code":")" + created["session"]["code"].get<std::string>() + R"("})"));
  first->wait_for([](const auto& s) { return links_open(s, 1); });
  exchange->link_of(id, 1).first->close();
  first->wait_for([](const auto& s) { return s && s->runtime.ended; });
  auto spare = make_loopback_link(5);
  const std::uint64_t generation = first->manager->with_session([](CrewSession* s) { return s->generation; });
  auto r = rt::block_on(airline.runtime,
                        first->manager->register_peer_link(0, spare.second, spare.second_events, generation));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The crew session ended.");
}

// A link that replaces the host link of a guest is in the runtime before the older one closes:
// the older link's Closed is stale and never reads as the host lost.
TEST_F(CrewStations, AReplacedHostLinkNeverEndsTheGuest) {
  host = &station("Ana", 1001);
  first = &station("Rui", 1002);
  auto created = answer_json(host->call("crew_create"));
  answer_json(first->call("crew_join", R"({"code":")" + created["session"]["code"].get<std::string>() + R"("})"));
  first->wait_for([](const auto& s) { return links_open(s, 1); });
  const std::uint64_t generation = first->manager->with_session([](CrewSession* s) { return s->generation; });
  std::vector<LoopbackEnds> kept;  // the far ends stay, so only the replacement closes a link
  for (int i = 0; i < 30; ++i) {
    kept.push_back(make_loopback_link(100 + static_cast<std::uint64_t>(i)));
    auto& ends = kept.back();
    ends.first->open();
    ends.second->open();
    if (i == 29) ends.second->set_kind(PeerLinkKind::Relayed);  // tells the last one apart
    auto r = rt::block_on(airline.runtime,
                          first->manager->register_peer_link(0, ends.second, ends.second_events, generation));
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  auto now = first->wait_for([](const auto& s) {
    return s && (s->runtime.ended ||
                 (!s->runtime.links.empty() && s->runtime.links[0].kind == PeerLinkKind::Relayed));
  });
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->runtime.ended) << now->runtime.error.value_or("");
  EXPECT_EQ(exchange->reconnects.load(), 0);
  EXPECT_EQ(first->manager->with_session([](CrewSession* s) { return s->links.at(0); }), kept.back().second);
}

TEST_F(CrewStations, ASessionIsNotLeftOpenWhenItsEngineCannotStart) {
  Station& s = station("Ana", 1001, [](const crewcore::Profile&) {
    return Result<std::unique_ptr<crewcore::CockpitSource>, std::string>(
        unexpected(std::string("profile has 2000 variables; the sim link carries at most 1020")));
  });
  EXPECT_EQ(s.call("crew_create"), "err profile has 2000 variables; the sim link carries at most 1020");
  EXPECT_EQ(s.call("crew_status"), "ok null");
  auto ids = airline.server.crew_sessions().session_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ((*airline.server.crew_sessions().session(ids[0]))["state"], "ENDED");
}

TEST_F(CrewStations, CreateTakesTheTitleAndPirepAsThePilotExpects) {
  Station& s = station("Ana", 1001);
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::optional<std::string> active;
    std::string args;
    json::Json body;
  };
  const Case cases[] = {
      {"no simulator, no flight", std::nullopt, std::nullopt, "{}",
       json::Json::parse(R"({"aircraftTitle":"Unknown aircraft","profileName":"generic","pirepId":null,"invitePilotNumbers":[]})")},
      {"empty title, the active flight's PIREP", std::string(), std::string("P-1"), R"({"pirepId":null})",
       json::Json::parse(R"({"aircraftTitle":"Unknown aircraft","profileName":"generic","pirepId":"P-1","invitePilotNumbers":[]})")},
      {"a PIREP given wins", std::string("Cessna 172"), std::string("P-1"),
       R"({"pirepId":"P-9","invitePilotNumbers":[5,5]})",
       json::Json::parse(R"({"aircraftTitle":"Cessna 172","profileName":"generic","pirepId":"P-9","invitePilotNumbers":[5,5]})")},
  };
  for (const auto& c : cases) {
    s.title = c.title;
    s.pirep = c.active;
    answer_json(s.call("crew_create", c.args));
    auto posted = airline.server.requests_to("POST", api_path("/crew/sessions")).back();
    auto body = json::Json::parse(posted.body);
    body["profileName"] = "generic";  // whichever profile the title matched
    EXPECT_EQ(body, c.body) << c.what;
  }
  // Each create left the session before it.
  auto ids = airline.server.crew_sessions().session_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ((*airline.server.crew_sessions().session(ids[0]))["state"], "ENDED");
  EXPECT_EQ((*airline.server.crew_sessions().session(ids[2]))["state"], "OPEN");
}

TEST_F(CrewStations, FailedCallsGiveTheirSentence) {
  Station& s = station("Ana", 1001);
  EXPECT_EQ(s.call("crew_join", R"({"code":"NOPE"})"), "err No open crew session has that code.");
  airline.server.script("GET", api_path("/crew/sessions/mine"), fake::Reply::empty(503));
  EXPECT_EQ(s.call("crew_invites"), "err Trelon Vorurura is having trouble right now. Try again shortly.");
  answer_json(s.call("crew_create"));
  airline.server.script("POST", api_path("/crew/sessions/crew-1/leave"), fake::Reply::empty(404));
  EXPECT_EQ(s.call("crew_leave"), "err Not found.");
  EXPECT_EQ(s.call("crew_status"), "ok null");
  EXPECT_EQ(s.call("crew_leave"), "ok null");
}

TEST_F(CrewStations, InvitationsListTheCallersSessionAndInvites) {
  Station& a = station("Ana", 1001);
  Station& b = station("Rui", 1002);
  auto created = answer_json(a.call("crew_create", R"({"invitePilotNumbers":[1002]})"));
  auto mine = answer_json(b.call("crew_invites"));
  EXPECT_TRUE(mine["session"].is_null());
  ASSERT_EQ(mine["invites"].size(), 1u);
  EXPECT_EQ(mine["invites"][0], json::Json::parse(R"({"id":")" + std::string(created["session"]["id"]) +
                                                  R"(","code":")" + std::string(created["session"]["code"]) +
                                                  R"(","hostName":"Ana","aircraftTitle":"Unknown aircraft",)"
                                                  R"("createdAt":"2026-12-14T15:00:00.000Z"})"));
  auto own = answer_json(a.call("crew_invites"));
  EXPECT_EQ(own["session"], created["session"]);
}

TEST_F(CrewStations, APirepIsLinkedOncePerNewId) {
  Station& s = station("Ana", 1001);
  answer_json(s.call("crew_create"));
  auto& m = *s.manager;
  const std::string path = api_path("/crew/sessions/crew-1/pirep");
  auto settled = [&] {
    // The decision is taken at once; the post and its outcome follow on a task of their own.
    while (m.with_session([](CrewSession* x) { return x && x->pirep_attaching; })) std::this_thread::yield();
  };
  m.attach_session_pirep(std::nullopt);
  m.attach_session_pirep(std::string("P-1"));
  s.wait_for([](const auto& st) { return st && st->session.pirep_id == "P-1"; });
  m.attach_session_pirep(std::string("P-1"));
  settled();
  EXPECT_EQ(airline.server.count("POST", path), 1u);

  airline.server.script("POST", path, fake::Reply::json(422, json::Json{{"error", "No such flight."}}));
  m.attach_session_pirep(std::string("P-2"));
  settled();
  m.attach_session_pirep(std::string("P-2"));
  settled();
  EXPECT_EQ(airline.server.count("POST", path), 2u);
  m.attach_session_pirep(std::string("P-3"));
  s.wait_for([](const auto& st) { return st && st->session.pirep_id == "P-3"; });
  EXPECT_EQ(airline.server.count("POST", path), 3u);
}

TEST_F(CrewStations, AGuestNeverLinksAPirep) {
  crew_of_three();
  first->manager->attach_session_pirep(std::string("P-1"));
  EXPECT_FALSE(first->manager->with_session([](CrewSession* x) { return x->pirep_attaching; }));
  EXPECT_EQ(airline.server.count("POST", api_path("/crew/sessions/" + id + "/pirep")), 0u);
}

TEST_F(CrewStations, AGuestThatLeavesCanJoinAgain) {
  crew_of_three();
  EXPECT_EQ(second->call("crew_leave"), "ok null");
  host->wait_for([](const auto& s) { return links_open(s, 1); });
  const std::size_t rejoined = second->mark();
  auto again = answer_json(second->call("crew_join", R"({"code":")" + code + R"("})"));
  // A new membership: the service gives a new peer id, and the host links to it.
  EXPECT_EQ(again["session"]["me"]["peerId"], 3);
  host->wait_for([](const auto& s) {
    return links_open(s, 2) && s->runtime.links[1].peer == 3u;
  });
  second->wait_for([](const auto& s) { return links_open(s, 1) && holder_is(s, 0); }, rejoined);
}

TEST_F(CrewStations, AGuestThatCannotReachItsHostLeavesAgain) {
  // A session whose host runs elsewhere: the exchange knows no station for it.
  CrewApi elsewhere = airline.crew_api(airline.sign_in("Ana", 1001));
  auto created = rt::block_on(airline.runtime, elsewhere.create("A320", "generic", std::nullopt, {}));
  ASSERT_TRUE(created);
  Station& guest = station("Rui", 1002);
  EXPECT_EQ(guest.call("crew_join", R"({"code":")" + created->code + R"("})"), "err The host is not reachable.");
  EXPECT_EQ(guest.call("crew_status"), "ok null");
  auto record = airline.server.crew_sessions().session(created->id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["members"].size(), 1u);
  auto statuses = guest.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_FALSE(statuses.back().has_value());
}

TEST_F(CrewStations, TheStartAnswersItsStatusEvenWithoutAnEmitter) {
  Station& s = station("Ana", 1001);
  s.manager->set_crew_session_emitter({});
  auto created = answer_json(s.call("crew_create"));
  EXPECT_EQ(created["session"]["me"]["seat"], "HOST");
  EXPECT_EQ(created["runtime"]["ended"], false);
  // The runtime may have published since; the session is the same.
  EXPECT_EQ(answer_json(s.call("crew_status"))["session"], created["session"]);
}

TEST_F(CrewStations, ARelayedLinkIsReportedOncePerSession) {
  crew_of_three();
  auto relayed = [](const std::optional<CrewSessionStatus>& s, std::size_t count) {
    std::size_t n = 0;
    if (s) {
      for (const auto& l : s->runtime.links) n += l.kind == PeerLinkKind::Relayed;
    }
    return n == count;
  };
  exchange->link_of(id, 1).first->set_kind(PeerLinkKind::Relayed);
  host->wait_for([&](const auto& s) { return relayed(s, 1); });
  // The report goes out on a task of its own; its answer is not awaited by anyone.
  while (airline.server.crew_sessions().relayed_reports(id) == 0) std::this_thread::yield();
  exchange->link_of(id, 2).first->set_kind(PeerLinkKind::Relayed);
  host->wait_for([&](const auto& s) { return relayed(s, 2); });
  EXPECT_EQ(airline.server.count("POST", api_path("/crew/sessions/" + id + "/link")), 1u);
  EXPECT_EQ(airline.server.requests_to("POST", api_path("/crew/sessions/" + id + "/link"))[0].body,
            R"({"relayed":true})");
}

bool runtime_reaches(testing::Airline& airline, Station& st, std::function<bool(const RuntimeStatus&)> pred) {
  return rtctest::runtime_reaches(airline.runtime, *st.manager, std::move(pred));
}

std::size_t members_named(const json::Json& record, const std::string& name) {
  std::size_t n = 0;
  for (const auto& m : record["members"]) n += m["name"] == name;
  return n;
}

// Two joins of the session the pilot is joining, both on their way at once or the first one held
// at the service until the second has linked: the later start takes the slot from the earlier,
// and since both joined the same session, the service hears no leave. The pilot is in it once,
// linked to the host, and the host keeps the member.
TEST_F(CrewStations, TwoJoinsOfOneSessionKeepOneMembership) {
  for (const bool first_held : {false, true}) {
    SCOPED_TRACE(first_held ? "the first held until the second linked" : "both at once");
    stations.clear();
    host = &station("Ana", 1001);
    first = &station("Rui", 1002);
    auto created = answer_json(host->call("crew_create"));
    id = created["session"]["id"];
    const std::string join_args = R"({"code":")" + created["session"]["code"].get<std::string>() + R"("})";
    const std::string join_path = api_path("/crew/sessions/join");
    const std::string leave_path = api_path("/crew/sessions/" + id + "/leave");
    auto gate = std::make_shared<fake::Gate>();

    std::vector<std::string> answers;
    if (first_held) {
      airline.server.hold("POST", join_path, gate);
      auto held = std::async(std::launch::async, [&] { return first->call("crew_join", join_args); });
      gate->wait_for_arrivals(1);
      answers.push_back(first->call("crew_join", join_args));
      ASSERT_TRUE(runtime_reaches(airline, *first, link_open_to(0)));
      gate->open();
      answers.push_back(held.get());
    } else {
      airline.server.hold("POST", join_path, gate);
      airline.server.hold("POST", join_path, gate);
      auto one = std::async(std::launch::async, [&] { return first->call("crew_join", join_args); });
      auto other = std::async(std::launch::async, [&] { return first->call("crew_join", join_args); });
      gate->wait_for_arrivals(2);
      gate->open();
      answers = {one.get(), other.get()};
    }
    // The later start answers with its session; the earlier one with it too when it had linked
    // before it was replaced, else it says it was replaced.
    std::optional<std::uint32_t> me;
    for (const auto& a : answers) {
      if (a.rfind("ok ", 0) == 0) {
        me = answer_json(a)["session"]["me"]["peerId"].get<std::uint32_t>();
      } else {
        EXPECT_EQ(a, "err " + std::string(sentence::kReplaced));
      }
    }
    ASSERT_TRUE(me) << "no join answered with its session";
    EXPECT_EQ(airline.server.count("POST", leave_path), 0u);
    EXPECT_TRUE(runtime_reaches(airline, *first, link_open_to(0))) << "the guest is not linked to the host";
    EXPECT_TRUE(runtime_reaches(airline, *host, link_open_to(*me))) << "the host has no link to the member";
    auto record = airline.server.crew_sessions().session(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(members_named(*record, "Rui"), 1u);
    EXPECT_EQ((*record)["members"].size(), 2u);
    EXPECT_EQ(first->manager->with_session([](CrewSession* s) { return s ? s->view.id : std::string(); }), id);
  }
}

// A join held at the service while the pilot leaves and joins another session: when the held
// one comes through, the later start takes the slot, and the session it replaced is left at the
// service as before; the one it joined is not.
TEST_F(CrewStations, AHeldJoinOfAnotherSessionStillLeavesTheOneItReplaced) {
  host = &station("Ana", 1001);
  Station& other_host = station("Eva", 1003);
  first = &station("Rui", 1002);
  auto held_session = answer_json(host->call("crew_create"));
  auto later_session = answer_json(other_host.call("crew_create"));
  const std::string held_id = held_session["session"]["id"];
  const std::string later_id = later_session["session"]["id"];
  auto gate = std::make_shared<fake::Gate>();
  airline.server.hold("POST", api_path("/crew/sessions/join"), gate);
  auto held = std::async(std::launch::async, [&] {
    return first->call("crew_join", R"({"code":")" + held_session["session"]["code"].get<std::string>() + R"("})");
  });
  gate->wait_for_arrivals(1);

  EXPECT_EQ(first->call("crew_leave"), "ok null");
  answer_json(first->call("crew_join", R"({"code":")" + later_session["session"]["code"].get<std::string>() + R"("})"));
  ASSERT_TRUE(runtime_reaches(airline, *first, link_open_to(0)));
  gate->open();
  answer_json(held.get());

  // The replaced session's leave goes out on a task of its own.
  while (airline.server.count("POST", api_path("/crew/sessions/" + later_id + "/leave")) == 0) std::this_thread::yield();
  EXPECT_EQ(airline.server.count("POST", api_path("/crew/sessions/" + held_id + "/leave")), 0u);
  EXPECT_EQ(first->manager->with_session([](CrewSession* s) { return s ? s->view.id : std::string(); }), held_id);
  EXPECT_TRUE(runtime_reaches(airline, *first, link_open_to(0)));
}

}  // namespace
}  // namespace tre::crew
