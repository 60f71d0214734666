#include "crewcore/interp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_cockpit.hpp"

namespace crewcore {
namespace {

PhysicsSample frame(std::uint64_t t, double lat = 0, double lon = 0, double heading = 0) {
  PhysicsSample s;
  s.t_ms = t;
  s.pose[kPoseLat] = lat;
  s.pose[kPoseLon] = lon;
  s.pose[kPoseAlt] = 1000;
  s.pose[kPoseHeading] = heading;
  s.agl = 1000;
  s.ground_speed = 200;
  return s;
}

PhysicsRender ring_of(std::initializer_list<PhysicsSample> frames) {
  PhysicsRender r;
  for (const auto& f : frames) physics_push(r, f, f.t_ms);
  return r;
}

TEST(PhysicsRender, InterpolatesBetweenTwoFrames) {
  PhysicsRender one = ring_of({frame(1000, 10)});
  EXPECT_FALSE(interp_sample(one, 1000).has_value());

  PhysicsRender r = ring_of({frame(1000, 10, 20, 0), frame(1050, 20, 30, 0)});
  auto mid = interp_sample(r, 1025);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->t_ms, 1025u);
  EXPECT_DOUBLE_EQ(mid->pose[kPoseLat], 15);
  EXPECT_DOUBLE_EQ(mid->pose[kPoseLon], 25);
  // Before the oldest frame the oldest is shown as it is.
  EXPECT_EQ(*interp_sample(r, 900), r.oldest());
}

TEST(PhysicsRender, AnglesTakeTheShortWay) {
  struct Case {
    double a, b, f, want;
    std::size_t field;
  };
  const Case cases[] = {
      {350, 10, 0.5, 0, kPoseHeading},
      {350, 10, 0.25, 355, kPoseHeading},
      // Across the antimeridian the longitude moves a fraction of a degree, not round the globe.
      {179.9, -179.9, 0.5, -180, kPoseLon},
      {179.9, -179.9, 0.25, 179.95, kPoseLon},
      {-179.8, 179.8, 0.75, 179.9, kPoseLon},
      {10, 20, 0.5, 15, kPoseLon},
  };
  for (const auto& c : cases) {
    PhysicsSample a = frame(0), b = frame(100);
    a.pose[c.field] = c.a;
    b.pose[c.field] = c.b;
    PhysicsRender r = ring_of({a, b});
    auto s = interp_sample(r, static_cast<std::uint64_t>(c.f * 100));
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->pose[c.field], c.want, 1e-9) << c.a << " -> " << c.b << " at " << c.f;
    if (c.field == kPoseLon) {
      EXPECT_GE(s->pose[kPoseLon], -180);
      EXPECT_LT(s->pose[kPoseLon], 180);
    }
  }
}

TEST(PhysicsRender, RingKeepsEightFramesAndRestartsAfterAGap) {
  PhysicsRender r;
  for (std::uint64_t t = 0; t <= 400; t += 50) physics_push(r, frame(t), t);
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.oldest().t_ms, 50u);

  physics_push(r, frame(300), 420);  // older than the newest: dropped
  EXPECT_EQ(r.newest().t_ms, 400u);

  physics_push(r, frame(1400), 1400);  // exactly 1000 ms later: kept
  EXPECT_EQ(r.size(), 8u);
  EXPECT_FALSE(r.snapped);

  physics_push(r, frame(2401), 2401);  // 1001 ms later: restart
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.snapped);
  (void)interp_sample(r, 2401);
  EXPECT_FALSE(r.snapped) << "a render clears the snapped flag";
}

TEST(PhysicsRender, DeadReckonsBrieflyThenHolds) {
  PhysicsSample a = frame(1000), b = frame(1050);
  b.pose[kPoseVelZ] = 100;  // northbound, 100 ft/s
  PhysicsRender r = ring_of({a, b});

  auto ahead = interp_sample(r, 1150);
  ASSERT_TRUE(ahead);
  EXPECT_NEAR(ahead->pose[kPoseLat], 100 / 3.280839895 * 0.1 / 6371000 * 57.29577951308232, 1e-12);
  EXPECT_EQ(r.last_extrapolated, ahead);

  auto held = interp_sample(r, 1350);  // 300 ms past the newest: repeats the last render
  EXPECT_EQ(held, ahead);

  PhysicsRender fresh = ring_of({a, b});
  auto capped = interp_sample(fresh, 5000);  // nothing extrapolated yet: 250 ms at most
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->t_ms, 1300u);
}

