// Filing and cancelling against the fake airline: the flush before filing, final and retryable
// failures, a report queued while offline and filed by the uploader after a restart, the upload
// lock held through the whole filing, cancel's answers, and flights whose takeoff or cruise
// nobody saw.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "flight_script.hpp"
#include "tracker_script.hpp"
#include "uploader_fixture.hpp"

namespace tre::flight {
namespace {

using fake::Reply;
using json::Json;
using testing::UploaderTest;

class FilingTest : public UploaderTest {
 protected:
  FilingTest() {
    service_->clear_active_flight("P-1");
    EXPECT_TRUE(service_->begin_flight(testing::on_block()));
  }
  Result<FiledFlight> file(std::optional<std::string> notes = std::nullopt,
                           std::optional<std::string> code = std::nullopt) {
    return rt::block_on(runtime_, file_flight(*service_, runtime_, std::move(notes), std::move(code)));
  }
  std::string complete_path() const { return testing::kRoot + "/flights/P-1/complete"; }
  // The uploader's loop for its first 15 s of manual time: one wake-up, then parked again.
  void run_one_uploader_round() {
    rt::ManualTimers timers;
    UploaderOptions options;
    options.timers = &timers;
    start_uploader(options);
    timers.wait_for_sleepers(1);
    timers.advance(std::chrono::seconds(15));
    timers.wait_for_sleepers(1);
    end_uploader();
  }
};

TEST(DelayCode, NormalisingTable) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> code;
    bool ok;
  };
  const Case cases[] = {
      {" 93 ", "93", true}, {"81a", "81A", true}, {"", std::nullopt, true}, {"  ", std::nullopt, true},
      {std::nullopt, std::nullopt, true}, {"9", {}, false}, {"ABC", {}, false}, {"9A", {}, false},
      {"123", {}, false}, {"81AA", {}, false},
  };
  for (const auto& c : cases) {
    auto r = normalise_delay_code(c.given);
    ASSERT_EQ(r.ok(), c.ok) << c.given.value_or("(none)");
    if (r) {
      EXPECT_EQ(*r, c.code);
    } else {
      EXPECT_EQ(r.error().message, kBadDelayCode);
    }
  }
  EXPECT_EQ(normalise_notes(std::string(2500, 'x'))->size(), 2000u);
  EXPECT_EQ(normalise_notes(std::string(2500, 'x') + "\u00e9")->size(), 2000u);
  EXPECT_EQ(*normalise_notes(std::string(1999, 'x') + "\u00e9\u00e9"), std::string(1999, 'x') + "\u00e9");
  EXPECT_FALSE(normalise_notes(std::string(" \t\n ")));
}

TEST_F(FilingTest, TheOutboxIsFlushedThenTheReportFiled) {
  queue_positions(250);
  queue_event("OUT");
  auto filed = file(std::string(" smooth "), std::string("93"));
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ(filed->callsign, "TVR123");
  EXPECT_EQ(json::write_compact(filed_flight_to_json(*filed)),
            R"({"result":{"pirepId":"P-1","state":"ACCEPTED","score":87,"url":")" + airline_.server.base_url() +
                R"(/pireps/P-1"},"callsign":"TVR123"})");
  auto log = airline_.server.flight_log("P-1");
  EXPECT_EQ(log.positions.size(), 250u);
  ASSERT_TRUE(log.completed);
  const Json& r = *log.completed;
  EXPECT_EQ(r["notes"], "smooth");
  EXPECT_EQ(r["delayCode"], "93");
  EXPECT_EQ(r["actualArrIcao"], "EHAM");  // IN within 10 NM of it
  EXPECT_EQ(r["landingRateFpm"], -142);
  EXPECT_EQ(r["landingG"], 1.23);
  EXPECT_EQ(r["touchdownPitch"], 3.3);
  EXPECT_EQ(r["cruiseLevel"], 240);
  EXPECT_EQ(r["distanceNm"], 202);
  EXPECT_EQ(r["events"].size(), 0u);  // flushed before filing
  EXPECT_FALSE(service_->flight_active());
  EXPECT_FALSE(temp_.document());
  EXPECT_EQ(queued(), 0u);
}

