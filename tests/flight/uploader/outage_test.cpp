// The airline down for half an hour of the uploader's clock in the middle of a flight: first no
// answer at all, then 503, then connections that die without an answer; then back. Everything queued
// meanwhile arrives once and in order, and the report files.
#include <gtest/gtest.h>

#include "uploader_fixture.hpp"

namespace tre::flight {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

using testing::UploaderTest;
using OutageTest = UploaderTest;

TEST_F(OutageTest, ThirtyMinutesWithoutTheAirline) {
  service_->clear_active_flight("P-1");
  ASSERT_TRUE(service_->begin_flight(testing::on_block()));
  rt::ManualTimers timers;
  UploaderOptions options;
  options.timers = &timers;
  options.random = [] { return 0.7; };
  start_uploader(options);

  const auto start = timers.now();
  int next_row = 0;
  std::size_t passes_while_down = 0;
  // A position is queued before every wait ends, as the flight step would in that time.
  auto run_until = [&](rt::SteadyDuration until) {
    while (timers.now() - start < until) {
      timers.wait_for_sleepers(1);
      queue_positions(1, "P-1", next_row++);
      timers.advance(*timers.next_deadline() - timers.now());
    }
    timers.wait_for_sleepers(1);
  };
  run_until(5min);
  const auto delivered_before = airline_.server.flight_log("P-1").positions.size();
  EXPECT_GT(delivered_before, 0u);

  const auto outage_start = airline_.server.count("POST", reports_path());
  airline_.server.script_always("POST", reports_path(), Reply::closed());
  run_until(15min);
  airline_.server.script_always("POST", reports_path(), Reply::empty(503));
  run_until(25min);
  airline_.server.script_always("POST", reports_path(), Reply::closed());
  run_until(35min);
  passes_while_down = airline_.server.count("POST", reports_path()) - outage_start;
  EXPECT_EQ(flight().last_error, std::string(api::sentence::kNoConnection));
  EXPECT_EQ(airline_.server.flight_log("P-1").positions.size(), delivered_before);
  // Backing off: far fewer passes than the 120 a steady 15 s would have made in 30 minutes.
  EXPECT_LT(passes_while_down, 70u);
  EXPECT_GT(queued(), 0u);

  airline_.server.clear_scripts();
  run_until(40min);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(flight().last_error);
  auto filed = rt::block_on(runtime_, file_flight(*service_, runtime_, std::nullopt, std::nullopt));
  ASSERT_TRUE(filed) << filed.error().message;
  end_uploader();

  auto log = airline_.server.flight_log("P-1");
  EXPECT_TRUE(log.completed);
  ASSERT_EQ(log.positions.size(), static_cast<std::size_t>(next_row));
  for (int i = 0; i < next_row; ++i) ASSERT_EQ(log.positions[i]["altitudeFt"], i) << i;
}

}  // namespace
}  // namespace tre::flight
