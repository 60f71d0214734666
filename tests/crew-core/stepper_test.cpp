/*
 * Tests the step controller that turns the remaining error into knob presses. step_tracker_update
 * takes a tracker, click size, max clicks per frame, tolerance, the reading, the error and the
 * time in ms. It returns Press with a direction and click count, Waiting, Converged or GaveUp.
 * After each Press the caller must call step_tracker_record_press, so the tracker waits for the
 * knob to settle and judges whether the press did any good. Single-decision tests pin the
 * arithmetic, timing, futility and sense inversion, and a simulated Knob then runs the whole loop.
 */
#include "crewcore/stepper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

namespace crewcore {
namespace {

using Outcome = StepOutcome::Kind;

// ---- Single decisions ---------------------------------------------------------------------------

TEST(Stepper, DecidesClicksFromTheError) {
  // The cases show convergence when |error| is at most the larger of the tolerance and half a
  // click, inclusive: with click 2 the error 1 converges. Otherwise the click count is the error
  // over the click, rounded, capped and at least 1: 7.4 gives 7, and 0.3 over 0.1 gives 3 although
  // the quotient is just under 3. A non-positive or NaN click counts as 1, and so does a zero cap.
  const struct {
    const char* name;
    double click;
    std::uint32_t max_per_frame;
    double tol;
    double error;
    StepOutcome want;
  } cases[] = {
      {"7.4 clicks", 1, 10, 0, 7.4, StepOutcome::press(1, 7)},
      {"capped at max per frame", 1, 10, 0, 25, StepOutcome::press(1, 10)},
      {"below one click still presses", 1, 10, 0.5, 0.6, StepOutcome::press(1, 1)},
      {"negative error turns down", 1, 10, 0, -3, StepOutcome::press(-1, 3)},
      {"threshold is half a click", 2, 10, 0.5, 1, StepOutcome::converged()},
      {"threshold is the tolerance", 1, 10, 5, -5, StepOutcome::converged()},
      {"click of 100", 100, 10, 0, 1000, StepOutcome::press(1, 10)},
      {"click 0 counts as 1", 0, 10, 0, 3, StepOutcome::press(1, 3)},
      {"negative click counts as 1", -5, 10, 0, 3, StepOutcome::press(1, 3)},
      {"NaN click counts as 1", std::nan(""), 10, 0, 3, StepOutcome::press(1, 3)},
      {"max per frame 0 counts as 1", 1, 0, 0, 3, StepOutcome::press(1, 1)},
      {"exact multiple despite rounding", 0.1, 10, 0, 0.3, StepOutcome::press(1, 3)},
      {"NaN error never converges", 1, 10, 100, std::nan(""), StepOutcome::press(-1, 1)},
      {"huge error saturates", 1, 4294967295u, 0, 1e300, StepOutcome::press(1, 4294967295u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepTracker t;
    // A fresh tracker with reading and time 0 isolates a first decision from any settle logic.
    EXPECT_EQ(step_tracker_update(t, c.click, c.max_per_frame, c.tol, 0, c.error, 0), c.want);
  }
}

// With the sense inverted, a positive error of 5 presses downwards. record_press stores the
// reading, the error and the moment of the press, and last_direction keeps the direction before
// inversion, 1.
TEST(Stepper, RecordsAPressAndWaitsForItToSettle) {
  StepTracker t;
  t.inverted = true;
  ASSERT_EQ(step_tracker_update(t, 1, 10, 0, 100, 5, 1000), StepOutcome::press(-1, 5));
  step_tracker_record_press(t, -1, 100, 1000);
  EXPECT_TRUE(t.waiting);
  EXPECT_EQ(t.before, 100);
  EXPECT_EQ(t.error_at_press, 5);
  EXPECT_EQ(t.moved, (StepMoved{100, 1000}));
  EXPECT_EQ(t.last_direction, 1);  // the direction before inversion

  // Still: 500 ms to show an effect.
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 100, 5, 1499), StepOutcome::waiting());
  // It moves: wait until it has been still for 150 ms.
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 103, 2, 1200), StepOutcome::waiting());
  // Each new reading restarts the stillness clock: 105 first seen at 1250 must stay still until
  // 1400, which is 150 ms, before the tracker decides.
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 105, 0, 1250), StepOutcome::waiting());
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 105, 0, 1399), StepOutcome::waiting());
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 105, 0, 1400), StepOutcome::converged());
  EXPECT_FALSE(t.waiting);
  EXPECT_EQ(t.futile, 0);
  EXPECT_TRUE(t.inverted);
}