TEST_F(FilingTest, RefusalsTable) {
  auto not_on_block = testing::test_flight("P-1");
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(not_on_block));
  auto r = file();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNotOnBlock);
  EXPECT_FALSE(flight().filing);
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(testing::on_block()));
  r = file(std::nullopt, std::string("9A"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBadDelayCode);
  service_->clear_active_flight("P-1");
  r = file();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoFlightToFile);
  EXPECT_EQ(airline_.server.count("POST", complete_path()), 0u);
}

TEST_F(FilingTest, AFinalFailureDropsTheReportAndKeepsTheFlight) {
  const Reply finals[] = {Reply::json(422, Json{{"error", "Report refused."}}),
                          Reply::json(200, Json{{"pirepId", "P-1"}, {"state", "ACCEPTED"}, {"score", 1}})};
  const char* texts[] = {"Report refused.", "Unexpected response from Trelon Vorurura."};
  for (int i = 0; i < 2; ++i) {
    airline_.server.script("POST", complete_path(), finals[i]);
    auto r = file();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, texts[i]);
    auto f = flight();
    EXPECT_FALSE(f.filing);
    // The report's refusal, not a pause of reporting: the reports still go out.
    EXPECT_EQ(f.filing_error, std::string(texts[i]));
    EXPECT_FALSE(f.last_error);
    EXPECT_FALSE(build_flight_view(*service_)->last_error);
    EXPECT_FALSE(load_active_flight(*temp_.store())->filing);
  }
}

// A report queued while the airline was away, then refused when the uploader files it: the
// refusal is kept with the airline's own text as it came, and reporting is not called paused.
TEST_F(FilingTest, TheUploadersRefusedFilingIsNoReportingPause) {
  airline_.server.script("POST", complete_path(), Reply::empty(503));
  ASSERT_EQ(file().error().message, kReportQueued);
  ASSERT_TRUE(flight().filing);
  // Every view the page is sent: the next acknowledged pass would hide a wrong one by clearing it.
  std::mutex mutex;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> shown;  // lastError, filingError
  service_->set_flight_view_listener([&](std::optional<FlightView> v) {
    std::lock_guard lock(mutex);
    if (v) shown.emplace_back(v->last_error, v->filing_error);
  });
  airline_.server.script("POST", complete_path(), Reply::json(422, Json{{"error", "Fuel-figures-look-wrong."}}));
  run_one_uploader_round();
  const auto f = flight();
  EXPECT_FALSE(f.filing);
  EXPECT_EQ(f.filing_error, std::string("Fuel-figures-look-wrong."));
  EXPECT_FALSE(f.last_error);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(shown.empty());
    for (const auto& [last_error, filing_error] : shown) EXPECT_FALSE(last_error) << *last_error;
    EXPECT_EQ(shown.back().second, std::string("Fuel-figures-look-wrong."));
  }
  service_->set_flight_view_listener(nullptr);
  // A filing the airline could not take yet still pauses reporting: nothing else goes out then.
  airline_.server.script("POST", complete_path(), Reply::empty(503));
  ASSERT_EQ(file().error().message, kReportQueued);
  airline_.server.script("POST", complete_path(), Reply::empty(502));
  run_one_uploader_round();
  EXPECT_TRUE(flight().filing);
  EXPECT_EQ(flight().last_error, std::string(api::sentence::kServerTrouble));
}

// The airline refuses the sign-in while a report waits for the uploader: the report waits for the
// pilot to sign in again, reporting shows as paused for it, and nothing the pilot wrote is lost.
TEST_F(FilingTest, AQueuedReportWaitsThroughARefusedSignIn) {
  airline_.server.script("POST", complete_path(), Reply::empty(503));
  ASSERT_EQ(file(std::string("Smooth ride.")).error().message, kReportQueued);
  airline_.server.revoke_access_tokens();
  airline_.server.revoke_refresh_tokens();
  run_one_uploader_round();
  auto f = flight();
  ASSERT_TRUE(f.filing);
  EXPECT_FALSE(f.filing_error);
  EXPECT_EQ(f.last_error, std::string(api::sentence::kSignIn));
  EXPECT_EQ(airline_.emitted(), (std::vector<api::AuthChanged>{{false, std::string(api::sentence::kSessionEnded)}}));

  airline_.sign_in_earlier();
  run_one_uploader_round();
  EXPECT_FALSE(service_->flight_active());
  EXPECT_EQ(airline_.server.flight_log("P-1").completed.value()["notes"], "Smooth ride.");
}

