#pragma once
// Physics rendering on a following station: the holder's frames arrive every 50 ms over an
// unordered channel (late, out of order or not at all). They are buffered, the aircraft is
// rendered a little behind the holder's time by interpolating between two frames, dead reckoned
// briefly when frames stop, and the rendered pose is written into the simulator once per tick.
//
// The holder's frame times are its own engine time, unrelated to ours: the render state keeps an
// estimate of the offset between the two clocks so that rendering runs 100 ms behind the holder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crewcore/cockpit.hpp"

namespace crewcore {

struct PhysicsVar {
  std::string_view name;
  std::string_view units;
};

// The fixed physics frame, in reading order. Entries 0 to 11 are the pose; 12 is on-ground,
// 13 height above ground, 14 ground speed.
inline constexpr std::array<PhysicsVar, 15> PHYSICS_VARS{{
    {"A:PLANE LATITUDE", "degrees"},
    {"A:PLANE LONGITUDE", "degrees"},
    {"A:PLANE ALTITUDE", "feet"},
    {"A:PLANE PITCH DEGREES", "degrees"},
    {"A:PLANE BANK DEGREES", "degrees"},
    {"A:PLANE HEADING DEGREES TRUE", "degrees"},
    {"A:VELOCITY BODY X", "feet per second"},
    {"A:VELOCITY BODY Y", "feet per second"},
    {"A:VELOCITY BODY Z", "feet per second"},
    {"A:ROTATION VELOCITY BODY X", "radians per second"},
    {"A:ROTATION VELOCITY BODY Y", "radians per second"},
    {"A:ROTATION VELOCITY BODY Z", "radians per second"},
    {"A:SIM ON GROUND", "bool"},
    {"A:PLANE ALT ABOVE GROUND", "feet"},
    {"A:GROUND VELOCITY", "knots"},
}};

// Pose positions.
inline constexpr std::size_t kPoseLat = 0, kPoseLon = 1, kPoseAlt = 2, kPoseHeading = 5,
                             kPoseVelX = 6, kPoseVelY = 7, kPoseVelZ = 8, kPoseRotY = 10;

// One physics frame of the holder.
struct PhysicsSample {
  std::uint64_t t_ms = 0;         // the holder's engine time of the frame
  std::array<double, 12> pose{};  // PHYSICS_VARS entries 0 to 11
  double agl = 0;                 // feet above ground
  double ground_speed = 0;        // knots
  bool on_ground = false;

  bool operator==(const PhysicsSample&) const = default;
};

inline constexpr std::uint64_t kRenderDelayMs = 100;
inline constexpr std::size_t kPhysicsRingSize = 8;
inline constexpr std::uint64_t kRingRestartGapMs = 1000;
inline constexpr std::uint64_t kMaxDeadReckonMs = 250;

// The buffered frames and what the renderer remembers between ticks.
struct PhysicsRender {
  std::array<PhysicsSample, kPhysicsRingSize> ring{};  // oldest first, strictly increasing t_ms
  std::size_t ring_len = 0;
  std::optional<PhysicsSample> last_extrapolated;  // the last dead-reckoned render
  bool snapped = false;  // the ring was restarted by a gap and no render has run since

  // The holder's frame time minus our engine time, estimated from the least-delayed frames.
  // It follows the fastest arrivals and gives way slowly (1 ms per second of frame time) so
  // that a drift between the two machines' clocks cannot leave it stale.
  std::optional<double> frame_offset_ms;
  std::uint64_t offset_frame_t = 0;  // frame time at which the estimate was last updated

  std::size_t size() const { return ring_len; }
  const PhysicsSample& oldest() const { return ring[0]; }
  const PhysicsSample& newest() const { return ring[ring_len - 1]; }
};

// Empties the ring and forgets the last extrapolated pose and the clock offset (a new holder,
// or a gap). `snapped` is left to the caller.
void physics_clear(PhysicsRender& r);

// Takes a newly accepted frame that arrived at our engine time `now`: a late or repeated frame
// is dropped; a frame more than 1000 ms after the newest restarts the ring and sets `snapped`;
// the ninth frame pushes out the oldest.
void physics_push(PhysicsRender& r, const PhysicsSample& frame, std::uint64_t now);

// The holder-time at which to render for our engine time `now`: 100 ms behind the holder's
// newest time as estimated by the offset; nothing before the first frame.
std::optional<std::uint64_t> physics_render_time(const PhysicsRender& r, std::uint64_t now);

// The pose at render time `rt` (on the frames' time base). Clears `snapped`; may set
// `last_extrapolated`. Nothing with fewer than two frames.
std::optional<PhysicsSample> interp_sample(PhysicsRender& r, std::uint64_t rt);

// physics_render_time and interp_sample in one.
std::optional<PhysicsSample> render_physics(PhysicsRender& r, std::uint64_t now);

// Moves a sample `dt` seconds along its body velocities and heading rate; the result has
// t_ms = t.
PhysicsSample dead_reckon(const PhysicsSample& s, double dt, std::uint64_t t);

// Writes pose entries 0 to 11 in table order. A pose with any non-finite entry is not written
// at all; a failed write is ignored and the rest still written.
void write_physics(CockpitSource& source, const PhysicsSample& s);

// Wraps an angle difference to [-180, 180).
double wrap_angle_diff(double d);

// Normalises a longitude to [-180, 180).
double normalize_longitude(double lon);

}  // namespace crewcore
