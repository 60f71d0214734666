// One flight step is one commit: a process killed anywhere in the step's writes leaves either the
// rows it queued and the document that raised them, or neither. A child process runs the step on
// the stored flight and stops dead (as SIGKILL would) after the n-th write statement, for every n
// until the step completes; what the file holds afterwards is read on a fresh connection.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "flight/service/active_flight.hpp"
#include "service_fixture.hpp"

namespace tre::flight {
namespace {

constexpr int kStepCompleted = 3;

// The step's sample: a second after the start, beacon on, which raises BEACON_ON and queues the
// flight's first position.
sim::SimState beacon_on() {
  sim::SimState s = testing::parked_at_egll(testing::kEpochMs + 1000);
  s.beacon = true;
  return s;
}

// In a child: the program as restarted on the stored flight, stopped after `stop_after` writes.
void step_and_stop(const std::filesystem::path& db, int stop_after) {
  auto store = open_store(db);
  if (!store || !(*store)->apply_store_schema()) ::_exit(1);
  auto restored = load_active_flight(**store);
  if (!restored) ::_exit(1);
  int writes = 0;
  (*store)->set_write_hook([&] {
    if (++writes == stop_after) ::_exit(0);
  });
  FakeClock clock(testing::kEpochMs);
  auto service = testing::make_service(*store, clock, std::move(restored));
  service->flight_step(beacon_on());
  ::_exit(kStepCompleted);
}

struct Left {
  std::size_t rows = 0;
  bool document_has_step = false;  // the stored flight's last sample is the step's
};

Left what_is_left(testing::TempStore& temp) {
  Left left;
  left.rows = temp.outbox("P-1").size();
  auto fresh = open_store(temp.path());
  EXPECT_TRUE(fresh);
  if (!fresh) return left;
  auto flight = load_active_flight(**fresh);
  EXPECT_TRUE(flight);
  left.document_has_step = flight && flight->last_sample && flight->last_sample->at_ms == beacon_on().at_ms;
  return left;
}

TEST(FlightStepCommit, AKillAnywhereKeepsTheRowsAndTheirDocumentOrNeither) {
  for (int stop_after = 1;; ++stop_after) {
    SCOPED_TRACE(::testing::Message() << "stopped after write " << stop_after);
    testing::TempStore temp;
    {
      FakeClock clock(testing::kEpochMs);
      auto service = testing::make_service(temp.store(), clock);
      ASSERT_TRUE(service->begin_flight(testing::test_flight()));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) step_and_stop(temp.path(), stop_after);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 1) << "the child could not open the stored flight";

    const Left left = what_is_left(temp);
    if (WEXITSTATUS(status) == kStepCompleted) {
      // Every write of the step has been stopped after once; the whole step is there.
      EXPECT_EQ(left.rows, 2u);
      EXPECT_TRUE(left.document_has_step);
      EXPECT_GT(stop_after, 1);
      break;
    }
    if (left.document_has_step) {
      EXPECT_EQ(left.rows, 2u) << "the document without the rows it queued";
    } else {
      EXPECT_EQ(left.rows, 0u) << "rows queued by a step the document does not hold";
    }
  }
}

}  // namespace
}  // namespace tre::flight