// Offline filing: the report stays queued, survives a restart, and the restarted program's uploader
// files it once the airline answers again (after the queued rows are in).
TEST_F(FilingTest, AReportQueuedOfflineIsFiledAfterARestart) {
  for (const Reply& retryable : {Reply::empty(503), Reply::empty(408), Reply::empty(429), Reply::closed()}) {
    airline_.server.script("POST", complete_path(), retryable);
    auto r = file(std::string("late"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kReportQueued);
    EXPECT_TRUE(flight().filing);
  }
  queue_event("queued after filing");  // goes out before the report: nothing can follow it
  service_.reset();
  temp_.reopen();
  service_ = make(load_active_flight(*temp_.store()));
  ASSERT_TRUE(flight().filing);
  EXPECT_EQ(flight().filing->notes, "late");

  rt::ManualTimers timers;
  UploaderOptions options;
  options.timers = &timers;
  options.random = [] { return 0.0; };
  const auto flushes = airline_.server.flight_log("P-1").batches.size();
  airline_.server.script("POST", complete_path(), Reply::empty(502));
  start_uploader(options);
  timers.wait_for_sleepers(1);
  timers.advance(std::chrono::seconds(15));
  timers.wait_for_sleepers(1);  // backing off after the 502
  EXPECT_TRUE(service_->flight_active());
  EXPECT_EQ(flight().last_error, std::string(api::sentence::kServerTrouble));
  timers.advance(std::chrono::seconds(1));
  timers.wait_for_sleepers(1);
  EXPECT_FALSE(service_->flight_active());
  EXPECT_EQ(airline_.server.flight_log("P-1").completed.value()["notes"], "late");
  // A queued report is filed instead of reporting, once the outbox is empty: one page, the event.
  const auto log = airline_.server.flight_log("P-1");
  EXPECT_EQ(log.batches.size(), flushes + 1);
  EXPECT_EQ(log.events.back()["message"], "queued after filing");
  end_uploader();
}

// Filing holds the upload lock from the flush to the airline's answer: a pass that wants to run
// meanwhile waits and then finds the flight gone, so no page goes out after the completion.
TEST_F(FilingTest, NoPageIsSentWhileOrAfterTheReportIsFiled) {
  queue_positions(3);
  auto gate = std::make_shared<fake::Gate>();
  Reply held = Reply::json(200, Json{{"pirepId", "P-1"}, {"state", "PENDING"}, {"score", 5}, {"url", "u"}});
  held.gate = gate;
  airline_.server.script("POST", complete_path(), held);
  std::promise<Result<FiledFlight>> filed;
  rt::spawn(runtime_, [](FlightService& s, rt::Runtime& rt, std::promise<Result<FiledFlight>>& out) -> rt::Task<void> {
    out.set_value(co_await file_flight(s, rt, std::nullopt, std::nullopt));
  }(*service_, runtime_, filed));
  gate->wait_for_arrivals(1);
  queue_positions(2, "P-1", 10);  // the step goes on while the report is on its way
  std::promise<api::ApiResult<bool>> passed;
  rt::spawn(runtime_, [](FlightService& s, rt::Runtime& rt, std::promise<api::ApiResult<bool>>& out) -> rt::Task<void> {
    out.set_value(co_await upload_reports(s, rt));
  }(*service_, runtime_, passed));
  while (service_->upload_lock().waiting() == 0) std::this_thread::yield();
  gate->open();
  auto result = filed.get_future().get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result.value().state, FilingState::Pending);
  EXPECT_EQ(passed.get_future().get().value(), false);
  auto log = airline_.server.flight_log("P-1");
  EXPECT_EQ(log.batches.size(), 1u);  // the flush only
  EXPECT_EQ(log.positions.size(), 3u);
  EXPECT_EQ(airline_.server.count("POST", testing::kRoot + "/flights/P-1/reports"), 1u);
}

