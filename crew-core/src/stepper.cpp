/*
 * Moves a control that changes only in clicks toward a target reading, one frame at a time.
 * step_tracker_update decides on each frame whether to wait, press, stop or give up. After each
 * press the caller must call step_tracker_record_press, which starts the wait for the reading to
 * settle. A press that left the reading unchanged, or let the error grow on the same side, flips
 * inverted and counts as futile, as does an overshoot; more than kMaxFutile futile presses before
 * converging give up.
 */
#include "crewcore/stepper.hpp"

#include <algorithm>
#include <cmath>

#include "crewcore/numeric.hpp"

namespace crewcore {

namespace {

// A press that never moved the reading gets longer to show its effect than one that did.
constexpr std::uint64_t kSettleUnmovedMs = 500;
constexpr std::uint64_t kSettleMovedMs = 150;
constexpr std::uint8_t kMaxFutile = 4;

bool same_sign(double a, double b) { return (a > 0 && b > 0) || (a < 0 && b < 0); }

// Counts one press that did not help; true when that was one too many.
bool count_futile(StepTracker& t) {
  if (t.futile < 255) ++t.futile;
  return t.futile > kMaxFutile;
}

}  // namespace

StepOutcome step_tracker_update(StepTracker& t, double click, std::uint32_t max_per_frame,
                                double tol, double reading, double error, std::uint64_t now) {
  if (t.waiting) {
    const double ref = t.moved ? t.moved->reading : t.before;
    // Each change restarts the settle clock, so waiting ends only after the reading holds still
    // for 150 ms, or 500 ms if it is back at the pre-press value.
    if (!(reading == ref) || !t.moved) {  // NaN counts as a change
      t.moved = StepMoved{reading, now};
      return StepOutcome::waiting();
    }
    const std::uint64_t settle = reading == t.before ? kSettleUnmovedMs : kSettleMovedMs;
    const std::uint64_t since = now > t.moved->time ? now - t.moved->time : 0;
    if (since < settle) return StepOutcome::waiting();

    t.waiting = false;
    t.moved.reset();
    const bool no_effect = reading == t.before;
    const bool wrong_way =
        std::fabs(error) > std::fabs(t.error_at_press) + 1e-9 && same_sign(error, t.error_at_press);
    if (no_effect || wrong_way) {
      if (count_futile(t)) return StepOutcome::gave_up();
      t.inverted = !t.inverted;
    }
  }

  const double c = click > 0 ? click : 1.0;
  // E.g. tol 0.1 with click 2 converges within 1.0, since one more click could not get closer.
  if (std::fmax(tol, 0.5 * c) >= std::fabs(error)) {
    t.futile = 0;
    t.last_direction = 0;
    return StepOutcome::converged();
  }

  const std::int32_t dir = error > 0 ? 1 : -1;
  if (t.last_direction != 0 && dir != t.last_direction) {  // overshoot
    if (count_futile(t)) return StepOutcome::gave_up();
  }

  t.last_error = error;
  // The epsilon keeps exact multiples whole: 0.3/0.1 evaluates to 2.9999999999999996 and would
  // floor to 2. With error 7.3, click 2 and max_per_frame 2, n = 3 and clicks = 2.
  const auto n = saturating_cast<std::uint32_t>(std::floor(std::fabs(error) / c + 1e-9));
  const std::uint32_t clicks = n == 0 ? 1 : std::min(std::max(max_per_frame, 1u), n);
  return StepOutcome::press(t.inverted ? -dir : dir, clicks);
}

void step_tracker_record_press(StepTracker& t, std::int32_t direction, double reading,
                               std::uint64_t now) {
  t.waiting = true;
  t.before = reading;
  t.error_at_press = t.last_error;
  t.moved = StepMoved{reading, now};
  // Undoes the inversion applied to the press, so last_direction is in error-sign terms and
  // compares directly with dir for overshoot.
  t.last_direction = t.inverted ? -direction : direction;
}

// Leaves inverted as learned, so a reversal survives a new target; the full reset clears it too.
void step_tracker_reset(StepTracker& t) {
  t.target.reset();
  t.waiting = false;
  t.moved.reset();
  t.last_error = 0;
  t.last_direction = 0;
  t.futile = 0;
}

void step_tracker_full_reset(StepTracker& t) { t = StepTracker{}; }

}  // namespace crewcore