TEST(PhysicsRender, DeadReckoningMovesAlongTheHeading) {
  PhysicsSample s = frame(0);
  s.pose[kPoseVelZ] = 100;
  auto n = dead_reckon(s, 0.25, 250);
  EXPECT_NEAR(n.pose[kPoseLat], 0.0000685, 0.0000005);
  EXPECT_EQ(n.t_ms, 250u);

  s.pose[kPoseHeading] = 90;  // eastbound near the antimeridian
  s.pose[kPoseLon] = 179.99999;
  s.pose[kPoseVelY] = 10;
  s.pose[kPoseRotY] = 0.1;
  auto e = dead_reckon(s, 1, 1000);
  EXPECT_LT(e.pose[kPoseLon], -179.9) << "wrapped into [-180, 180)";
  EXPECT_NEAR(e.pose[kPoseAlt], 1010, 1e-9);
  EXPECT_NEAR(e.pose[kPoseHeading], 90 + 5.729577951308232, 1e-9);
}

TEST(PhysicsRender, GroundClampKeepsTheNewestAltitude) {
  PhysicsSample a = frame(0), b = frame(100);
  a.pose[kPoseAlt] = 500;
  b.pose[kPoseAlt] = 600;
  b.agl = 30;
  b.ground_speed = 2;
  PhysicsRender r = ring_of({a, b});
  EXPECT_DOUBLE_EQ(interp_sample(r, 50)->pose[kPoseAlt], 600);

  b.agl = 30;
  b.ground_speed = 20;  // moving: no clamp
  PhysicsRender moving = ring_of({a, b});
  EXPECT_DOUBLE_EQ(interp_sample(moving, 50)->pose[kPoseAlt], 550);
}

TEST(PhysicsRender, RendersBehindTheHoldersClockWhateverOurs) {
  // The holder's clock reads 600000 while ours reads 1000: frames arrive 20 ms after they were
  // made, one every 50 ms.
  PhysicsRender r;
  const std::uint64_t holder_minus_ours = 599000;
  for (std::uint64_t ours = 1020; ours <= 1520; ours += 50) {
    physics_push(r, frame(ours - 20 + holder_minus_ours), ours);
  }
  const std::uint64_t now = 1530;
  auto rt = physics_render_time(r, now);
  ASSERT_TRUE(rt);
  // 100 ms behind the holder's time at our `now` (less the 20 ms the frames took).
  EXPECT_EQ(*rt, now + holder_minus_ours - 20 - 100);
  auto s = render_physics(r, now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->t_ms, *rt);
  EXPECT_TRUE(r.last_extrapolated == std::nullopt) << "inside the buffer, not extrapolated";
}

TEST(PhysicsRender, OffsetFollowsTheLeastDelayedFrames) {
  PhysicsRender r;
  physics_push(r, frame(10000), 100);  // 60 ms late on arrival
  physics_push(r, frame(10050), 90);   // 0 ms late: the best estimate so far
  physics_push(r, frame(10100), 200);  // very late: does not move the estimate back
  ASSERT_TRUE(r.frame_offset_ms);
  EXPECT_NEAR(*r.frame_offset_ms, 9960, 0.1);  // less a slow give-way
  physics_clear(r);
  EXPECT_FALSE(r.frame_offset_ms.has_value());
  EXPECT_EQ(r.size(), 0u);
}

TEST(PhysicsRender, NonFinitePoseIsNotWritten) {
  testing::FakeCockpit c;
  PhysicsSample s = frame(0, 47, 8, 90);
  write_physics(c, s);
  EXPECT_EQ(c.count(testing::CockpitCall::Op::Write), 12u);
  EXPECT_EQ(c.log.back().name, "A:ROTATION VELOCITY BODY Z") << "the pose ends with entry 11";

  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    testing::FakeCockpit d;
    PhysicsSample t = s;
    t.pose[kPoseAlt] = bad;
    write_physics(d, t);
    EXPECT_EQ(d.count(testing::CockpitCall::Op::Write), 0u);
  }

  testing::FakeCockpit failing;
  failing.failing.insert("A:PLANE ALTITUDE");
  write_physics(failing, s);
  EXPECT_EQ(failing.count(testing::CockpitCall::Op::Write), 12u)
      << "a failed write does not stop the rest";
}

}  // namespace
}  // namespace crewcore