TEST_F(FilingTest, CancelAnswersTable) {
  struct Case {
    Reply reply;
    std::optional<std::string> error;  // none: done, the flight removed
  };
  const Case cases[] = {
      {Reply::empty(200), std::nullopt},  // an empty answer is as good as any
      {Reply::json(200, Json::object()), std::nullopt},
      {Reply::empty(409), std::nullopt},
      {Reply::empty(404), std::nullopt},
      {Reply::empty(500), std::string(api::sentence::kServerTrouble)},
      // A captive portal's page is no word from the airline: the flight it still has stays.
      {Reply::raw(200, "<html><body>Sign in to the hotel network</body></html>"),
       std::string(api::sentence::kUnexpected)},
      {Reply::raw(200, " \n"), std::nullopt},
      {Reply::json(403, Json{{"error", "Not yours."}}), std::string("Not yours.")},
  };
  const std::string path = testing::kRoot + "/flights/P-1/cancel";
  for (const auto& c : cases) {
    if (!service_->flight_active()) {
      ASSERT_TRUE(service_->begin_flight(testing::on_block()));
    }
    queue_positions(1);
    airline_.server.script("POST", path, c.reply);
    auto r = rt::block_on(runtime_, cancel_flight(*service_, runtime_));
    ASSERT_EQ(r.ok(), !c.error) << c.reply.status;
    if (c.error) {
      EXPECT_EQ(r.error().message, *c.error);
    }
    EXPECT_EQ(service_->flight_active(), c.error.has_value());
    EXPECT_EQ(queued() == 0, !c.error);
  }
  service_->clear_active_flight("P-1");
  const auto before = airline_.server.count("POST", path);
  EXPECT_TRUE(rt::block_on(runtime_, cancel_flight(*service_, runtime_)));
  EXPECT_EQ(airline_.server.count("POST", path), before);  // nothing sent without a flight
  EXPECT_EQ(airline_.server.requests_to("POST", path).front().body, "{}");
}

// The airline unreachable from the approach on: the pilot files, is told the report will be filed
// automatically, and when the airline is back the uploader sends every queued position first and
// only then files; the page hears of the filed result as after a filing by hand.
TEST_F(FilingTest, TheUploaderSendsEveryQueuedPositionBeforeItFiles) {
  std::vector<Json> announced;
  service_->set_filed_listener([&](const Json& filed) { announced.push_back(filed); });
  airline_.server.script_always("POST", testing::kRoot + "/flights/P-1/reports", Reply::closed());
  airline_.server.script_always("POST", complete_path(), Reply::closed());
  queue_positions(6);
  queue_event("IN");
  auto r = file();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kReportQueued);
  EXPECT_EQ(queued(), 7u);
  EXPECT_EQ(flight().filing->events.size(), 1u);  // still queued when the report was built

  airline_.server.clear_scripts();
  run_one_uploader_round();

  const auto log = airline_.server.flight_log("P-1");
  ASSERT_TRUE(log.completed);
  ASSERT_EQ(log.positions.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(log.positions[i]["altitudeFt"], i);
  // The event went out with the pages; the report does not carry it a second time.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0]["message"], "IN");
  EXPECT_EQ((*log.completed)["events"].size(), 0u);
  EXPECT_FALSE(service_->flight_active());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["callsign"], "TVR123");
  EXPECT_EQ(announced[0]["result"]["state"], "ACCEPTED");
}

// The airline answers that the flight is closed (409) to a report this client never sent before,
// or to the flush before it: the flight ends, and the pilot hears that the airline closed it, in
// the airline's own sentence when it gave one. Not a word of a report being filed.
TEST_F(FilingTest, AClosedFlightIsTheAirlinesWhenTheReportWasNeverSent) {
  std::vector<Json> announced;
  service_->set_filed_listener([&](const Json& filed) { announced.push_back(filed); });
  airline_.server.script("POST", complete_path(), Reply::json(409, Json{{"error", "This flight is closed."}}));
  auto by_hand = file();
  ASSERT_TRUE(by_hand) << by_hand.error().message;
  EXPECT_EQ(json::write_compact(filed_flight_to_json(*by_hand)),
            R"({"result":null,"callsign":"TVR123","closed":"This flight is closed."})");
  EXPECT_FALSE(service_->flight_active());
  EXPECT_TRUE(announced.empty());  // the pilot's own filing answers the pilot

  // The pilot files and the flush before it is answered 409, without a sentence.
  ASSERT_TRUE(service_->begin_flight(testing::on_block()));
  queue_positions(2);
  airline_.server.script_always("POST", reports_path(), Reply::empty(409));
  by_hand = file();
  ASSERT_TRUE(by_hand) << by_hand.error().message;
  EXPECT_EQ(by_hand->closed, std::string(kFlightClosed));
  EXPECT_FALSE(by_hand->result);
  EXPECT_FALSE(service_->flight_active());
  EXPECT_EQ(airline_.server.count("POST", complete_path()), 1u);  // only the first flight's

  // The uploader's attempt, the report queued but never sent, and the reports page answered 409.
  ASSERT_TRUE(service_->begin_flight(testing::on_block()));
  service_->with_flight([](std::optional<ActiveFlight>& f) {
    f->filing = build_complete_flight(*f, {}, std::nullopt, std::nullopt);
  });
  queue_positions(2);
  run_one_uploader_round();
  EXPECT_FALSE(service_->flight_active());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json::write_compact(announced[0]),
            R"({"result":null,"callsign":"TVR123","closed":"Trelon Vorurura has closed this flight."})");
}

