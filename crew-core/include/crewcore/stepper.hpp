#pragma once
// The knob stepping controller: for a cockpit value that only moves one click at a time, decides
// once per engine tick whether to press the knob, which way and how many clicks, by watching how
// the reading responds. It learns a knob that works the opposite way and gives up on one that
// does not respond. It only decides: the caller presses the knob and records the press.

#include <cstdint>
#include <optional>

namespace crewcore {

// The last change of the reading seen while waiting for a press to take effect.
struct StepMoved {
  double reading = 0;
  std::uint64_t time = 0;  // engine time, ms
  bool operator==(const StepMoved&) const = default;
};

// The state of one knob on one side of the engine.
struct StepTracker {
  std::optional<double> target;  // the value to reach (the holder's side decides by it)
  bool waiting = false;          // a press was made and its effect is awaited
  double before = 0;             // the reading just before the last press
  double error_at_press = 0;     // the error on which the last press was decided
  std::optional<StepMoved> moved;
  double last_error = 0;              // the error at the last press decision
  std::int32_t last_direction = 0;    // -1, 0, +1: last press before inversion; 0 when none
  bool inverted = false;              // inc and dec work the other way round
  std::uint8_t futile = 0;            // presses that did not help, saturating at 255

  bool operator==(const StepTracker&) const = default;
};

// What to do with the knob this tick.
struct StepOutcome {
  enum class Kind : std::uint8_t { Converged, Waiting, Press, GaveUp };
  Kind kind = Kind::Waiting;
  std::int32_t direction = 0;  // Press: +1 = the step's inc, -1 = its dec
  std::uint32_t clicks = 0;    // Press: how many clicks in one go

  static StepOutcome converged() { return {Kind::Converged, 0, 0}; }
  static StepOutcome waiting() { return {Kind::Waiting, 0, 0}; }
  static StepOutcome press(std::int32_t direction, std::uint32_t clicks) {
    return {Kind::Press, direction, clicks};
  }
  static StepOutcome gave_up() { return {Kind::GaveUp, 0, 0}; }
  bool operator==(const StepOutcome&) const = default;
};

// Decides the next move. `error` is target - reading as the caller computed it (wrapped to
// [-180, 180) for angle variables); `now` is engine time in ms. A settled press is judged first:
// one that left the reading still, or moved it the wrong way, counts as futile and flips the
// knob's sense; the fifth futile press (or overshoot) gives up.
StepOutcome step_tracker_update(StepTracker& tracker, double click, std::uint32_t max_per_frame,
                                double tol, double reading, double error, std::uint64_t now);

// Records a press the caller made successfully after a Press outcome with this `direction`.
void step_tracker_record_press(StepTracker& tracker, std::int32_t direction, double reading,
                               std::uint64_t now);

// Clears the stepping state after convergence, giving up or a failed press; keeps `inverted`.
void step_tracker_reset(StepTracker& tracker);

// Clears everything, `inverted` included.
void step_tracker_full_reset(StepTracker& tracker);

}  // namespace crewcore
