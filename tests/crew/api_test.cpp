/*
 * Tests the crew session client against the fake airline server, one test per rule. The rules are
 * how a session ID is escaped into a path, which sentence and "gone" flag each failure gives, that
 * bodies of ignored answers must still be JSON, which failures are retried, the whole call flow
 * between a host and a guest, and who may post signals. Each test scripts the server's replies for
 * a method and path, runs the client's task to completion on the shared runtime, then checks the
 * result and the requests the server recorded.
 */
#include "crew/api.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tre::crew {
namespace {

using fake::Reply;
using testing::api_path;

// Members are built in declaration order, so `airline` must come before `host`, whose initializer
// signs in through it.
class CrewApiTest : public ::testing::Test {
 protected:
  testing::Airline airline;
  CrewApi host = airline.crew_api(airline.sign_in("Ana", 1001));

  template <class T>
  T run(rt::Task<T> task) {
    // Blocks the test thread until the task ends on the airline's runtime and hands back its
    // result.
    return rt::block_on(airline.runtime, std::move(task));
  }
};

TEST_F(CrewApiTest, SessionIdIsEscapedAsOnePathSegment) {
  // A space becomes '+', a slash is percent-encoded, so the ID stays one path segment.
  EXPECT_EQ(escape_session_id("a b/c"), "a+b%2Fc");
  // Letters, digits and "*-._" pass unchanged, while '~', '?', '#' and '%' are percent-encoded
  // with uppercase hex.
  EXPECT_EQ(escape_session_id("Az09*-._~?#%"), "Az09*-._%7E%3F%23%25");
  // Both dots are encoded, so the segment cannot be taken as a dot segment of the path.
  EXPECT_EQ(escape_session_id(".."), "%2E%2E");
  // Each byte above 0x7F is encoded on its own.
  EXPECT_EQ(escape_session_id("\xc3\xa9"), "%C3%A9");

  // Only the escaped path is scripted; the target check below shows the real call escapes the ID,
  // not just the helper.
  airline.server.script("GET", api_path("/crew/sessions/a+b%2Fc/ice"),
                        Reply::json(200, json::Json{{"iceServers", json::Json::array()}, {"ttlSecs", 5}}));
  auto ice = run(host.ice_servers("a b/c"));
  ASSERT_TRUE(ice) << api::api_error_text(ice.error());
  EXPECT_EQ(ice->ttl_secs, 5);
  EXPECT_EQ(airline.server.requests().back().target, api_path("/crew/sessions/a+b%2Fc/ice"));
}

// Only a 404 counts as the session being gone, and it replaces even the service's own text with
// the fixed sentence. A 422 passes the service's text through, and a 409 or 302 without text gets
// the generic refusal.
TEST_F(CrewApiTest, FailuresGiveThePilotsSentence) {
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
    bool gone;
  };
  const Case cases[] = {
      {"404 without a text", Reply::empty(404), "The crew session is no longer open.", true},
      {"404 with the service's text", Reply::json(404, json::Json{{"error", "Gone."}}),
       "The crew session is no longer open.", true},
      {"409 without a text", Reply::empty(409), "The request was not accepted.", false},
      {"302 without a text", Reply::empty(302), "The request was not accepted.", false},
      {"422 with the service's text", Reply::json(422, json::Json{{"error", "Seat taken."}}), "Seat taken.", false},
      {"403 without a text", Reply::empty(403), "You do not have access to this.", false},
      {"503", Reply::empty(503), "Trelon Vorurura is having trouble right now. Try again shortly.", false},
      {"no answer", Reply::closed(), "Could not reach Trelon Vorurura. Check your connection and try again.", false},
      {"200 with an empty body", Reply::raw(200, ""), "Unexpected response from Trelon Vorurura.", false},
      {"200 with a body that is not the record", Reply::json(200, json::Json{{"id", 1}}),
       "Unexpected response from Trelon Vorurura.", false},
  };
  for (const auto& c : cases) {
    // Twice: the HTTP client sends a GET again once when a kept-alive connection turns out closed.
    airline.server.clear_scripts();
    airline.server.script("GET", api_path("/crew/sessions/s-1"), c.reply);
    airline.server.script("GET", api_path("/crew/sessions/s-1"), c.reply);
    auto r = run(host.session("s-1"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(session_error_text(r.error()), c.text) << c.what;
    EXPECT_EQ(is_session_gone(r.error()), c.gone) << c.what;
  }
}

// An empty 200 body fails on every endpoint whose content is not used, yet any JSON value, even an
// array like "[1,2]", is accepted.
TEST_F(CrewApiTest, AnswersWhoseContentIsIgnoredMustStillBeJson) {
  for (const char* path : {"/crew/sessions/s-1/signals", "/crew/sessions/s-1/link", "/crew/sessions/s-1/leave"}) {
    airline.server.script("POST", api_path(path), Reply::raw(200, ""));
  }
  auto signal = run(host.post_signal("s-1", 0, CrewSignalKind::Bye, ""));
  auto link = run(host.report_relayed("s-1"));
  auto leave = run(host.leave("s-1"));
  for (const auto* r : {&signal, &link, &leave}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(api::api_error_text(r->error()), "Unexpected response from Trelon Vorurura.");
  }
  airline.server.script("POST", api_path("/crew/sessions/s-1/link"), Reply::raw(200, "[1,2]"));
  EXPECT_TRUE(run(host.report_relayed("s-1")));
}

// Connection failures, 408, 429 and 5xx replies are tried up to three times in all; a 500 followed
// by a success stops after two. 404, 409 and 422 are never retried.
TEST_F(CrewApiTest, OnlyFailuresThatMayPassAreTriedAgain) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::size_t attempts;
    bool ok;
  };
  const Case cases[] = {
      {"no connection", {Reply::closed(), Reply::closed(), Reply::closed(), Reply::closed()}, 3, false},
      {"408", {Reply::empty(408), Reply::empty(408), Reply::empty(408)}, 3, false},
      {"429", {Reply::empty(429), Reply::empty(429), Reply::empty(429)}, 3, false},
      {"500 then accepted", {Reply::empty(500), Reply::json(200, json::Json::object())}, 2, true},
      {"599", {Reply::empty(599), Reply::empty(599), Reply::empty(599)}, 3, false},
      {"404", {Reply::empty(404)}, 1, false},
      {"409", {Reply::empty(409)}, 1, false},
      {"422", {Reply::empty(422)}, 1, false},
  };
  const std::string path = api_path("/crew/sessions/s-1/signals");
  for (const auto& c : cases) {
    airline.server.clear_scripts();
    airline.server.clear_requests();
    for (const auto& r : c.replies) airline.server.script("POST", path, r);
    // Each wait ends at once and is recorded, so three attempts leave two recorded waits of 500 ms
    // each.
    testing::SkipTimers timers;
    const CrewApi* a = &host;
    // The lambda builds the call's task anew, so each attempt can send a fresh request; it
    // captures a pointer to the host client.
    auto outcome = run(with_retries<json::Json>(timers, RetryPlan{}, [a] {
      return a->post_signal("s-1", 0, CrewSignalKind::Bye, "");
    }));
    EXPECT_EQ(static_cast<bool>(outcome), c.ok) << c.what;
    EXPECT_EQ(airline.server.count("POST", path), c.attempts) << c.what;
    EXPECT_EQ(timers.waits(), std::vector<rt::SteadyDuration>(c.attempts - 1, std::chrono::milliseconds(500)))
        << c.what;
  }
}

