/*
 * Drives a four-wheeled truck model over simple made-up ground and compares its state and readouts
 * with expected numbers. A drive keeps a Vehicle and a BodyState side by side and hands both to
 * v.step, which updates them in place, so motion builds up from call to call. Where a DriverState
 * takes part, driver::step runs first and turns the raw pedals into controls from the state left
 * by the step before. Forward is -z and right is +x; wheels 0 and 1 are the front pair, 2 and 3
 * the rear pair. Sixty steps make one second, and the tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "ground.h"
#include "stepping.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/vehicle/driver.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle {
namespace {

using testing::DT;
using testing::G;
using testing::NoGround;
using testing::PlaneGround;

// A body rolling straight ahead at speed, its wheels turning with it.
BodyState rolling(Vehicle& v, float speed) {
  BodyState b;
  // Forward is -z, so a positive speed gives a negative z velocity; a negative speed rolls the
  // truck backwards with its wheels turning backwards too.
  b.linear_velocity = glm::vec3(0.0f, 0.0f, -speed);
  // Spin is speed over that axle's radius, so the tread moves exactly as fast as the ground and
  // the first step starts without wheel slip.
  for (int i = 0; i < 4; ++i) v.wheels[i].spin = speed / v.axle_of(i).radius;
  return b;
}

TEST(VehicleModel, NewTruckStandsInNeutralAtIdle) {
  Vehicle v(VehicleSpec{}, G);
  EXPECT_NEAR(v.static_load_front, 3189.0f, 1.0f);
  EXPECT_NEAR(v.static_load_rear, 3285.0f, 1.0f);
  // The static loads are per wheel, hence the factor of two: 2 * (3189 + 3285) = 12948 N, the
  // truck's whole weight.
  EXPECT_NEAR(2.0f * (v.static_load_front + v.static_load_rear), v.spec.mass * G, 0.1f);
  EXPECT_EQ(v.gear, 0);
  EXPECT_EQ(v.shift_state, Vehicle::SHIFT_NONE);
  EXPECT_NEAR(v.engine_speed / RPM_TO_RAD, 1000.0f, 0.01f);
  EXPECT_EQ(v.drive_mode, Vehicle::MODE_2H);
  EXPECT_EQ(v.traction_factor, 1.0f);
  for (const WheelState& w : v.wheels) EXPECT_EQ(w, (WheelState{}));
  EXPECT_EQ(v.readout, VehicleReadout{});

  // A driven front axle together with a low transfer ratio makes the constructor start in 4H,
  // where the default spec starts in 2H.
  auto four = spec::parse("front driven=yes\ntransfer low=2.5");
  ASSERT_TRUE(four);
  EXPECT_EQ(Vehicle(*four, G).drive_mode, Vehicle::MODE_4H);
}

TEST(VehicleModel, AnUnsoundSpecEndsTheRun) {
  VehicleSpec s;
  s.mass = 0.0f;
  // The constructor itself must throw, so ADD_FAILURE is reached only if the bad mass was
  // accepted. The message is compared in full, limits and offending value included.
  try {
    Vehicle v(s, G);
    ADD_FAILURE() << "built";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "an unsound vehicle: mass must be from 50 to 100000, not 0");
  }
}

TEST(VehicleModel, SurfaceNames) {
  const char* names[] = {"asphalt", "kerb", "grass", "gravel", "concrete", "dirt",
                         "mud",     "bog",  "litter", "rock",  "ford",     "sand"};
  // The index doubles as the enum value, so the names must stand in the order of GroundSurface,
  // and a new surface needs its name at the matching place.
  for (int i = 0; i < GROUND_SURFACE_COUNT; ++i) {
    EXPECT_EQ(ground_surface_from_name(names[i]), static_cast<GroundSurface>(i)) << names[i];
  }
  // Matching is exact: a capital letter, a trailing space, an empty string and an unknown word
  // each give nullopt rather than a default surface.
  for (const char* bad : {"Asphalt", "gravel ", "", "ice"}) EXPECT_EQ(ground_surface_from_name(bad), std::nullopt);
}

TEST(VehicleModel, WheelPoses) {
  Vehicle v(VehicleSpec{}, G);
  const AxleSpec& rear = v.spec.rear;
  struct Case {
    float compression, expected_offset;
  };
  // The pose limits the wheel's offset to between -travel_down and travel_up + 0.02. A compression
  // of -1.0 is drawn at full droop and 0.5 at 2 cm past the upper travel, while 0.01 passes
  // through unchanged.
  for (const Case& c : {Case{-rear.travel_down, -rear.travel_down}, Case{-1.0f, -rear.travel_down},
                        Case{0.01f, 0.01f}, Case{0.5f, rear.travel_up + 0.02f}}) {
    v.wheels[3].compression = c.compression;
    const WheelPose p = v.wheel_pose(3);
    EXPECT_FLOAT_EQ(p.translation.y, rear.radius + c.expected_offset) << c.compression;
    EXPECT_FLOAT_EQ(p.translation.x, rear.track / 2.0f);
    EXPECT_FLOAT_EQ(p.translation.z, rear.at);
  }
  // A wheel steered by a positive angle points its rolling direction to +x.
  v.wheels[0].steer_angle = 0.3f;
  // With no roll about the axle, the rotation holds steering alone and the -z vector below shows
  // just the steered direction. For 0.3 rad it becomes about (0.296, 0, -0.955).
  v.wheels[0].spin_angle = 0.0f;
  const glm::vec3 rolls = v.wheel_pose(0).rotation * glm::vec3(0.0f, 0.0f, -1.0f);
  EXPECT_NEAR(rolls.x, std::sin(0.3f), 1e-6f);
  EXPECT_NEAR(rolls.z, -std::cos(0.3f), 1e-6f);
  EXPECT_FLOAT_EQ(v.wheel_pose(0).translation.x, -v.spec.front.track / 2.0f);
}

TEST(VehicleStep, AtRestOnFlatAsphaltStaysStill) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body;
  const PlaneGround ground = PlaneGround::flat();
  for (int i = 0; i < 300; ++i) {
    v.step(body, DriveControls{}, ground, DT);
    // Compression is measured from the static ride height, so a body at the origin on flat ground
    // starts in balance: zero compression with the static load on each wheel. The later steps only
    // have to keep that balance for five seconds.
    if (i == 0) {
      for (int w = 0; w < 4; ++w) {
        EXPECT_NEAR(v.wheels[w].compression, 0.0f, 1e-6f);
        EXPECT_NEAR(v.wheels[w].load, w < 2 ? v.static_load_front : v.static_load_rear, 0.5f);
      }
    }
  }
  EXPECT_LT(glm::length(body.position), 1e-4f);
  EXPECT_LT(glm::length(body.linear_velocity), 1e-4f);
  EXPECT_NEAR(v.readout.speed, 0.0f, 1e-4f);
  EXPECT_NEAR(v.readout.felt_acceleration.x, 0.0f, 1e-3f);
  EXPECT_NEAR(v.readout.felt_acceleration.y, 0.0f, 1e-3f);
  // Felt acceleration is in units of g and includes the ground's support, so a truck at rest reads
  // 1 upwards, not 0.
  EXPECT_NEAR(v.readout.felt_acceleration.z, 1.0f, 1e-3f);
  for (const WheelState& w : v.wheels) {
    EXPECT_TRUE(w.contact);
    EXPECT_EQ(w.surface, GroundSurface::asphalt);
    EXPECT_NEAR(w.compression, 0.0f, 1e-4f);
  }
}

TEST(VehicleStep, FullThrottleShiftsUpThroughTheGearsToATopSpeed) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body;
  DriverState driver;
  const PlaneGround ground = PlaneGround::flat();
  DriveControls raw;
  raw.throttle = 1.0f;
  std::vector<int> gears;
  float speed_at_35 = 0.0f, speed_at_10 = 0.0f;
  for (int i = 0; i < 60 * 40; ++i) {
    // The driver reads gear and motion before v.step changes them, and the DriverState must live
    // outside the loop because it carries the driver's decisions over from step to step.
    const DriveControls c = driver::step(driver, raw, v, body, G, DT);
    v.step(body, c, ground, DT);
    // A gear is recorded only when it differs from the last one, so the expected list also rules
    // out skipped gears and hunting back and forth. The leading 0 is the gear still in place after
    // the first step.
    if (gears.empty() || gears.back() != v.gear) gears.push_back(v.gear);
    if (i == 60 * 10) speed_at_10 = v.readout.speed;
    if (i == 60 * 35) speed_at_35 = v.readout.speed;
  }
  EXPECT_EQ(gears, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_GT(speed_at_10, 40.0f);
  // Near the top: fast, and barely gaining any more.
  EXPECT_GT(v.readout.speed, 60.0f);
  EXPECT_LT(v.readout.speed, 90.0f);
  // The two speeds are about five seconds apart, so the limit allows a mean gain of at most some
  // 0.4 m/s per second.
  EXPECT_LT(v.readout.speed - speed_at_35, 2.0f);
  EXPECT_LT(std::fabs(body.position.x), 0.01f);  // straight ahead
}

TEST(VehicleStep, BrakingFromTenMetresASecond) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body = rolling(v, 10.0f);
  const PlaneGround ground = PlaneGround::flat();
  DriveControls c;
  c.brake = 1.0f;
  v.step(body, c, ground, DT);
  // Full brakes on dry asphalt: about 1.7 g in the first step.
  EXPECT_NEAR(v.readout.felt_acceleration.x, -1.7f, 0.15f);
  // At about 1.7 g, 10 m/s is gone in roughly 0.6 s. The rest of these three seconds checks that
  // held brakes keep the truck still instead of pushing it backwards.
  for (int i = 0; i < 180; ++i) v.step(body, c, ground, DT);
  EXPECT_LT(std::fabs(v.readout.speed), 0.02f);
  for (const WheelState& w : v.wheels) EXPECT_LT(std::fabs(w.spin), 0.1f);
}

// What one braking run leaves behind, gathered over the whole run so that runs with and without
// anti-lock can be compared.
struct Stop {
  bool anti_lock_seen = false;
  float worst_slip_at_speed = 0.0f;  // most negative slip ratio while above 5 m/s
  float distance = 0.0f;
  float final_speed = 0.0f;
};

Stop brake_on_wet_asphalt(bool abs) {
  VehicleSpec s;
  s.abs = abs;
  Vehicle v(s, G);
  v.wetness = 1.0f;
  BodyState body = rolling(v, 25.0f);
  const PlaneGround ground = PlaneGround::flat();
  DriveControls c;
  c.brake = 1.0f;
  Stop out;
  for (int i = 0; i < 60 * 8; ++i) {
    v.step(body, c, ground, DT);
    // The readout describes only the latest step, so the flag is latched here; by the end of the
    // run the truck has stopped and the last readout would say nothing of the braking before.
    out.anti_lock_seen |= v.readout.anti_lock;
    // The last few metres per second are left out, since wheels come to rest there with or without
    // anti-lock.
    if (v.readout.speed > 5.0f) {
      for (const WheelState& w : v.wheels) out.worst_slip_at_speed = std::min(out.worst_slip_at_speed, w.slip_ratio);
    }
  }
  // The run starts at the origin and heads towards -z, so the negated z is the distance covered.
  out.distance = -body.position.z;
  out.final_speed = v.readout.speed;
  return out;
}

TEST(VehicleStep, AntiLockBrakesStopOnWetAsphaltWithoutLocking) {
  const Stop with = brake_on_wet_asphalt(true);
  const Stop without = brake_on_wet_asphalt(false);
  EXPECT_TRUE(with.anti_lock_seen);
  EXPECT_FALSE(without.anti_lock_seen);
  EXPECT_LT(std::fabs(with.final_speed), 0.05f);
  EXPECT_LT(std::fabs(without.final_speed), 0.05f);
  // A slip ratio of -1 is a wheel standing still while the truck slides on. Staying above -0.5
  // means no wheel came near locking, and falling below -0.9 means at least one did.
  EXPECT_GT(with.worst_slip_at_speed, -0.5f);
  EXPECT_LT(without.worst_slip_at_speed, -0.9f);  // locked wheels
  EXPECT_LT(with.distance, without.distance);
}

TEST(VehicleStep, HoldingTheBrakeAtRestSelectsReverse) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body;
  DriverState driver;
  const PlaneGround ground = PlaneGround::flat();
  DriveControls raw;
  raw.brake = 1.0f;
  // driver::step is an argument here, so it finishes before v.step starts to change the body. The
  // raw brake pedal first holds the truck, then, once reverse is selected, drives it backwards.
  for (int i = 0; i < 60 * 3; ++i) v.step(body, driver::step(driver, raw, v, body, G, DT), ground, DT);
  EXPECT_TRUE(driver.reverse_mode);
  EXPECT_EQ(v.gear, -1);
  // Speed is signed along the truck's forward axis, so going backwards reads negative.
  EXPECT_LT(v.readout.speed, -1.0f);
  // The throttle pedal now brakes, then drives forward again once stopped.
  raw = DriveControls{};
  // The brake is released by the reset above, but the DriverState is kept: the throttle is first
  // read in reverse mode, which is why eight seconds are given for stopping and pulling away
  // again.
  raw.throttle = 1.0f;
  for (int i = 0; i < 60 * 8; ++i) v.step(body, driver::step(driver, raw, v, body, G, DT), ground, DT);
  EXPECT_FALSE(driver.reverse_mode);
  EXPECT_GE(v.gear, 1);
  EXPECT_GT(v.readout.speed, 1.0f);
}

// A truck on a downhill slope of the given grade, rolling at 5 m/s in neutral in 4L.
float descend(bool descent_on, std::uint8_t mode, bool& flag_seen) {
  auto s = spec::parse(std::string("front driven=yes\ntransfer low=2.64\nassists descent=") +
                       (descent_on ? "yes" : "no"));
  EXPECT_TRUE(s);
  Vehicle v(*s, G);
  // Set by hand because the constructor starts this spec in 4H; the caller picks the range under
  // test.
  v.drive_mode = mode;
  const float grade = 0.3f;
  const PlaneGround ground = PlaneGround::ramp(-grade);
  BodyState body;
  // The body is pitched nose down by atan(0.3), about 16.7 degrees, to lie parallel to the ramp.
  // Its velocity is turned the same way, to about (0, -1.44, -4.79), so the truck neither digs in
  // nor lifts off at the start.
  body.rotation = glm::angleAxis(-std::atan(grade), glm::vec3(1.0f, 0.0f, 0.0f));
  body.linear_velocity = body.rotation * glm::vec3(0.0f, 0.0f, -5.0f);
  for (int i = 0; i < 4; ++i) v.wheels[i].spin = 5.0f / v.axle_of(i).radius;
  flag_seen = false;
  for (int i = 0; i < 60 * 10; ++i) {
    v.step(body, DriveControls{}, ground, DT);
    flag_seen |= v.readout.descent;
  }
  return v.readout.speed;
}

TEST(VehicleStep, HillDescentHoldsSpeedInLowRange) {
  bool flag = false;
  const float held = descend(true, Vehicle::MODE_4L, flag);
  EXPECT_TRUE(flag);
  EXPECT_GT(held, 1.7f);
  EXPECT_LT(held, 3.0f);
  const float free_off = descend(false, Vehicle::MODE_4L, flag);
  EXPECT_FALSE(flag);
  // Gravity pulls along this slope with about 2.8 m/s², so ten seconds of free rolling from 5 m/s
  // end far above 10, while a held descent stays near walking pace. descend clears the flag first,
  // so one variable serves all three runs.
  EXPECT_GT(free_off, 10.0f);
  const float free_high = descend(true, Vehicle::MODE_4H, flag);  // only in 4L
  EXPECT_FALSE(flag);
  EXPECT_GT(free_high, 10.0f);
}

// One gear request: the gear and signed speed at the start, the buttons pressed, and the gear
// expected after a single step.
struct GearCase {
  std::int32_t gear;
  float speed;
  bool up, down;
  std::int32_t expected;
};

class GearRequests : public ::testing::TestWithParam<GearCase> {};

TEST_P(GearRequests, HonouredOrRefused) {
  const GearCase& c = GetParam();
  Vehicle v(VehicleSpec{}, G);
  // Written straight into the vehicle, so no shift is under way and the request is judged on gear
  // and speed alone.
  v.gear = c.gear;
  BodyState body = rolling(v, c.speed);
  DriveControls controls;
  controls.shift_up = c.up;
  controls.shift_down = c.down;
  v.step(body, controls, PlaneGround::flat(), DT);
  // An accepted request changes the gear in the same step, even though the shift itself may still
  // be running; a refused one leaves the gear as it was.
  EXPECT_EQ(v.gear, c.expected);
  EXPECT_EQ(v.readout.gear, c.expected);
}

// Speeds sit on both sides of the 1.5 m/s limit: reverse is refused at 2.0 and accepted at 1.4. In
// third, a downshift is refused at 45 m/s and accepted at 20.
INSTANTIATE_TEST_SUITE_P(
    Table, GearRequests,
    ::testing::Values(GearCase{0, 0.0f, true, false, 1},     // pull away
                      GearCase{0, 0.0f, false, true, -1},    // reverse at rest
                      GearCase{0, 2.0f, false, true, 0},     // no reverse above 1.5 m/s
                      GearCase{0, 1.4f, false, true, -1},
                      GearCase{0, -2.0f, true, false, 0},    // no forward gear below -1.5 m/s
                      GearCase{1, -2.0f, true, false, 1},
                      GearCase{-1, -2.0f, true, false, 0},   // leaving reverse for neutral is allowed
                      GearCase{-1, 0.0f, false, true, -1},   // nothing below reverse
                      GearCase{6, 20.0f, true, false, 6},    // nothing above the top gear
                      GearCase{3, 45.0f, false, true, 3},    // the lower gear would over-rev
                      GearCase{3, 20.0f, false, true, 2},
                      GearCase{1, 30.0f, false, true, 0},    // neutral is always allowed
                      GearCase{2, 10.0f, true, true, 3}));   // up is looked at first

TEST(VehicleStep, NoRequestWhileAShiftIsUnderWay) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body;
  DriveControls c;
  c.shift_up = true;
  const PlaneGround ground = PlaneGround::flat();
  v.step(body, c, ground, DT);
  EXPECT_EQ(v.gear, 1);
  EXPECT_EQ(v.shift_state, Vehicle::SHIFT_UP);
  // The button is still held, so without the refusal this step would reach second gear.
  v.step(body, c, ground, DT);  // 0.06 s shift still running
  EXPECT_EQ(v.gear, 1);
  // Five steps in all make about 0.083 s, past the 0.06 s shift; after the first two only 0.033 s
  // had gone by.
  for (int i = 0; i < 3; ++i) v.step(body, DriveControls{}, ground, DT);
  EXPECT_EQ(v.shift_state, Vehicle::SHIFT_NONE);

  VehicleSpec instant;
  // With no shift time, the gear change and the return to SHIFT_NONE must both happen within one
  // step.
  instant.shift_time = 0.0f;
  Vehicle w(instant, G);
  BodyState b2;
  w.step(b2, c, ground, DT);
  EXPECT_EQ(w.gear, 1);
  EXPECT_EQ(w.shift_state, Vehicle::SHIFT_NONE);
}

TEST(VehicleStep, SteeringGeometry) {
  struct Case {
    float steer, ackermann;
  };
  for (const Case& c : {Case{0.0f, 1.0f}, Case{1.0f, 0.0f}, Case{1.0f, 0.6f}, Case{-0.5f, 1.0f}}) {
    VehicleSpec s;
    s.ackermann = c.ackermann;
    Vehicle v(s, G);
    BodyState body;
    DriveControls controls;
    controls.steer = c.steer;
    v.step(body, controls, PlaneGround::flat(), DT);
    // Steering acts within the first step, so the full angle can be compared at once.
    const float delta = c.steer * s.steering_lock;
    EXPECT_EQ(v.wheels[2].steer_angle, 0.0f);
    EXPECT_EQ(v.wheels[3].steer_angle, 0.0f);
    // With no steering or no Ackermann share, both front wheels take the same angle; otherwise the
    // two are split around it.
    if (c.steer == 0.0f || c.ackermann == 0.0f) {
      EXPECT_FLOAT_EQ(v.wheels[0].steer_angle, delta);
      EXPECT_FLOAT_EQ(v.wheels[1].steer_angle, delta);
    } else {
      // The inner wheel turns more than the outer one.
      const int inner = c.steer > 0.0f ? 1 : 0;
      // Steering right makes wheel 1, on the right, the inner one. The exclusive or with 1 swaps 0
      // and 1 to name the wheel across the axle.
      EXPECT_GT(std::fabs(v.wheels[inner].steer_angle), std::fabs(v.wheels[inner ^ 1].steer_angle));
      EXPECT_EQ(std::signbit(v.wheels[0].steer_angle), std::signbit(delta));
    }
  }
}

TEST(VehicleStep, SteeringRightTurnsRight) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body = rolling(v, 10.0f);
  DriveControls c;
  c.steer = 0.3f;
  for (int i = 0; i < 120; ++i) v.step(body, c, PlaneGround::flat(), DT);
  EXPECT_GT(body.position.x, 1.0f);
  EXPECT_LT(body.angular_velocity.y, 0.0f);  // yawing clockwise seen from above
  EXPECT_GT(v.readout.felt_acceleration.y, 0.1f);
}

TEST(VehicleStep, EveryStepIsTenSubstepsOfFourRays) {
  for (float dt : {1.0f / 60.0f, 0.1f, 0.001f}) {
    Vehicle v(VehicleSpec{}, G);
    BodyState body;
    const PlaneGround ground = PlaneGround::flat();
    v.step(body, DriveControls{}, ground, dt);
    // The number of substeps is fixed and only their length follows dt: a 0.1 s step is cut into
    // ten of 0.01 s. Each substep casts one ray per wheel, so the count is 40 for any dt tried
    // here.
    EXPECT_EQ(ground.casts, 40) << dt;
  }
}

TEST(VehicleStep, InTheAirBrakedWheelsStopWithoutTurningBack) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body = rolling(v, 20.0f);
  body.linear_velocity = glm::vec3(0.0f);  // wheels spinning, the truck dropped from still
  DriveControls c;
  c.brake = 1.0f;
  const NoGround ground;
  std::array<float, 4> previous;
  for (int i = 0; i < 4; ++i) previous[i] = v.wheels[i].spin;
  for (int step = 0; step < 60; ++step) {
    v.step(body, c, ground, DT);
    for (int i = 0; i < 4; ++i) {
      const WheelState& w = v.wheels[i];
      EXPECT_FALSE(w.contact);
      EXPECT_EQ(w.load, 0.0f);
      EXPECT_EQ(w.longitudinal_force, 0.0f);
      // With nothing to hold them up, the wheels hang at full droop, and the value is exact
      // because it is set rather than sprung towards.
      EXPECT_EQ(w.compression, -v.axle_of(i).travel_down);
      EXPECT_GE(w.spin, 0.0f);
      // The most spin the brake can take away in one step: torque times time over inertia. The
      // factor below leaves room for rounding only. Together with the check that spin stays at or
      // above 0, it shows that the brake stops a wheel but never turns it backwards.
      const float most = v.axle_of(i).brake * DT / v.axle_of(i).inertia;
      EXPECT_LE(previous[i] - w.spin, most * 1.001f);
      previous[i] = w.spin;
    }
  }
  for (const WheelState& w : v.wheels) EXPECT_LT(w.spin, 0.01f);
  // Falling freely: the chassis feels almost nothing but its drag.
  EXPECT_NEAR(v.readout.felt_acceleration.z, 0.0f, 0.01f);
  // Sixty steps make one second of free fall from rest, so the speed is G times 1 s, give or take
  // a little drag.
  EXPECT_NEAR(body.linear_velocity.y, -G * 1.0f, 0.05f);
}

TEST(VehicleStep, SteepOrBrokenGroundIsNoContact) {
  struct Case {
    glm::vec3 normal;
    bool contact;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The normals' y parts are about 0.279 and 0.305, so the steepness limit lies between them. A
  // normal containing NaN must count as no contact even with a y part of 1, or the NaN would
  // spread through the forces into the body.
  for (const Case& c : {Case{glm::normalize(glm::vec3(1.0f, 0.29f, 0.0f)), false},
                        Case{glm::normalize(glm::vec3(1.0f, 0.32f, 0.0f)), true},
                        Case{{0.0f, 1.0f, 0.0f}, true},
                        Case{{nan, 1.0f, 0.0f}, false}}) {
    Vehicle v(VehicleSpec{}, G);
    BodyState body;
    // Every ray finds ground at the wheel's rest height, with the given normal.
    const GroundQueryFn exact([&](glm::vec3 origin, glm::vec3, float) -> std::optional<GroundHit> {
      return GroundHit{origin.y, c.normal, GroundSurface::asphalt};
    });
    // A hundredth of a normal step keeps the body almost where it began, so the result depends on
    // the normal and not on motion.
    v.step(body, DriveControls{}, exact, DT / 100.0f);
    for (const WheelState& w : v.wheels) EXPECT_EQ(w.contact, c.contact) << c.normal.x << " " << c.normal.y;
  }
}

TEST(VehicleStep, LoadsClampAtNineStaticLoadsAndNeverPull) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body;
  // Ground 0.3 m above the wheels' rest: far past the bump stops.
  const PlaneGround high = PlaneGround::flat(GroundSurface::asphalt, 0.3f);
  v.step(body, DriveControls{}, high, DT);
  for (int i = 0; i < 4; ++i) {
    const float s = i < 2 ? v.static_load_front : v.static_load_rear;
    // Compared exactly because the load is clamped to this value; for a front wheel that is about
    // 9 * 3189 = 28701 N.
    EXPECT_EQ(v.wheels[i].load, 9.0f * s) << i;
    // Only the load is limited. The stored compression may pass travel_up, and wheel_pose does its
    // own limiting when it places the wheel.
    EXPECT_GT(v.wheels[i].compression, v.axle_of(i).travel_up);
  }
  // Thrown up and away, the wheels leave the ground; loads never go below 0.
  for (int i = 0; i < 60; ++i) {
    v.step(body, DriveControls{}, high, DT);
    for (const WheelState& w : v.wheels) EXPECT_GE(w.load, 0.0f);
  }
}

TEST(VehicleStep, DrivingUpAStepCompressesTheFrontFirst) {
  Vehicle v(VehicleSpec{}, G);
  BodyState body = rolling(v, 4.0f);
  const PlaneGround ground = PlaneGround::step_up(-3.0f, 0.05f);
  float front_most = 0.0f;
  float rear_at_front_peak = 0.0f;
  for (int i = 0; i < 90; ++i) {
    v.step(body, DriveControls{}, ground, DT);
    // Wheels 0 and 2 belong to different axles. Keeping the rear value from the moment of the
    // front's peak shows that the rear had not yet met the step, which a separate rear maximum
    // could not.
    if (v.wheels[0].compression > front_most) {
      front_most = v.wheels[0].compression;
      rear_at_front_peak = v.wheels[2].compression;
    }
    for (int w = 0; w < 4; ++w) {
      const float s = w < 2 ? v.static_load_front : v.static_load_rear;
      EXPECT_LE(v.wheels[w].load, 9.0f * s);
    }
  }
  EXPECT_GT(front_most, 0.03f);
  EXPECT_LT(rear_at_front_peak, 0.02f);
  // The rear axle sits at the body's z plus rear.at, so this says that it has passed the edge at z
  // = -3.
  EXPECT_LT(body.position.z, -3.0f - v.spec.rear.at);  // the whole truck went up
  EXPECT_NEAR(body.position.y, 0.05f, 0.02f);
}

// Hash of the state: the body and every wheel's and the engine's numbers, bit for bit.
std::uint64_t hash_state(const Vehicle& v, const BodyState& b) {
  std::uint64_t h = 1469598103934665603ull;
  // Each byte is mixed in by exclusive or and then multiplied, so both values and their order
  // count. The 64-bit unsigned product wraps round by definition. Working on bytes separates even
  // 0.0 from -0.0, which == would treat as equal.
  auto mix = [&](const void* p, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  // Floats go in one at a time, not as whole structs, since padding bytes between members may
  // differ between equal states. A field left out of the lists below is not covered by the
  // comparison.
  auto mix_float = [&](float f) { mix(&f, sizeof f); };
  for (int i = 0; i < 4; ++i) mix_float(b.rotation[i]);
  for (int i = 0; i < 3; ++i) {
    mix_float(b.position[i]);
    mix_float(b.linear_velocity[i]);
    mix_float(b.angular_velocity[i]);
  }
  for (const WheelState& w : v.wheels) {
    for (float f : {w.spin, w.spin_angle, w.compression, w.sink, w.load, w.slip_ratio, w.relaxed_slip,
                    w.longitudinal_force, w.lateral_force, w.brake_scale}) {
      mix_float(f);
    }
  }
  mix_float(v.engine_speed);
  mix_float(v.clutch_torque);
  mix_float(v.traction_factor);
  mix(&v.gear, sizeof v.gear);
  return h;
}

// One fixed twelve-second drive on damp gravel: full throttle for 6 s, coasting until 8 s, then
// braking, with a swerve between 3 and 7 s. Everything it uses is local, so a second call starts
// from the same state.
std::vector<std::uint64_t> scripted_drive() {
  auto s = spec::parse("front driven=yes\ntransfer low=2.5");
  Vehicle v(*s, G);
  v.wetness = 0.4f;
  BodyState body;
  DriverState driver;
  const PlaneGround ground = PlaneGround::flat(GroundSurface::gravel);
  std::vector<std::uint64_t> hashes;
  for (int i = 0; i < 60 * 12; ++i) {
    // Time is worked out from the step number, not added up, so the switching points do not drift.
    const float t = i * DT;
    DriveControls raw;
    raw.throttle = t < 6.0f ? 1.0f : 0.0f;
    raw.brake = t > 8.0f ? 0.7f : 0.0f;
    raw.steer = t > 3.0f && t < 7.0f ? 0.6f : -0.2f;
    v.step(body, driver::step(driver, raw, v, body, G, DT), ground, DT);
    // Taken at the end of each second, at i = 59, 119 and so on to 719, which gives twelve hashes.
    if (i % 60 == 59) hashes.push_back(hash_state(v, body));
  }
  return hashes;
}

TEST(VehicleStep, TheSameDriveTwiceIsBitIdentical) {
  const auto first = scripted_drive();
  const auto second = scripted_drive();
  ASSERT_EQ(first.size(), 12u);
  // Both runs come from the same program and no hash is stored, so a deliberate change to the
  // model does not call for new numbers here.
  EXPECT_EQ(first, second);
  // The drive goes somewhere: the state changes from second to second.
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_NE(first[i], first[i - 1]);
}

}  // namespace
}  // namespace tarnwick::vehicle
