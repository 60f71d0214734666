// The upload pass against the fake airline: pages in queue order, acknowledgements, the airline's
// answers and what each does to the outbox and the flight; and the loop's waits.
#include <gtest/gtest.h>

#include "uploader_fixture.hpp"

namespace tre::flight {
namespace {

using fake::Reply;
using json::Json;
using testing::UploaderTest;
using namespace std::chrono_literals;

TEST(UploaderWait, BackoffTable) {
  struct Case {
    std::uint32_t failures;
    double u;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {0, 0.9, 15000ms}, {1, 0.0, 1000ms},  {1, 0.999, 1999ms}, {2, 0.0, 2000ms},  {3, 0.0, 4000ms},
      {5, 0.5, 24000ms}, {6, 0.0, 32000ms}, {7, 0.0, 32000ms},  {UINT32_MAX, 0.999999, 63999ms},
  };
  for (const auto& c : cases) EXPECT_EQ(uploader_wait(c.failures, c.u), c.wait) << c.failures << " " << c.u;
}

TEST_F(UploaderTest, ABacklogDrainsInOrderPageAfterPage) {
  queue_positions(450);
  queue_event("first");
  queue_event("second");
  ASSERT_EQ(pass().value(), true);
  ASSERT_EQ(pass().value(), true);
  ASSERT_EQ(pass().value(), false);
  EXPECT_EQ(queued(), 0u);
  auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.batches.size(), 3u);
  EXPECT_EQ(log.batches[0]["positions"].size(), 200u);
  EXPECT_EQ(log.batches[2]["positions"].size(), 50u);
  EXPECT_EQ(log.batches[0]["phase"], "PREFLIGHT");
  ASSERT_EQ(log.positions.size(), 450u);
  for (int i = 0; i < 450; ++i) EXPECT_EQ(log.positions[i]["altitudeFt"], i) << i;
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0]["message"], "first");
  EXPECT_EQ(log.events[1]["message"], "second");
  EXPECT_TRUE(flight().last_report_ok_ms.has_value());
  // An empty outbox still reports (the airline's messages and a cancel come back this way).
  ASSERT_EQ(pass().value(), false);
  EXPECT_EQ(airline_.server.flight_log("P-1").batches.back().dump(),
            R"({"phase":"PREFLIGHT","positions":[],"events":[],"ackUplinks":[]})");
}

TEST_F(UploaderTest, AcknowledgementsAndUplinks) {
  service_->with_flight([](std::optional<ActiveFlight>& f) {
    for (int i = 0; i < 60; ++i) f->pending_acks.push_back("old-" + std::to_string(i));
    f->inbox.push_back(InboxItem{Uplink{"dup", UplinkKind::Telex, "OPS", "seen", "t"}, "r"});
  });
  airline_.server.queue_uplink("P-1", Json{{"id", "dup"}, {"kind", "TELEX"}, {"from", "OPS"}, {"body", "again"}, {"at", "t"}});
  airline_.server.queue_uplink("P-1", Json{{"id", "new"}, {"kind", "GATE"}, {"from", "OPS"}, {"body", "B7"}, {"at", "t"}});
  ASSERT_TRUE(pass());
  auto f = flight();
  auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.acks.size(), 50u);
  EXPECT_EQ(log.acks[49], "old-49");
  ASSERT_EQ(f.pending_acks.size(), 11u);
  EXPECT_EQ(f.pending_acks.front(), "old-50");
  EXPECT_EQ(f.pending_acks.back(), "new");  // the duplicate is neither kept nor acknowledged again
  ASSERT_EQ(f.inbox.size(), 2u);
  EXPECT_EQ(f.inbox[1].uplink.body, "B7");
  // Saved with the pass: a restart keeps the inbox and what is still to acknowledge.
  auto restored = load_active_flight(*temp_.store());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->pending_acks, f.pending_acks);
  ASSERT_TRUE(pass());
  EXPECT_EQ(airline_.server.flight_log("P-1").acks.size(), 61u);
  EXPECT_TRUE(flight().pending_acks.empty());
}