// A report sent whose answer was lost (the airline unreachable for the answer), filed again after
// a restart by the uploader: the airline answers that the flight is closed, to the report or to
// the flush. That is this client's report already taken: the flight ends as filed, without a
// result.
TEST_F(FilingTest, AClosedFlightAfterALostAnswerMeansTheReportWasFiled) {
  for (bool flush_answers : {false, true}) {
    SCOPED_TRACE(flush_answers ? "the flush answered 409" : "the report answered 409");
    if (!service_->flight_active()) {
      ASSERT_TRUE(service_->begin_flight(testing::on_block()));
    }
    airline_.server.script("POST", complete_path(), Reply::closed());
    auto first = file();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, kReportQueued);
    EXPECT_TRUE(flight().filing_sent);
    EXPECT_TRUE(load_active_flight(*temp_.store())->filing_sent);

    service_ = make(load_active_flight(*temp_.reopen()));
    std::vector<Json> announced;
    service_->set_filed_listener([&](const Json& filed) { announced.push_back(filed); });
    if (flush_answers) {
      queue_positions(2);
      airline_.server.script("POST", reports_path(), Reply::json(409, Json{{"error", "This flight is closed."}}));
    } else {
      airline_.server.script("POST", complete_path(), Reply::json(409, Json{{"error", "This flight is closed."}}));
    }
    run_one_uploader_round();
    EXPECT_FALSE(service_->flight_active());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(json::write_compact(announced[0]), R"({"result":null,"callsign":"TVR123"})");
  }
}

// Which earlier sendings make a later 409 to the report this client's report taken: only one whose
// answer never came. An answer (a 503, a 429) said the report was not taken, so the 409 is the
// airline's own closing; a lost answer stays the possible taking through later answers.
TEST_F(FilingTest, OnlyALostAnswerMakesALater409TheReportTaken) {
  struct Case {
    const char* name;
    std::vector<Reply> before;
    bool taken;
  };
  const Case cases[] = {
      {"answered 503", {Reply::empty(503)}, false},
      {"answered 429", {Reply::empty(429)}, false},
      {"answered 503 twice", {Reply::empty(503), Reply::empty(503)}, false},
      {"answer lost", {Reply::closed()}, true},
      {"answer lost, then 503", {Reply::closed(), Reply::empty(503)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!service_->flight_active()) {
      ASSERT_TRUE(service_->begin_flight(testing::on_block()));
    }
    for (const Reply& reply : c.before) {
      airline_.server.script("POST", complete_path(), reply);
      auto queued = file();
      ASSERT_FALSE(queued);
      EXPECT_EQ(queued.error().message, kReportQueued);
    }
    EXPECT_EQ(flight().filing_sent, c.taken);
    EXPECT_EQ(load_active_flight(*temp_.store())->filing_sent, c.taken);
    airline_.server.script("POST", complete_path(), Reply::json(409, Json{{"error", "This flight is closed."}}));
    auto filed = file();
    ASSERT_TRUE(filed) << filed.error().message;
    EXPECT_FALSE(filed->result);
    EXPECT_EQ(filed->closed, c.taken ? std::nullopt : std::optional<std::string>("This flight is closed."));
    EXPECT_FALSE(service_->flight_active());
  }
}

// A sending that never left (no connection could be made) cannot be the report a later 409 reports
// as taken, just as an answered one cannot.
TEST_F(FilingTest, ASendingThatNeverConnectedIsNoReportTaken) {
  std::string gone_base;
  {
    fake::AirlineServer gone;
    gone_base = gone.base_url();
  }
  api::ApiClient unreachable = airline_.api;
  unreachable.root = gone_base + "/api/acars/v1";
  service_ = make(flight(), unreachable);
  auto queued = file();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, kReportQueued);
  EXPECT_FALSE(flight().filing_sent);
  EXPECT_FALSE(load_active_flight(*temp_.store())->filing_sent);

  service_ = make(load_active_flight(*temp_.reopen()));
  airline_.server.script("POST", complete_path(), Reply::json(409, Json{{"error", "This flight is closed."}}));
  auto filed = file();
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ(filed->closed, std::optional<std::string>("This flight is closed."));
  EXPECT_EQ(airline_.server.count("POST", complete_path()), 1u);
}