// A now earlier than the press must keep the tracker waiting instead of counting as a long elapsed
// time.
TEST(Stepper, ClockGoingBackwardsKeepsWaiting) {
  StepTracker t;
  ASSERT_EQ(step_tracker_update(t, 1, 10, 0, 0, 5, 1000).kind, Outcome::Press);
  step_tracker_record_press(t, 1, 0, 1000);
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 0, 5, 10), StepOutcome::waiting());
}

// No change within 500 ms of the press counts as futile. The sense flips, so the same error of 3
// now presses downwards.
TEST(Stepper, AStillReadingIsFutileAndFlipsTheSense) {
  StepTracker t;
  ASSERT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, 0), StepOutcome::press(1, 3));
  step_tracker_record_press(t, 1, 0, 0);
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, 499), StepOutcome::waiting());
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, 500), StepOutcome::press(-1, 3));
  EXPECT_EQ(t.futile, 1);
  EXPECT_TRUE(t.inverted);
}

// The reading moved to 5 and the error became -2, and it has been still from 100 to 250. Turning
// back counts as futile, but the sense is not flipped, because the knob did respond in the
// expected direction.
TEST(Stepper, OvershootIsFutileOnlyWhenTheNextDecisionTurnsBack) {
  StepTracker t;
  ASSERT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, 0), StepOutcome::press(1, 3));
  step_tracker_record_press(t, 1, 0, 0);
  // The knob jumped past the target: the error changed sign, which is not judged futile...
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 5, -2, 100), StepOutcome::waiting());
  const StepOutcome next = step_tracker_update(t, 1, 10, 0, 5, -2, 250);
  // ...but turning back is.
  EXPECT_EQ(next, StepOutcome::press(-1, 2));
  EXPECT_EQ(t.futile, 1);
  EXPECT_FALSE(t.inverted);
}

// The reading fell from 10 to 7 while the error grew from 3 to 6. That is futile and flips the
// sense, so the next press is downwards for a positive error.
TEST(Stepper, MovingTheWrongWayIsFutile) {
  StepTracker t;
  ASSERT_EQ(step_tracker_update(t, 1, 10, 0, 10, 3, 0).kind, Outcome::Press);
  step_tracker_record_press(t, 1, 10, 0);
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 7, 6, 50), StepOutcome::waiting());
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 7, 6, 200), StepOutcome::press(-1, 6));
  EXPECT_EQ(t.futile, 1);
  EXPECT_TRUE(t.inverted);
}

// The reading never moves. Presses at 0, 500, 1000 and 1500 are each followed by a futile verdict,
// and the decision at 2000 brings futile to 4 while still pressing.
TEST(Stepper, GivesUpOnTheFifthFutilePressAndConvergenceResetsTheCount) {
  StepTracker t;
  std::uint64_t now = 0;
  for (int press = 1; press <= 4; ++press) {
    const StepOutcome o = step_tracker_update(t, 1, 10, 0, 0, 3, now);
    ASSERT_EQ(o.kind, Outcome::Press) << press;
    step_tracker_record_press(t, o.direction, 0, now);
    now += 500;
  }
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, now).kind, Outcome::Press);
  EXPECT_EQ(t.futile, 4);
  // Converging in between starts the count again.
  StepTracker again = t;
  again.waiting = false;
  EXPECT_EQ(step_tracker_update(again, 1, 10, 0, 3, 0, now), StepOutcome::converged());
  EXPECT_EQ(again.futile, 0);
  // Without it, the fifth still press gives up.
  step_tracker_record_press(t, -1, 0, now);
  // The fifth futile verdict gives up instead of pressing.
  EXPECT_EQ(step_tracker_update(t, 1, 10, 0, 0, 3, now + 500), StepOutcome::gave_up());
}

// step_tracker_reset clears the per-target state but keeps inverted, the knob sense learned so
// far. step_tracker_full_reset returns the tracker to its default.
TEST(Stepper, ResetsKeepOrClearTheSense) {
  StepTracker t;
  t.target = 5;
  t.waiting = true;
  t.moved = StepMoved{1, 2};
  t.last_error = 3;
  t.last_direction = -1;
  t.inverted = true;
  t.futile = 3;
  step_tracker_reset(t);
  EXPECT_FALSE(t.target || t.waiting || t.moved);
  EXPECT_EQ(t.last_error, 0);
  EXPECT_EQ(t.last_direction, 0);
  EXPECT_EQ(t.futile, 0);
  EXPECT_TRUE(t.inverted);
  step_tracker_full_reset(t);
  EXPECT_EQ(t, StepTracker{});
}