TEST_F(UploaderTest, TheAirlinesAnswersTable) {
  struct Case {
    const char* what;
    Reply reply;
    bool rows_kept;
    bool flight_kept;
  };
  const Case cases[] = {
      {"422 drops the page", Reply::json(422, Json{{"error", "Bad batch."}}), false, true},
      {"400 drops the page", Reply::empty(400), false, true},
      {"503 keeps everything", Reply::empty(503), true, true},
      {"closed connection keeps everything", Reply::closed(), true, true},
      {"unreadable answer keeps everything", Reply::json(200, Json{{"state", "DONE"}, {"uplinks", Json::array()}, {"ok", true}}), true, true},
      {"404 ends the flight", Reply::empty(404), false, false},
      {"409 ends the flight", Reply::empty(409), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_->clear_active_flight("P-1");
    ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
    queue_positions(3);
    temp_.exec("INSERT INTO outbox (pirep, kind, json) VALUES ('P-1', 'event', '')");  // unreadable: never sent
    airline_.server.script("POST", reports_path(), c.reply);
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(queued(), c.rows_kept ? 4u : 0u);
    EXPECT_EQ(service_->flight_active(), c.flight_kept);
  }
  // The next pass after a dropped page sends what follows.
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  queue_positions(2, "P-1", 0);
  airline_.server.script("POST", reports_path(), Reply::empty(422));
  ASSERT_FALSE(pass());
  queue_positions(1, "P-1", 7);
  airline_.server.clear_requests();
  ASSERT_TRUE(pass());
  auto sent = airline_.server.requests_to("POST", reports_path());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("altitudeFt":7)"), std::string::npos);
  EXPECT_EQ(sent[0].body.find(R"("altitudeFt":0)"), std::string::npos);
}

TEST_F(UploaderTest, CancelledByTheAirlineTakesTheMessagesThenEndsTheFlight) {
  queue_positions(2);
  airline_.server.set_report_state("P-1", "CANCELLED");
  airline_.server.queue_uplink("P-1", Json{{"id", "u1"}, {"kind", "TELEX"}, {"from", "OPS"}, {"body", "bye"}, {"at", "t"}});
  ASSERT_EQ(pass().value(), false);
  EXPECT_FALSE(service_->flight_active());
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(temp_.document());
}

TEST_F(UploaderTest, AnAnswerLostAfterTheAirlineTookThePageSendsThePageAgain) {
  queue_positions(5);
  airline_.server.lose_report_answers(1);
  ASSERT_FALSE(pass());
  EXPECT_EQ(queued(), 5u);  // the rows stay until the airline's answer arrives
  ASSERT_TRUE(pass());
  EXPECT_EQ(queued(), 0u);
  auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.batches.size(), 2u);
  EXPECT_EQ(log.batches[0]["positions"], log.batches[1]["positions"]);  // the same page, resent whole
}

// The loop on a hand-driven clock: failures back off without listening to wake-ups, a success
// resets to 15 s, and the error sentence reaches the flight once.
TEST_F(UploaderTest, TheLoopBacksOffAndRecovers) {
  rt::ManualTimers timers;
  UploaderOptions options;
  options.timers = &timers;
  options.random = [] { return 0.0; };
  int published = 0;
  service_->set_flight_view_listener([&](std::optional<FlightView>) { ++published; });
  airline_.server.script_always("POST", reports_path(), Reply::empty(503));
  start_uploader(options);

  auto next_wait = [&] {
    timers.wait_for_sleepers(1);
    return *timers.next_deadline() - timers.now();
  };
  EXPECT_EQ(next_wait(), 15s);
  timers.advance(15s);
  EXPECT_EQ(next_wait(), 1s);
  EXPECT_EQ(flight().last_error, std::string(api::sentence::kServerTrouble));
  const int after_first = published;
  wake(*service_);  // pending, not listened to during the backoff
  timers.advance(1s);
  EXPECT_EQ(next_wait(), 2s);
  EXPECT_EQ(published, after_first);  // the same sentence again publishes nothing
  airline_.server.clear_scripts();
  queue_positions(1);
  timers.advance(2s);
  // The pass succeeded; the wake-up left pending during the backoff ends the first 15 s wait at once.
  timers.wait_for_sleepers(1);
  EXPECT_EQ(*timers.next_deadline() - timers.now(), 15s);
  EXPECT_FALSE(flight().last_error);
  EXPECT_EQ(queued(), 0u);
  end_uploader();
}

// The airline refuses the refresh token during the climb: the uploader is the only one asking, and
// the page still hears at once that the pilot is signed out, so it can offer the sign-in where the
// pilot is. Signed in again, the next pass sends everything that waited, once and in order.
TEST_F(UploaderTest, ASignInRefusedMidFlightReachesThePageAndNothingIsLost) {
  rt::ManualTimers timers;
  UploaderOptions options;
  options.timers = &timers;
  options.random = [] { return 0.0; };
  queue_positions(2);
  ASSERT_EQ(pass().value(), false);  // signed in and reporting
  airline_.server.revoke_access_tokens();
  airline_.server.revoke_refresh_tokens();
  queue_positions(3, "P-1", 2);
  start_uploader(options);
  timers.wait_for_sleepers(1);
  timers.advance(15s);
  timers.wait_for_sleepers(1);  // backing off
  EXPECT_EQ(airline_.emitted(),
            (std::vector<api::AuthChanged>{{false, "Your session has ended. Sign in again."}}));
  EXPECT_EQ(flight().last_error, std::string("Sign in to continue."));
  EXPECT_EQ(queued(), 3u);

  airline_.sign_in_earlier();
  timers.advance(1s);
  timers.wait_for_sleepers(1);
  EXPECT_EQ(*timers.next_deadline() - timers.now(), 15s);
  end_uploader();
  EXPECT_FALSE(flight().last_error);
  EXPECT_EQ(queued(), 0u);
  const auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.positions.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(log.positions[static_cast<std::size_t>(i)]["altitudeFt"], i);
  EXPECT_EQ(airline_.emitted().size(), 1u);
}

}  // namespace
}  // namespace tre::flight