// The flush before the report fails for good (403): the report is dropped and the refusal kept and
// shown, exactly as when the report itself is refused; the pilot may file again.
TEST_F(FilingTest, AFinalFlushFailureIsTheReportsFailure) {
  queue_positions(2);
  airline_.server.script_always("POST", reports_path(), Reply::empty(403));
  auto r = file();
  ASSERT_FALSE(r);
  const std::string forbidden(api::status_sentence(403));
  EXPECT_EQ(r.error().message, forbidden);
  const auto f = flight();
  EXPECT_FALSE(f.filing);
  EXPECT_FALSE(f.filing_sent);
  EXPECT_EQ(f.last_error, forbidden);
  EXPECT_EQ(f.filing_error, forbidden);
  EXPECT_EQ(build_flight_view(*service_)->filing_error, forbidden);
  EXPECT_EQ(load_active_flight(*temp_.store())->filing_error, forbidden);
  EXPECT_EQ(airline_.server.count("POST", complete_path()), 0u);
}

// A landing nobody saw: the report carries the "no landing" figures, and the airline has the
// flight log's line that says why before the report.
TEST_F(FilingTest, AnUnobservedLandingReachesTheAirlineAsSuch) {
  service_->with_flight([](std::optional<ActiveFlight>& f) {
    f->tracker.landing = Landing{0, 0, 0, f->tracker.oooi.on->at_ms, 0, std::nullopt, false};
  });
  FlightEvent on{"2025-05-01T11:00:00.000Z", EventCode::On, FlightPhase::Landing, "ON, landing not observed",
                 EventData{{"fuelKg", 4200.0}}};
  ASSERT_TRUE(temp_.store()->insert_outbox("P-1", OutboxKind::Event, json::write_compact(event_to_json(on))));
  auto filed = file();
  ASSERT_TRUE(filed) << filed.error().message;
  auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0]["code"], "ON");
  EXPECT_EQ(log.events[0]["message"], "ON, landing not observed");
  ASSERT_TRUE(log.completed);
  EXPECT_EQ((*log.completed)["landingRateFpm"], 0);
  EXPECT_EQ((*log.completed)["landingG"], 1.0);
  EXPECT_TRUE(!log.completed->contains("touchdownPitch") || (*log.completed)["touchdownPitch"].is_null());
}

// A cruise nobody saw (both tops fell into a gap in the samples): the report holds no cruise
// level, and the airline has the flight log's lines that say why.
TEST_F(FilingTest, ACruiseNotObservedReachesTheAirlineWithoutALevel) {
  service_->with_flight([](std::optional<ActiveFlight>& f) { f->tracker.cruise_alt_ft.reset(); });
  FlightEvent toc{"2025-05-01T10:30:00.000Z", EventCode::TopOfClimb, FlightPhase::Climb,
                  "Top of climb, cruise level not observed", std::nullopt};
  ASSERT_TRUE(temp_.store()->insert_outbox("P-1", OutboxKind::Event, json::write_compact(event_to_json(toc))));
  auto filed = file();
  ASSERT_TRUE(filed) << filed.error().message;
  auto log = airline_.server.flight_log("P-1");
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0]["message"], "Top of climb, cruise level not observed");
  EXPECT_FALSE(log.events[0].contains("data"));
  ASSERT_TRUE(log.completed);
  EXPECT_FALSE(log.completed->contains("cruiseLevel"));
}