// ---- Against a simulated knob -------------------------------------------------------------------

// A cockpit knob: each click moves the value by `click` (the other way when `inverted`), the
// change shows `lag_ms` after the press, and a `stuck` knob never moves.
struct Knob {
  double value = 0;
  double click = 1;
  bool inverted = false;
  bool stuck = false;
  std::uint64_t lag_ms = 0;
  // Pending changes in press order; read applies those due at or before now from the front.
  std::deque<std::pair<std::uint64_t, double>> pending;  // when, change

  Knob(double v, double c, bool inv = false, bool st = false, std::uint64_t lag = 0)
      : value(v), click(c), inverted(inv), stuck(st), lag_ms(lag) {}

  // A press queues sense × direction × clicks × click to land lag_ms later. This model does not
  // cap clicks itself.
  void press(std::int32_t direction, std::uint32_t clicks, std::uint64_t now) {
    if (stuck) return;
    const double sense = inverted ? -1 : 1;
    pending.emplace_back(now + lag_ms, sense * direction * clicks * click);
  }
  double read(std::uint64_t now) {
    while (!pending.empty() && pending.front().first <= now) {
      value += pending.front().second;
      pending.pop_front();
    }
    return value;
  }
};

struct DriveResult {
  StepOutcome::Kind end;
  double reading;
  int presses;
  bool inverted;
};

// Ticks every 50 ms, as the engine does, until the knob converges or the controller gives up.
DriveResult drive(Knob knob, double target, double tol, std::uint32_t max_per_frame) {
  StepTracker t;
  int presses = 0;
  // Ticks at 50 ms for up to 60 s. Running out of time reports Waiting with the knob's current
  // value.
  for (std::uint64_t now = 0; now < 60000; now += 50) {
    const double reading = knob.read(now);
    // The error is target − reading, so a positive error asks for a higher value.
    const StepOutcome o = step_tracker_update(t, knob.click, max_per_frame, tol, reading, target - reading, now);
    if (o.kind == Outcome::Converged || o.kind == Outcome::GaveUp) return {o.kind, reading, presses, t.inverted};
    if (o.kind == Outcome::Press) {
      knob.press(o.direction, o.clicks, now);
      // The press is recorded against the reading taken before it, which is what the settle check
      // compares against.
      step_tracker_record_press(t, o.direction, reading, now);
      ++presses;
    }
  }
  return {Outcome::Waiting, knob.value, presses, t.inverted};
}

TEST(Stepper, DrivesSimulatedKnobs) {
  const struct {
    const char* name;
    Knob knob;
    double target;
    double tol;
    std::uint32_t max_per_frame;
    StepOutcome::Kind end;
    int max_presses;
    bool inverted;
  } cases[] = {
      {"normal", Knob{200, 1}, 250, 0.5, 10, Outcome::Converged, 5, false},
      {"normal downwards", Knob{250, 1}, 200, 0.5, 10, Outcome::Converged, 5, false},
      {"clicks of 100", Knob{10000, 100}, 35000, 0, 100, Outcome::Converged, 3, false},
      {"one click per press", Knob{0, 1}, 6, 0, 1, Outcome::Converged, 6, false},
      {"inverted", Knob{0, 1, true}, 20, 0, 10, Outcome::Converged, 4, true},
      {"lagging", Knob{0, 1, false, false, 300}, 30, 0, 10, Outcome::Converged, 3, false},
      {"lagging and inverted", Knob{0, 1, true, false, 400}, -30, 0, 10, Outcome::Converged, 5, true},
      {"stuck", Knob{0, 1, false, true}, 30, 0, 10, Outcome::GaveUp, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveResult r = drive(c.knob, c.target, c.tol, c.max_per_frame);
    EXPECT_EQ(r.end, c.end);
    EXPECT_LE(r.presses, c.max_presses);
    if (c.end == Outcome::Converged) {
      // Allows the same inclusive margin the controller converges on: the larger of the tolerance
      // and half a click.
      EXPECT_LE(std::fabs(c.target - r.reading), std::max(c.tol, 0.5 * c.knob.click));
      EXPECT_EQ(r.inverted, c.inverted);
    }
  }
}

}  // namespace
}  // namespace crewcore
