#pragma once
// The cockpit source: the one door through which the crew engine reads and writes the loaded
// aircraft. The simulator links implement it; the engine only ever calls it from the crew
// runtime's task, so implementations need no locking on the engine's behalf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crewcore/profile.hpp"
#include "crewcore/result.hpp"

namespace crewcore {

// Why a cockpit-source operation did not happen.
struct SimError {
  enum class Kind : std::uint8_t {
    Unavailable = 0,  // detail: the name asked for; the aircraft lacks it or it is not a number
    Failed = 1,       // detail: a sentence; the link is not ready (worth trying again later)
  };
  Kind kind = Kind::Failed;
  std::string detail;

  static SimError unavailable(std::string name) { return {Kind::Unavailable, std::move(name)}; }
  static SimError failed(std::string sentence) { return {Kind::Failed, std::move(sentence)}; }

  // "variable {} is not available in the loaded aircraft" or "simulator error: {}".
  std::string text() const;
  bool operator==(const SimError&) const = default;
};

template <class T>
using SimResult = Result<T, SimError>;

class CockpitSource {
 public:
  virtual ~CockpitSource() = default;

  // Reads a variable by the name the profile writes (prefix included) in the given units.
  virtual SimResult<double> read_var(std::string_view name, std::string_view units) = 0;

  // Writes a variable or sends a value-taking event. A pose is applied as one when its last
  // entry ("A:ROTATION VELOCITY BODY Z") is written, so pose entries go in table order.
  virtual SimResult<void> write_var(std::string_view name, std::string_view units,
                                    double value) = 0;

  // Runs calculator code or a key-event text unchanged.
  virtual SimResult<void> execute(std::string_view code) = 0;

  // Turns a knob: `inc` when direction > 0, else `dec`, min(clicks, max_per_frame) times.
  virtual SimResult<void> press_step(const Step& step, std::int32_t direction,
                                     std::uint32_t clicks) = 0;

  // The simulator's title of the user aircraft; empty until known.
  virtual std::string aircraft_title() = 0;

  // True while this station follows another station's physics rather than flying itself.
  virtual void set_peer_mode(bool following) = 0;

  // One sentence about a problem of the simulator connection, or nothing when all is well.
  virtual std::optional<std::string> status_text() = 0;
};

}  // namespace crewcore
