// The flight start's exchange with the airline (against the fake service): the body on the wire,
// one refresh after a 401, and every failure leaving nothing behind.
#include <gtest/gtest.h>

#include "api/fixture.hpp"
#include "flight/service/flight_start.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

using fake::Reply;
using json::Json;

// Each test gets a fake airline client that is already signed in, a temporary store and a fake
// clock set 5000 ms past kEpochMs. The service is built on that store and clock, so started_at_ms
// and the stored document can be checked against them.
class RegisterFlightTest : public ::testing::Test {
 protected:
  RegisterFlightTest() : clock_(testing::kEpochMs + 5000) {
    airline_.sign_in_earlier();
    service_ = testing::make_service(temp_.store(), clock_);
  }

  // The gate is padded with spaces so the tests can see it trimmed to "14", both in the POST body
  // and in the flight context.
  StartRequest bid_request() {
    StartRequest r = testing::test_request();
    r.bid_id = 501;  // the fake's seeded bid, LPPT to LPPR
    r.alt_icao = "LPVL";
    r.gate = " 14 ";
    return r;
  }

  // Every start uses the same MSFS sample parked at EGLL and the same client version. The aircraft
  // triple gives "A20N Airbus A320neo": the code and title are joined and the registration is left
  // out.
  Result<FlightView> start(const StartRequest& r) {
    return register_flight(*service_, airline_.api, r, sim::SimKind::Msfs, {"A20N", "CS-TVA", "Airbus A320neo"},
                           testing::parked_at_egll(), "0.3.13");
  }

  // After a failed start, neither the service nor the store may hold an active flight.
  void expect_nothing_stored() {
    EXPECT_FALSE(service_->flight_active());
    EXPECT_FALSE(temp_.document());
  }

  api::testing::Client airline_;
  testing::TempStore temp_;
  FakeClock clock_;
  std::unique_ptr<FlightService> service_;
};

// A successful start sends exactly one POST, with a fixed key order and the trimmed gate. The view
// carries the fake's answer and the clock's time. The stored flight has the same context, and its
// plan includes the alternate from the request.
TEST_F(RegisterFlightTest, PostsTheBodyAndStartsTheFlight) {
  auto view = start(bid_request());
  ASSERT_TRUE(view) << view.error().message;
  auto posts = airline_.server.requests_to("POST", api::testing::api_path("/flights"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"bidId":501,"aircraftId":42,"simulator":"MSFS","simAircraft":"A20N Airbus A320neo",)"
            R"("clientVersion":"0.3.13","network":"VATSIM","gate":"14"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Accept"), "application/json");

  EXPECT_EQ(view->ctx.pirep_id, "pirep-1");
  EXPECT_EQ(view->ctx.callsign, "TVR123");
  EXPECT_EQ(view->ctx.dep_icao, "LPPT");
  EXPECT_EQ(view->ctx.arr_icao, "LPPR");
  EXPECT_EQ(view->ctx.dep_gate, "14");
  EXPECT_EQ(view->ctx.sim_aircraft, "A20N Airbus A320neo");
  EXPECT_EQ(view->ctx.started_at_ms, clock_.now_unix_ms());
  EXPECT_EQ(view->phase, FlightPhase::Preflight);
  EXPECT_TRUE(service_->flight_active());
  auto stored = deserialize_active_flight(*temp_.document());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ctx, view->ctx);
  EXPECT_EQ(stored->tracker.plan, (PlanInfo{"LPPT", "LPPR", std::string("LPVL")}));
}

// Revoking the access tokens makes the first POST get a 401. The client refreshes once, shown by
// one more token post, and retries, so /flights sees two POSTs.
TEST_F(RegisterFlightTest, OneRefreshAfterA401) {
  ASSERT_TRUE(airline_.auth->access_token());
  airline_.server.revoke_access_tokens();
  const auto token_posts = airline_.token_posts();
  auto view = start(bid_request());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(airline_.token_posts(), token_posts + 1);
  EXPECT_EQ(airline_.server.count("POST", api::testing::api_path("/flights")), 2u);
}

// answer is a complete success reply. Its variants drop hoppieStation, set it to null or drop
// reportIntervalSec, and each must be reported as an unexpected response.
TEST_F(RegisterFlightTest, FailuresLeaveNoTrace) {
  const std::string path = api::testing::api_path("/flights");
  Json answer{{"pirepId", "p"}, {"callsign", "c"}, {"flightNumber", "f"}, {"depIcao", "LPPT"},
              {"arrIcao", "LPPR"}, {"hoppieStation", "h"}, {"reportIntervalSec", 15}};
  Json no_hoppie = answer;
  no_hoppie.erase("hoppieStation");
  Json null_hoppie = answer;
  null_hoppie["hoppieStation"] = nullptr;
  Json no_interval = answer;
  no_interval.erase("reportIntervalSec");
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::string sentence;
  };
  // A server error text, when present, becomes the message as given; otherwise a fixed sentence is
  // chosen by status. Two 401s in a row mean the single refresh has been spent.
  const std::vector<Case> cases = {
      {"refused with a text", {Reply::json(409, Json{{"error", "You already have a flight in progress."}})},
       "You already have a flight in progress."},
      {"server trouble", {Reply::empty(503)}, "Trelon Vorurura is having trouble right now. Try again shortly."},
      {"two 401s", {Reply::empty(401), Reply::empty(401)}, "Your session has ended. Sign in again."},
      {"two 401s with a text", {Reply::empty(401), Reply::json(401, Json{{"error", "Account locked."}})},
       "Account locked."},
      {"no Hoppie station", {Reply::json(200, no_hoppie)}, "Unexpected response from Trelon Vorurura."},
      {"null Hoppie station", {Reply::json(200, null_hoppie)}, "Unexpected response from Trelon Vorurura."},
      {"no report interval", {Reply::json(200, no_interval)}, "Unexpected response from Trelon Vorurura."},
      {"not JSON", {Reply::raw(200, "<html>")}, "Unexpected response from Trelon Vorurura."},
      {"connection closed", {Reply::closed()}, "Could not reach Trelon Vorurura. Check your connection and try again."},
  };
  // Scripts are cleared on each round so that replies meant for one case cannot answer the next.
  for (const auto& c : cases) {
    airline_.server.clear_scripts();
    for (const auto& r : c.replies) airline_.server.script("POST", path, r);
    auto view = start(bid_request());
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error().message, c.sentence) << c.what;
    expect_nothing_stored();
  }
  // Even the cases whose answers carry pirepId "p" must leave no outbox behind for it.
  EXPECT_TRUE(temp_.outbox("p").empty());
}

// When a flight was already begun directly on the service, the start fails with its own sentence,
// and the stored document still holds P-1 rather than the fake's pirep.
TEST_F(RegisterFlightTest, AStartThatLostTheRaceKeepsTheFlightInProgress) {
  ASSERT_TRUE(service_->begin_flight(testing::test_flight("P-1")));
  auto view = start(bid_request());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, "A flight is already in progress.");
  EXPECT_EQ(deserialize_active_flight(*temp_.document())->ctx.pirep_id, "P-1");
}

}  // namespace
}  // namespace tre::flight