TEST_F(CrewApiTest, EveryCallReachesItsEndpointWithItsBody) {
  // The host invites pilot number 2002, the number under which the guest signs in below, so the
  // guest sees one invite and no session yet.
  auto created = run(host.create("Airbus A320", "generic", std::nullopt, {2002}));
  ASSERT_TRUE(created) << api::api_error_text(created.error());
  EXPECT_EQ(created->me, (CrewSessionMe{0, CrewSeat::Host}));
  const std::string id = created->id;

  CrewApi guest = airline.crew_api(airline.sign_in("Rui", 2002));
  auto invites = run(guest.mine());
  ASSERT_TRUE(invites);
  ASSERT_EQ(invites->invites.size(), 1u);
  EXPECT_EQ(invites->invites[0].host_name, "Ana");
  EXPECT_FALSE(invites->session);

  auto joined = run(guest.join(created->code, "Airbus A320", "generic"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->me, (CrewSessionMe{1, CrewSeat::Copilot}));
  // An unknown join code is answered with status 404.
  EXPECT_EQ(run(guest.join("NOPE", "A", "p")).error().status, 404);

  EXPECT_TRUE(run(guest.post_signal(id, 0, CrewSignalKind::Offer, "{\"type\":\"offer\"}")));
  auto polled = run(host.signals(id, 0));
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->signals.size(), 1u);
  EXPECT_EQ(polled->signals[0].from, 1u);
  EXPECT_EQ(polled->signals[0].kind, CrewSignalKind::Offer);
  // Polling after the last seen signal ID returns nothing, and the query sent carries that ID as
  // "after".
  EXPECT_TRUE(run(host.signals(id, polled->signals[0].id))->signals.empty());
  EXPECT_EQ(airline.server.requests_to("GET", api_path("/crew/sessions/" + id + "/signals")).back().query,
            "after=" + std::to_string(polled->signals[0].id));

  auto moved = run(host.transfer(id, 1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->authority_peer, 1u);
  auto seated = run(host.seat(id, 1, CrewSeat::Observer));
  ASSERT_TRUE(seated);
  EXPECT_EQ(seated->members[1].seat, CrewSeat::Observer);
  // A guest's transfer request is refused with 403.
  EXPECT_EQ(run(guest.transfer(id, 1)).error().status, 403);
  auto attached = run(host.pirep(id, "P-7"));
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->pirep_id, "P-7");
  EXPECT_TRUE(run(host.report_relayed(id)));
  EXPECT_EQ(airline.server.crew_sessions().relayed_reports(id), 1);
  EXPECT_TRUE(run(host.ice_servers(id)));

  // Leaving as host ends the session for the guest too, and the leave request's body is an empty
  // JSON object.
  EXPECT_TRUE(run(host.leave(id)));
  auto after = run(guest.session(id));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, CrewSessionState::Ended);
  auto last = airline.server.requests_to("POST", api_path("/crew/sessions/" + id + "/leave")).back();
  EXPECT_EQ(last.body, "{}");
}

// A pilot who is not a member gets the same "no longer open" sentence as for a gone session. A
// signal to member 5, which does not exist, gets 404, and neither signal reaches the host's poll.
TEST_F(CrewApiTest, SignalsAreTakenOnlyFromMembersToMembers) {
  auto created = run(host.create("A320", "generic", std::nullopt, {}));
  ASSERT_TRUE(created);
  CrewApi stranger = airline.crew_api(airline.sign_in("Eve"));
  auto forged = run(stranger.post_signal(created->id, 0, CrewSignalKind::Offer, "{}"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(session_error_text(forged.error()), "The crew session is no longer open.");
  auto to_nobody = run(host.post_signal(created->id, 5, CrewSignalKind::Offer, "{}"));
  ASSERT_FALSE(to_nobody);
  EXPECT_EQ(to_nobody.error().status, 404);
  EXPECT_TRUE(run(host.signals(created->id, 0))->signals.empty());
}

}  // namespace
}  // namespace tre::crew