// Flights that lifted off while the client saw nothing, from each phase before OFF, reach ON
// BLOCK through the tracker and are filed like any other, with the OUT and OFF the tracker
// recorded.
TEST_F(FilingTest, ATakeoffNobodySawFromAnyPhaseBeforeOffIsFiled) {
  struct Case {
    const char* script;
    const char* out_at;
  };
  const Case cases[] = {
      {"takeoff_across_restart_from_gate.flight", "2025-05-01T10:01:33.000Z"},
      {"takeoff_across_restart_from_pushback.flight", "2025-05-01T10:00:05.000Z"},
      {"takeoff_in_silence_after_pushback.flight", "2025-05-01T10:00:05.000Z"},
      {"takeoff_in_silence_after_rejected_takeoff.flight", "2025-05-01T10:00:06.000Z"},
  };
  service_->clear_active_flight("P-1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto script = ::tre::testing::load_flight_script(::tre::testing::fixture_path(std::string("flights/") + c.script));
    ASSERT_TRUE(script) << script.error().message;
    const std::string pirep = fmt::format("P-U{}", ++n);
    ActiveFlight f = testing::test_flight(pirep);
    f.tracker = ::tre::testing::run_tracker_script(*script).tracker;
    ASSERT_TRUE(service_->begin_flight(std::move(f)));
    auto filed = file();
    ASSERT_TRUE(filed) << filed.error().message;
    ASSERT_TRUE(filed->result);
    EXPECT_EQ(filed->result->state, FilingState::Accepted);
    auto log = airline_.server.flight_log(pirep);
    ASSERT_TRUE(log.completed);
    EXPECT_EQ((*log.completed)["outAt"], c.out_at);
    EXPECT_EQ((*log.completed)["offAt"], "2025-05-01T10:01:33.000Z");
    EXPECT_EQ((*log.completed)["actualArrIcao"], "EBBR");
    EXPECT_FALSE(service_->flight_active());
  }
}

// The uploader wakes while the pilot's own filing holds the upload lock, and that filing is
// refused: the uploader then finds no report and reports as usual. "Nothing to file." is no
// failure; the refusal stays on the flight until the pilot files again, also after the next
// acknowledged upload clears the reporting error.
TEST_F(FilingTest, ARefusedFilingStaysAndTheWaitingUploaderFindsNoFailure) {
  rt::ManualTimers timers;
  UploaderOptions options;
  options.timers = &timers;
  start_uploader(options);
  timers.wait_for_sleepers(1);

  auto gate = std::make_shared<fake::Gate>();
  Reply refused = Reply::json(422, Json{{"error", "Block time too short."}});
  refused.gate = gate;
  airline_.server.script("POST", complete_path(), refused);
  std::promise<Result<FiledFlight>> filed;
  rt::spawn(runtime_, [](FlightService& s, rt::Runtime& rt, std::promise<Result<FiledFlight>>& out) -> rt::Task<void> {
    out.set_value(co_await file_flight(s, rt, std::nullopt, std::nullopt));
  }(*service_, runtime_, filed));
  gate->wait_for_arrivals(1);
  timers.advance(std::chrono::seconds(15));
  while (service_->upload_lock().waiting() == 0) std::this_thread::yield();
  gate->open();
  auto result = filed.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Block time too short.");
  timers.wait_for_sleepers(1);
  // The uploader's pass went through: no backoff, and the 15 s wait again.
  EXPECT_EQ(*timers.next_deadline() - timers.now(), std::chrono::seconds(15));
  end_uploader();

  const auto f = flight();
  EXPECT_NE(f.last_error, std::string(kNothingToFile));
  EXPECT_FALSE(f.last_error);  // cleared by the acknowledged upload
  EXPECT_EQ(f.filing_error, std::string("Block time too short."));
  EXPECT_EQ(build_flight_view(*service_)->filing_error, std::string("Block time too short."));
  EXPECT_EQ(load_active_flight(*temp_.store())->filing_error, std::string("Block time too short."));

  auto again = file();
  ASSERT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace tre::flight
