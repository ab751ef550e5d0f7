#include <gtest/gtest.h>

#include <cmath>

#include "ground.h"
#include "stepping.h"
#include "tarnwick/vehicle/drivetrain.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle {
namespace {

using testing::DT;
using testing::PlaneGround;
constexpr float H = DT / 10.0f;

drivetrain::WheelInput wheel(float spin, float force = 0.0f, float brake = 0.0f) {
  return drivetrain::WheelInput{spin, 1.9f, 0.345f, force, 0.0f, brake};
}

TEST(Drivetrain, NeutralIdleSettlesJustBelowTheGovernor) {
  Vehicle v(VehicleSpec{}, 9.81f);
  v.engine_speed = 3000.0f * RPM_TO_RAD;  // start well off idle
  BodyState body;
  const PlaneGround ground = PlaneGround::flat();
  for (int i = 0; i < 180; ++i) v.step(body, DriveControls{}, ground, DT);
  EXPECT_EQ(v.readout.gear, 0);
  EXPECT_NEAR(v.readout.rpm, 997.0f, 3.0f);
  EXPECT_LT(v.readout.rpm, 1030.0f);
  EXPECT_GT(v.readout.throttle, 0.0f);  // the governor holds it there
  for (const WheelState& w : v.wheels) EXPECT_EQ(w.spin, 0.0f);
}

TEST(Drivetrain, PullAwayInFirstSlipsTheClutchThenLocksUp) {
  Vehicle v(VehicleSpec{}, 9.81f);
  BodyState body;
  const PlaneGround ground = PlaneGround::flat();
  DriveControls c;
  c.throttle = 1.0f;
  c.shift_up = true;
  v.step(body, c, ground, DT);
  ASSERT_EQ(v.gear, 1);
  c.shift_up = false;
  for (int i = 0; i < 40; ++i) v.step(body, c, ground, DT);
  // Slipping: the engine sits where the clutch's engagement carries its torque.
  EXPECT_NEAR(v.readout.rpm, 4480.0f, 100.0f);
  EXPECT_GT(v.clutch_torque, 440.0f);
  EXPECT_LT(v.clutch_torque, 520.0f);
  const float ratio = v.spec.gears[0] * v.spec.final_drive;
  EXPECT_GT(v.readout.rpm - ratio * v.driveshaft_speed() / RPM_TO_RAD, 150.0f);
  EXPECT_GT(v.readout.speed, 0.5f);
  // Once the driveline comes up to the engine the clutch locks up.
  for (int i = 0; i < 60; ++i) v.step(body, c, ground, DT);
  EXPECT_EQ(v.gear, 1);
  EXPECT_LT(std::fabs(v.readout.rpm - ratio * v.driveshaft_speed() / RPM_TO_RAD), 150.0f);
  EXPECT_GT(v.readout.rpm, 5000.0f);
}

TEST(Drivetrain, LockedDiffHoldsAndOpenDiffLetsGo) {
  // One wheel on ice (no force), the other held back by its tyre.
  drivetrain::TwoWheelInputs in;
  in.engine = {3000.0f * RPM_TO_RAD, 0.13f, 400.0f};
  in.ratio = 11.0f;
  in.efficiency = 0.93f;
  in.clutch_capacity = 900.0f;
  for (float diff : {0.0f, 30000.0f}) {
    in.diff_capacity = diff;
    in.wheels = {wheel(20.0f, 0.0f), wheel(20.0f, 3000.0f)};
    for (int i = 0; i < 60; ++i) {
      const auto r = drivetrain::solve_two_wheel(in, H);
      in.engine.spin = r.engine_spin;
      in.wheels[0].spin = r.wheel_spin[0];
      in.wheels[1].spin = r.wheel_spin[1];
    }
    const float gap = std::fabs(in.wheels[0].spin - in.wheels[1].spin);
    if (diff == 0.0f) {
      EXPECT_GT(gap, 5.0f);
    } else {
      // Held, up to the coupling's elastic give: the torque across it over its stiffness.
      EXPECT_LT(gap, 3000.0f * 0.345f / drivetrain::DIFF_STIFFNESS * 1.2f);
    }
  }
}

TEST(Drivetrain, LockerAndCentreHoldFourWheels) {
  drivetrain::FourWheelInputs in;
  in.engine = {3000.0f * RPM_TO_RAD, 0.13f, 400.0f};
  in.ratio = 11.0f;
  in.efficiency = 0.93f;
  in.front_share = 0.5f;
  in.clutch_capacity = 900.0f;
  in.centre_capacity = 30000.0f;
  in.front_diff_capacity = 30000.0f;
  in.rear_diff_capacity = 30000.0f;
  // Only wheel 3 has grip.
  in.wheels = {wheel(20.0f), wheel(20.0f), wheel(20.0f), wheel(20.0f, 3000.0f)};
  for (int i = 0; i < 60; ++i) {
    const auto r = drivetrain::solve_four_wheel(in, H);
    in.engine.spin = r.engine_spin;
    for (int k = 0; k < 4; ++k) in.wheels[k].spin = r.wheel_spin[k];
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(in.wheels[k].spin, in.wheels[3].spin, 0.25f) << k;
  EXPECT_GT(in.wheels[3].spin, 20.0f);  // driven on by the engine
}

TEST(Drivetrain, TwoHighDrivesOnlyTheRear) {
  drivetrain::FourWheelInputs in;
  in.engine = {4000.0f * RPM_TO_RAD, 0.13f, 400.0f};
  in.ratio = 11.0f;
  in.front_share = 0.0f;
  in.clutch_capacity = 900.0f;
  in.centre_capacity = 0.0f;
  in.wheels = {wheel(5.0f), wheel(5.0f), wheel(5.0f), wheel(5.0f)};
  const auto r = drivetrain::solve_four_wheel(in, H);
  EXPECT_EQ(r.wheel_spin[0], 5.0f);
  EXPECT_EQ(r.wheel_spin[1], 5.0f);
  EXPECT_GT(r.wheel_spin[2], 5.0f);
  EXPECT_GT(r.clutch_torque, 0.0f);
  EXPECT_LE(r.clutch_torque, 900.0f + 1e-3f);
}

TEST(Drivetrain, BrakesNeverReverseAWheel) {
  struct Case {
    float spin, brake, force;
  };
  for (const Case& k : {Case{30.0f, 3000.0f, 0.0f}, Case{-30.0f, 3000.0f, 0.0f}, Case{0.5f, 100000.0f, 0.0f},
                        Case{10.0f, 50.0f, 0.0f}}) {
    drivetrain::WheelInput w = wheel(k.spin, k.force, k.brake);
    float least = std::fabs(k.spin);
    for (int i = 0; i < 600; ++i) {
      const float before = w.spin;
      w.spin = drivetrain::solve_single_wheel(w, H);
      ASSERT_GE(w.spin * std::copysign(1.0f, k.spin), 0.0f) << k.spin << " " << k.brake << " step " << i;
      // No brake slows a wheel by more than its capacity allows.
      const float most = (k.brake + std::fabs(k.force) * w.radius) * H / w.inertia;
      EXPECT_LE(std::fabs(before) - std::fabs(w.spin), most * 1.0001f + 1e-6f);
      least = std::min(least, std::fabs(w.spin));
    }
    EXPECT_LT(least, 0.01f) << k.spin << " " << k.brake;
  }
  // Against a tyre force the brake can hold, the wheel stops and at most
  // creeps by the brake's elastic give.
  drivetrain::WheelInput held = wheel(10.0f, 2000.0f, 1500.0f);
  for (int i = 0; i < 600; ++i) held.spin = drivetrain::solve_single_wheel(held, H);
  EXPECT_LE(std::fabs(held.spin), 2000.0f * 0.345f / drivetrain::BRAKE_STIFFNESS * 1.001f);
  // The same inside the driven axle's solve, with the clutch open.
  drivetrain::TwoWheelInputs in;
  in.engine = {1000.0f * RPM_TO_RAD, 0.13f, 0.0f};
  in.wheels = {wheel(25.0f, 0.0f, 2300.0f), wheel(-25.0f, 0.0f, 2300.0f)};
  for (int i = 0; i < 600; ++i) {
    const auto r = drivetrain::solve_two_wheel(in, H);
    ASSERT_GE(r.wheel_spin[0], 0.0f);
    ASSERT_LE(r.wheel_spin[1], 0.0f);
    in.wheels[0].spin = r.wheel_spin[0];
    in.wheels[1].spin = r.wheel_spin[1];
  }
  EXPECT_LT(std::fabs(in.wheels[0].spin), 0.01f);
}

TEST(Drivetrain, ZeroBrakeCapacityNeverBrakes) {
  const drivetrain::WheelInput w = wheel(12.0f, 0.0f, 0.0f);
  EXPECT_EQ(drivetrain::solve_single_wheel(w, H), 12.0f);
}

TEST(Drivetrain, LimiterCutsAndReturnsBelowItsHysteresis) {
  Vehicle v(VehicleSpec{}, 9.81f);
  BodyState body;
  const PlaneGround ground = PlaneGround::flat();
  DriveControls c;
  c.throttle = 1.0f;  // in neutral: the engine alone
  float highest = 0.0f, lowest_after_cut = 1e9f;
  bool cut = false;
  for (int i = 0; i < 240; ++i) {
    v.step(body, c, ground, DT);
    highest = std::max(highest, v.readout.rpm);
    if (v.readout.limiter) cut = true;
    if (cut) lowest_after_cut = std::min(lowest_after_cut, v.readout.rpm);
    if (v.readout.limiter) {
      EXPECT_EQ(v.readout.throttle, 0.0f);
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(highest, 8500.0f + 200.0f);
  EXPECT_GT(lowest_after_cut, 8500.0f - 150.0f - 200.0f);
  EXPECT_LT(lowest_after_cut, 8500.0f);
}

}  // namespace
}  // namespace tarnwick::vehicle
