/*
 * Tests how wheels meet the ground: the bump noise, the sinking of wheels into soft surfaces and
 * the movement of the suspension over rough ones. Most cases let stand settle a default vehicle on
 * a flat plane and then read its wheel states, or step it further under changed conditions. Wheels
 * 0 and 1 are the front pair, 2 and 3 the rear.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ground.h"
#include "stepping.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle {
namespace {

using testing::DT;
using testing::NoGround;
using testing::PlaneGround;

TEST(BumpNoise, ContinuousAcrossCellBordersAndRepeatable) {
  const float cell = 0.9f;
  // The borders run from -2.7 to 2.7, so zero and negative coordinates are covered, where rounding
  // to a cell number is easiest to get wrong.
  for (int i = -3; i <= 3; ++i) {
    const float border = i * cell;
    for (float z : {-2.3f, 0.1f, 7.7f}) {
      const float below = bump_noise(border - 1e-4f, z, cell);
      const float above = bump_noise(border + 1e-4f, z, cell);
      EXPECT_NEAR(below, above, 2e-3f) << border << " " << z;
      // The same check with the axes swapped, for borders along the other coordinate.
      EXPECT_NEAR(bump_noise(z, border - 1e-4f, cell), bump_noise(z, border + 1e-4f, cell), 2e-3f);
    }
  }
  // Start values are the wrong way round on purpose, so the first sample replaces both.
  float lo = 1.0f, hi = -1.0f;
  for (int i = 0; i < 400; ++i) {
    const float x = -50.0f + i * 0.37f, z = 13.0f - i * 0.21f;
    const float n = bump_noise(x, z, cell);
    EXPECT_EQ(n, bump_noise(x, z, cell));
    EXPECT_GE(n, -1.0f);
    EXPECT_LE(n, 1.0f);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  EXPECT_GT(hi - lo, 0.8f);  // it does vary
  // Beyond the range of cell numbers it stays a finite number.
  EXPECT_TRUE(std::isfinite(bump_noise(3e9f, -3e9f, cell)));
}

// A truck left standing on a surface for five seconds.
Vehicle stand(GroundSurface s, bool aired_down, float wetness = 0.0f) {
  // Only the vehicle is returned; the body is local, so tests that continue from here pair the
  // settled wheels with a fresh BodyState.
  Vehicle v(VehicleSpec{}, 9.81f);
  v.aired_down = aired_down;
  v.wetness = wetness;
  BodyState body;
  const PlaneGround ground = PlaneGround::flat(s);
  for (int i = 0; i < 300; ++i) v.step(body, DriveControls{}, ground, DT);
  return v;
}

TEST(WheelContact, SoftGroundSinksWithLoadWetnessAndPressure) {
  // At about the static load the sink settles near the settle rate.
  struct Case {
    GroundSurface surface;
    float settle;
  };
  for (const Case& c : {Case{GroundSurface::bog, 0.14f}, Case{GroundSurface::sand, 0.055f},
                        Case{GroundSurface::mud, 0.07f}}) {
    const Vehicle v = stand(c.surface, false);
    for (int i = 0; i < 4; ++i) {
      const float s = i < 2 ? v.static_load_front : v.static_load_rear;
      // The sink grows with the square root of load over static load, capped at 2.5 times, so the
      // factor is 1 at the static load and at most about 1.58.
      const float expected = std::sqrt(std::min(v.wheels[i].load / s, 2.5f)) * c.settle;
      EXPECT_NEAR(v.wheels[i].sink, expected, 0.15f * expected) << static_cast<int>(c.surface) << " " << i;
      // The check above uses the measured load; this one leaves it out and so also shows that the
      // load stayed near its static value.
      EXPECT_NEAR(v.wheels[i].sink, c.settle, 0.25f * c.settle);
    }
  }
  const Vehicle dry = stand(GroundSurface::bog, false);
  const Vehicle aired = stand(GroundSurface::bog, true);
  const Vehicle wet = stand(GroundSurface::bog, false, 1.0f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(aired.wheels[i].sink / dry.wheels[i].sink, 0.62f, 0.06f);
    // Wet: settle x 1.3 plus 0.012.
    EXPECT_NEAR(wet.wheels[i].sink / dry.wheels[i].sink, (0.14f * 1.3f + 0.012f) / 0.14f, 0.12f);
  }
  for (GroundSurface hard : {GroundSurface::asphalt, GroundSurface::rock, GroundSurface::gravel}) {
    for (const WheelState& w : stand(hard, false).wheels) EXPECT_EQ(w.sink, 0.0f);
  }
}

TEST(WheelContact, SinkDecaysInTheAir) {
  Vehicle v = stand(GroundSurface::bog, false);
  std::array<float, 4> before;
  for (int i = 0; i < 4; ++i) before[i] = v.wheels[i].sink;
  BodyState body;
  body.position.y = 5.0f;
  // A single step without ground, so the expected decay is one factor of exp(-2 * DT) on each
  // wheel's own sink.
  v.step(body, DriveControls{}, NoGround{}, DT);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(v.wheels[i].sink, before[i] * std::exp(-2.0f * DT), 1e-6f);
    EXPECT_FALSE(v.wheels[i].contact);
    EXPECT_EQ(v.wheels[i].surface, std::nullopt);
  }
}

TEST(WheelContact, SpinningOnSandDigsIn) {
  Vehicle v = stand(GroundSurface::sand, false);
  BodyState body;
  const PlaneGround ground = PlaneGround::flat(GroundSurface::sand);
  const float settled = v.wheels[2].sink;
  // Hold the truck still and spin its driven wheels hard.
  for (int i = 0; i < 120; ++i) {
    // Set again before each step, because the step itself changes the wheel speeds.
    v.wheels[2].spin = v.wheels[3].spin = 40.0f;
    // Zeroes both velocities but keeps rotation and position, so the truck cannot drive off while
    // its height still settles.
    body = BodyState{body.rotation, body.position, glm::vec3(0.0f), glm::vec3(0.0f)};
    v.step(body, DriveControls{}, ground, DT);
  }
  EXPECT_GT(v.wheels[2].slip_ratio, 1.15f);
  EXPECT_GT(v.wheels[2].sink, settled + 0.05f);
  EXPECT_LT(v.wheels[0].sink, settled + 0.02f);  // the front wheels did not spin
}

TEST(WheelContact, BumpsOnRoughGroundMoveTheWheels) {
  // On rock the compression follows the bumps; on asphalt it stays flat.
  for (GroundSurface s : {GroundSurface::asphalt, GroundSurface::rock}) {
    Vehicle v(VehicleSpec{}, 9.81f);
    BodyState body;
    body.linear_velocity = glm::vec3(0.0f, 0.0f, -8.0f);
    // Spin is speed over radius, so the wheels start out rolling without slip at 8 m/s.
    for (int i = 0; i < 4; ++i) v.wheels[i].spin = 8.0f / v.axle_of(i).radius;
    const PlaneGround ground = PlaneGround::flat(s);
    float lo = 1.0f, hi = -1.0f;
    for (int i = 0; i < 120; ++i) {
      v.step(body, DriveControls{}, ground, DT);
      // The first 31 steps are left out so that the initial settling of the suspension does not
      // count as movement over bumps.
      if (i > 30) {
        lo = std::min(lo, v.wheels[0].compression);
        hi = std::max(hi, v.wheels[0].compression);
      }
    }
    if (s == GroundSurface::asphalt) {
      EXPECT_LT(hi - lo, 0.005f);
    } else {
      EXPECT_GT(hi - lo, 0.02f);
    }
  }
}

}  // namespace
}  // namespace tarnwick::vehicle
