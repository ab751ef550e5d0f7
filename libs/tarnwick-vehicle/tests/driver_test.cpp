#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "stepping.h"
#include "tarnwick/vehicle/driver.h"

namespace tarnwick::vehicle {
namespace {

using testing::DT;
using testing::G;

TEST(Driver, SteeringRates) {
  // Keyboard: builds at 3 K/s and returns at 5 K/s; a gamepad's partial input
  // is followed at 9 K/s both ways. K is the steering's quickness.
  struct Case {
    float quick, input, build_rate, return_rate;
  };
  for (const Case& c : {Case{1.0f, 1.0f, 3.0f, 5.0f}, Case{2.0f, -1.0f, 6.0f, 10.0f}, Case{1.0f, 0.5f, 9.0f, 9.0f}}) {
    VehicleSpec s;
    s.steering_quickness = c.quick;
    const Vehicle v(s, G);
    const BodyState still;
    DriverState st;
    DriveControls raw;
    raw.steer = c.input;
    driver::step(st, raw, v, still, G, DT);
    EXPECT_NEAR(std::fabs(st.steer), c.build_rate * DT, 1e-6f) << c.input;
    for (int i = 0; i < 120; ++i) driver::step(st, raw, v, still, G, DT);
    EXPECT_NEAR(st.steer, c.input, 1e-6f);
    raw.steer = 0.0f;
    driver::step(st, raw, v, still, G, DT);
    EXPECT_NEAR(std::fabs(c.input) - std::fabs(st.steer), c.return_rate * DT, 1e-6f) << c.input;
  }
}

TEST(Driver, SteeringIsLimitedAtSpeed) {
  const Vehicle v(VehicleSpec{}, G);
  const VehicleSpec& s = v.spec;
  DriveControls raw;
  raw.steer = 1.0f;
  for (float speed : {0.0f, 30.0f}) {
    DriverState st;
    BodyState body;
    body.linear_velocity = glm::vec3(0.0f, 0.0f, -speed);
    DriveControls out;
    for (int i = 0; i < 60; ++i) out = driver::step(st, raw, v, body, G, DT);
    if (speed == 0.0f) {
      EXPECT_EQ(out.steer, 1.0f);
    } else {
      // The front may turn to 1.25 times its peak slip angle plus the angle
      // at which it would use all its lateral grip.
      const float wheelbase = s.front.at + s.rear.at;
      const float grip_angle = std::atan(
          wheelbase * (s.downforce * 0.6125f * speed * speed / s.mass + G) * s.tyre.grip_across / (speed * speed));
      EXPECT_NEAR(out.steer * s.steering_lock, 1.25f * s.tyre.peak_angle + grip_angle, 1e-4f);
      EXPECT_LT(out.steer, 0.5f);
    }
  }
}

TEST(Driver, CounterSteersASlide) {
  const Vehicle v(VehicleSpec{}, G);
  DriverState st;
  BodyState body;
  // Moving forward and sliding to the right: steer right, into the slide.
  body.linear_velocity = glm::vec3(3.0f, 0.0f, -15.0f);
  const DriveControls out = driver::step(st, DriveControls{}, v, body, G, DT);
  const float beta = std::atan2(3.0f, 15.0f);
  EXPECT_NEAR(out.steer, (beta - 0.06f) * 1.3f / v.spec.steering_lock, 1e-5f);
  // Below 6 m/s there is no counter-steer.
  body.linear_velocity = glm::vec3(1.0f, 0.0f, -5.0f);
  EXPECT_EQ(driver::step(st, DriveControls{}, v, body, G, DT).steer, 0.0f);
}

TEST(Driver, PedalsAreSmoothed) {
  const Vehicle v(VehicleSpec{}, G);
  Vehicle in_gear(VehicleSpec{}, G);
  in_gear.gear = 1;
  DriverState st;
  st.since_shift = -100.0f;  // no gear requests in this test
  DriveControls raw;
  raw.throttle = 1.0f;
  raw.brake = 1.0f;
  const BodyState moving{glm::quat(1, 0, 0, 0), glm::vec3(0), glm::vec3(0, 0, -5), glm::vec3(0)};
  DriveControls out = driver::step(st, raw, in_gear, moving, G, DT);
  EXPECT_NEAR(out.throttle, 5.5f * DT, 1e-6f);
  EXPECT_NEAR(out.brake, 8.8f * DT, 1e-6f);
  for (int i = 0; i < 60; ++i) out = driver::step(st, raw, in_gear, moving, G, DT);
  EXPECT_EQ(out.throttle, 1.0f);
  raw.throttle = raw.brake = 0.0f;
  out = driver::step(st, raw, in_gear, moving, G, DT);
  EXPECT_NEAR(out.throttle, 1.0f - 11.0f * DT, 1e-6f);
  EXPECT_NEAR(out.brake, 1.0f - 11.0f * DT, 1e-6f);
  // In neutral the automatic gives no throttle.
  DriverState idle;
  idle.since_shift = -100.0f;
  raw.throttle = 1.0f;
  EXPECT_EQ(driver::step(idle, raw, v, moving, G, DT).throttle, 0.0f);
}

TEST(Driver, ManualGearboxPassesShiftsThrough) {
  const Vehicle v(VehicleSpec{}, G);
  DriverState st;
  st.automatic = false;
  DriveControls raw;
  raw.shift_down = true;
  raw.handbrake = 2.0f;
  const DriveControls out = driver::step(st, raw, v, BodyState{}, G, DT);
  EXPECT_TRUE(out.shift_down);
  EXPECT_FALSE(out.shift_up);
  EXPECT_EQ(out.handbrake, 1.0f);
  raw = DriveControls{};
  raw.brake = 1.0f;
  for (int i = 0; i < 60; ++i) driver::step(st, raw, v, BodyState{}, G, DT);
  EXPECT_FALSE(st.reverse_mode);  // a manual never selects reverse by itself
}

// An automatic in second gear at full throttle, its engine near the top.
struct UpShift {
  Vehicle v{VehicleSpec{}, G};
  DriverState st;
  DriveControls raw;
  BodyState body;
  UpShift() {
    v.gear = 2;
    v.engine_speed = 8300.0f * RPM_TO_RAD;
    st.since_shift = 1.0f;
    raw.throttle = 1.0f;
    body.linear_velocity = glm::vec3(0.0f, 0.0f, -30.0f);
    for (auto& w : v.wheels) w.surface = GroundSurface::asphalt;
  }
};

TEST(Driver, NoUpShiftWhileADrivenWheelSpins) {
  {
    UpShift u;
    EXPECT_TRUE(driver::step(u.st, u.raw, u.v, u.body, G, DT).shift_up);
    EXPECT_EQ(u.st.since_shift, 0.0f);
  }
  {
    UpShift u;
    u.v.wheels[3].slip_ratio = 0.25f;  // beyond asphalt's 0.2
    EXPECT_FALSE(driver::step(u.st, u.raw, u.v, u.body, G, DT).shift_up);
  }
  {
    UpShift u;
    u.v.wheels[3].slip_ratio = 0.25f;  // within mud's 0.52
    u.v.wheels[3].surface = GroundSurface::mud;
    EXPECT_TRUE(driver::step(u.st, u.raw, u.v, u.body, G, DT).shift_up);
  }
  {
    UpShift u;
    u.v.wheels[0].slip_ratio = 0.9f;  // an undriven wheel does not count
    EXPECT_TRUE(driver::step(u.st, u.raw, u.v, u.body, G, DT).shift_up);
  }
  {
    UpShift u;
    u.st.since_shift = 0.2f;  // too soon after the last request
    EXPECT_FALSE(driver::step(u.st, u.raw, u.v, u.body, G, DT).shift_up);
  }
}

TEST(Driver, ChangesDownWhenTheEngineFallsLow) {
  Vehicle v(VehicleSpec{}, G);
  v.gear = 4;
  v.engine_speed = 3000.0f * RPM_TO_RAD;
  DriverState st;
  st.since_shift = 1.0f;
  DriveControls raw;
  raw.brake = 0.5f;
  BodyState body;
  body.linear_velocity = glm::vec3(0.0f, 0.0f, -20.0f);
  const DriveControls out = driver::step(st, raw, v, body, G, DT);
  EXPECT_TRUE(out.shift_down);
  EXPECT_FALSE(out.shift_up);
  // High in the rev range it holds the gear.
  v.engine_speed = 7000.0f * RPM_TO_RAD;
  st.since_shift = 1.0f;
  EXPECT_FALSE(driver::step(st, raw, v, body, G, DT).shift_down);
}

TEST(Driver, BrakeHeldAtRestSwitchesToReverseMode) {
  Vehicle v(VehicleSpec{}, G);
  DriverState st;
  DriveControls raw;
  raw.brake = 1.0f;
  const BodyState still;
  int steps_to_reverse = 0;
  while (!st.reverse_mode && steps_to_reverse < 100) {
    driver::step(st, raw, v, still, G, DT);
    ++steps_to_reverse;
  }
  EXPECT_NEAR(steps_to_reverse * DT, 0.35f, 2.0f * DT);
  // Now the brake pedal drives and the gearbox asks for reverse.
  st.since_shift = 1.0f;
  const DriveControls out = driver::step(st, raw, v, still, G, DT);
  EXPECT_TRUE(out.shift_down);
  v.gear = -1;
  st.since_shift = -100.0f;
  const DriveControls backing = driver::step(st, raw, v, still, G, DT);
  EXPECT_GT(backing.throttle, out.throttle);
  EXPECT_LT(backing.brake, out.brake);  // the brake pedal no longer brakes
  // Pressing the throttle while not rolling backward returns to forward mode.
  raw = DriveControls{};
  raw.throttle = 1.0f;
  driver::step(st, raw, v, still, G, DT);
  EXPECT_FALSE(st.reverse_mode);
  // Rolling backward fast, the throttle pedal still brakes.
  DriverState rolling_back;
  rolling_back.reverse_mode = true;
  rolling_back.since_shift = -100.0f;
  BodyState back;
  back.linear_velocity = glm::vec3(0.0f, 0.0f, 3.0f);
  const DriveControls braking = driver::step(rolling_back, raw, v, back, G, DT);
  EXPECT_TRUE(rolling_back.reverse_mode);
  EXPECT_GT(braking.brake, 0.0f);
  EXPECT_EQ(braking.throttle, 0.0f);
}

}  // namespace
}  // namespace tarnwick::vehicle
