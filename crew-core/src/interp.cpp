#include "crewcore/interp.hpp"

#include <algorithm>
#include <cmath>

#include "crewcore/numeric.hpp"

namespace crewcore {

namespace {

constexpr double kEarthRadiusM = 6371000.0;
constexpr double kFeetPerMetre = 3.280839895;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;
constexpr double kGroundClampAglFt = 50;
constexpr double kGroundClampSpeedKt = 5;
// How fast the clock-offset estimate may fall: 1 ms per second of the holder's frame time.
constexpr double kOffsetGiveWayPerMs = 0.001;

double wrap360(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

void ground_clamp(PhysicsSample& out, const PhysicsSample& newest) {
  if (newest.on_ground ||
      (newest.agl < kGroundClampAglFt && newest.ground_speed < kGroundClampSpeedKt)) {
    out.pose[kPoseAlt] = newest.pose[kPoseAlt];
    out.agl = newest.agl;
    out.on_ground = newest.on_ground;
  }
}

PhysicsSample lerp(const PhysicsSample& a, const PhysicsSample& b, double f, std::uint64_t t) {
  PhysicsSample out;
  out.t_ms = t;
  for (std::size_t i = 0; i < a.pose.size(); ++i) {
    out.pose[i] = a.pose[i] + (b.pose[i] - a.pose[i]) * f;
  }
  // Both angles take the short way round: a heading from 350 to 10 passes through 0, and a
  // longitude from 179.9 to -179.9 crosses the antimeridian rather than the whole globe.
  const double dh = wrap_angle_diff(b.pose[kPoseHeading] - a.pose[kPoseHeading]);
  out.pose[kPoseHeading] = wrap360(a.pose[kPoseHeading] + dh * f);
  const double dlon = wrap_angle_diff(b.pose[kPoseLon] - a.pose[kPoseLon]);
  out.pose[kPoseLon] = normalize_longitude(a.pose[kPoseLon] + dlon * f);
  out.agl = a.agl + (b.agl - a.agl) * f;
  out.ground_speed = a.ground_speed + (b.ground_speed - a.ground_speed) * f;
  out.on_ground = b.on_ground;
  return out;
}

}  // namespace

double wrap_angle_diff(double d) {
  double x = std::fmod(d + 180.0, 360.0);
  if (x < 0) x += 360.0;
  return x - 180.0;
}

double normalize_longitude(double lon) { return wrap_angle_diff(lon); }

void physics_clear(PhysicsRender& r) {
  r.ring_len = 0;
  r.last_extrapolated.reset();
  r.frame_offset_ms.reset();
  r.offset_frame_t = 0;
}

void physics_push(PhysicsRender& r, const PhysicsSample& frame, std::uint64_t now) {
  if (r.ring_len > 0) {
    const std::uint64_t newest_t = r.newest().t_ms;
    if (frame.t_ms <= newest_t) return;
    if (frame.t_ms - newest_t > kRingRestartGapMs) {
      physics_clear(r);
      r.snapped = true;
    }
  }
  if (r.ring_len == kPhysicsRingSize) {
    std::move(r.ring.begin() + 1, r.ring.end(), r.ring.begin());
    --r.ring_len;
  }
  r.ring[r.ring_len++] = frame;

  const double sample = static_cast<double>(frame.t_ms) - static_cast<double>(now);
  if (!r.frame_offset_ms) {
    r.frame_offset_ms = sample;
  } else {
    const double elapsed = static_cast<double>(frame.t_ms - std::min(frame.t_ms, r.offset_frame_t));
    r.frame_offset_ms = std::max(sample, *r.frame_offset_ms - elapsed * kOffsetGiveWayPerMs);
  }
  r.offset_frame_t = frame.t_ms;
}

std::optional<std::uint64_t> physics_render_time(const PhysicsRender& r, std::uint64_t now) {
  if (!r.frame_offset_ms) return std::nullopt;
  const double rt =
      static_cast<double>(now) + *r.frame_offset_ms - static_cast<double>(kRenderDelayMs);
  return saturating_cast<std::uint64_t>(std::floor(std::max(rt, 0.0)));
}

std::optional<PhysicsSample> interp_sample(PhysicsRender& r, std::uint64_t rt) {
  r.snapped = false;
  if (r.ring_len < 2) return std::nullopt;
  const PhysicsSample& oldest = r.oldest();
  const PhysicsSample& newest = r.newest();

  PhysicsSample out;
  if (rt <= oldest.t_ms) {
    out = oldest;
  } else if (rt > newest.t_ms) {
    const std::uint64_t gap = rt - newest.t_ms;
    if (gap <= kMaxDeadReckonMs) {
      out = dead_reckon(newest, static_cast<double>(gap) / 1000.0, rt);
      r.last_extrapolated = out;
    } else if (r.last_extrapolated) {
      out = *r.last_extrapolated;
    } else {
      out = dead_reckon(newest, static_cast<double>(kMaxDeadReckonMs) / 1000.0,
                        newest.t_ms + kMaxDeadReckonMs);
    }
  } else {
    // rt lies strictly after the oldest and at most at the newest, so a pair exists.
    std::size_t i = 0;
    while (i + 1 < r.ring_len && !(r.ring[i].t_ms <= rt && rt <= r.ring[i + 1].t_ms)) ++i;
    const PhysicsSample& a = r.ring[i];
    const PhysicsSample& b = r.ring[std::min(i + 1, r.ring_len - 1)];
    const std::uint64_t span = b.t_ms > a.t_ms ? b.t_ms - a.t_ms : 1;
    const double f = static_cast<double>(rt - std::min(rt, a.t_ms)) / static_cast<double>(span);
    out = lerp(a, b, f, rt);
  }
  ground_clamp(out, newest);
  return out;
}

std::optional<PhysicsSample> render_physics(PhysicsRender& r, std::uint64_t now) {
  const auto rt = physics_render_time(r, now);
  if (!rt) {
    r.snapped = false;
    return std::nullopt;
  }
  return interp_sample(r, *rt);
}

PhysicsSample dead_reckon(const PhysicsSample& s, double dt, std::uint64_t t) {
  PhysicsSample out = s;
  const double h = s.pose[kPoseHeading] * kPi / 180.0;
  const double vx = s.pose[kPoseVelX], vy = s.pose[kPoseVelY], vz = s.pose[kPoseVelZ];
  const double north = vz * std::cos(h) - vx * std::sin(h);
  const double east = vx * std::cos(h) + vz * std::sin(h);
  const double lat = s.pose[kPoseLat];
  out.pose[kPoseLat] = lat + north / kFeetPerMetre * dt / kEarthRadiusM * kDegPerRad;
  const double coslat = std::max(std::cos(lat * kPi / 180.0), 1e-6);
  out.pose[kPoseLon] = normalize_longitude(
      s.pose[kPoseLon] + east / kFeetPerMetre * dt / (coslat * kEarthRadiusM) * kDegPerRad);
  out.pose[kPoseAlt] = s.pose[kPoseAlt] + vy * dt;
  out.pose[kPoseHeading] = wrap360(s.pose[kPoseHeading] + s.pose[kPoseRotY] * kDegPerRad * dt);
  out.t_ms = t;
  return out;
}

void write_physics(CockpitSource& source, const PhysicsSample& s) {
  // A NaN or infinite entry would teleport the aircraft somewhere undefined: skip the frame.
  for (double v : s.pose) {
    if (!std::isfinite(v)) return;
  }
  for (std::size_t i = 0; i < s.pose.size(); ++i) {
    (void)source.write_var(PHYSICS_VARS[i].name, PHYSICS_VARS[i].units, s.pose[i]);
  }
}

}  // namespace crewcore
