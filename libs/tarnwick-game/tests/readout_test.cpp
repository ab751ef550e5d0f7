// The car readout: its refresh from a car and its one-line text.

#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "driving_fixtures.h"
#include "tarnwick/game/drive.h"

namespace tarnwick::game::drive {
namespace {

// Checks the car readout from both ends: the line of text made from its fields, and the fields
// filled in from a car. The text tests start from a fresh readout with speed, gear and rpm set,
// change a few fields by hand and compare the whole line, so spacing counts too. The refresh test
// builds a car with known values, a tilted and scaled world matrix and a lap, then works out
// separately what the readout should hold. The last test joins the two ends for a level car.
CarReadout two_wheel(float speed, std::int32_t gear, float rpm) {
  CarReadout r = new_readout("", 0);
  r.speed = speed;
  r.gear = gear;
  r.rpm = rpm;
  return r;
}

// Speed is shown without its sign in km/h: -2.5 m/s gives 9, and 27.78 * 3.6 = 100.008 gives 100.
// Gear -1 is R and 0 is N, while other numbers, even -2, print as they are. Speed is padded to
// three places and rpm to four, and a longer number such as 12345 widens the line instead of being
// cut.
TEST(CarHud, SpeedGearAndRpm) {
  struct Case {
    float speed;
    std::int32_t gear;
    float rpm;
    const char* text;
  };
  const Case cases[] = {
      {-2.5f, -1, 900.0f, "  9 km/h   R    900 rpm"},
      {27.78f, 3, 3456.4f, "100 km/h   3   3456 rpm"},
      {0.0f, 0, 1000.0f, "  0 km/h   N   1000 rpm"},
      {80.0f, 6, 12345.0f, "288 km/h   6   12345 rpm"},
      {0.0f, -2, 0.0f, "  0 km/h   -2      0 rpm"},
      // Halves go to the even neighbour.
      {0.0f, 1, 2.5f, "  0 km/h   1      2 rpm"},
      {0.0f, 1, 3.5f, "  0 km/h   1      4 rpm"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_car_hud(two_wheel(c.speed, c.gear, c.rpm)), c.text);
}

TEST(CarHud, AssistsThenTheFourWheelDrivePiece) {
  const std::string head = "100 km/h   3   3456 rpm";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one changes a
    // fresh readout, so no case sees the fields of another.
    void (*set)(CarReadout&);
    const char* tail;
  };
  const Case cases[] = {
      {"ABS", [](CarReadout& r) { r.abs = true; }, "   ABS"},
      {"all assists", [](CarReadout& r) { r.abs = r.traction = r.stability = true; }, "   ABS   TC   ESC"},
      {"traction alone", [](CarReadout& r) { r.traction = true; }, "   TC"},
      {"4L, both locks, tyres down",
       [](CarReadout& r) {
         // Without this flag the whole piece is left out, as the last case shows. Drive 2 reads as
         // 4L, both locks merge into one phrase, and the angles round to whole degrees with a
         // sign: 5.4 to +5 and -12.6 to -13.
         r.four_wheel_drive = true;
         r.drive = 2;
         r.front_locked = r.rear_locked = r.aired_down = true;
         r.pitch = 5.4f;
         r.roll = -12.6f;
       },
       "   4L  diffs locked  tyres down   pitch  +5°  roll -13°"},
      {"4H, front lock, hill descent",
       [](CarReadout& r) {
         r.four_wheel_drive = true;
         r.drive = 1;
         r.front_locked = r.descent = true;
         r.pitch = -30.0f;
         r.roll = 100.0f;
       },
       "   4H  front diff locked  HDC   pitch -30°  roll +100°"},
      {"2H, rear lock",
       [](CarReadout& r) {
         // The drive isn't set here, so the 2H in the text comes from the value a new readout
         // starts with.
         r.four_wheel_drive = true;
         r.rear_locked = true;
       },
       "   2H  rear diff locked   pitch  +0°  roll  +0°"},
      {"4WD with nothing locked", [](CarReadout& r) { r.four_wheel_drive = true; }, "   2H   pitch  +0°  roll  +0°"},
      {"2WD with lock and tyre fields set",
       [](CarReadout& r) {
         // The four-wheel drive flag stays off, so the drive, locks, tyres, hill descent and pitch
         // must all leave no trace in the text.
         r.drive = 2;
         r.front_locked = r.rear_locked = r.aired_down = r.descent = true;
         r.pitch = 10.0f;
       },
       ""},
  };
  for (const Case& c : cases) {
    CarReadout r = two_wheel(27.78f, 3, 3456.4f);
    c.set(r);
    EXPECT_EQ(format_car_hud(r), head + c.tail) << c.what;
  }
}

// The lap shown is the one being driven, one more than the laps completed: laps = 1 reads as lap 2
// and laps = 4 as lap 5. A time not yet known shows dashes, and the off-track note follows the
// running time of an invalid lap.
TEST(CarHud, TheLapPiece) {
  const std::string head = "  0 km/h   N      0 rpm";
  struct Case {
    const char* what;
    race::Lap lap;
    const char* tail;
  };
  race::Lap waiting;
  race::Lap running;
  running.running = true;
  running.time = 65.25;
  running.last = 70.0;
  running.laps = 1;
  running.valid = false;
  race::Lap best = running;
  best.valid = true;
  best.best = 68.5;
  best.laps = 4;
  const Case cases[] = {
      {"not yet running", waiting, "   |   lap 1  -:--.---   last -:--.---   best -:--.---"},
      {"off track", running, "   |   lap 2  1:05.250 (off track)   last 1:10.000   best -:--.---"},
      {"with a best", best, "   |   lap 5  1:05.250   last 1:10.000   best 1:08.500"},
  };
  for (const Case& c : cases) {
    CarReadout r = two_wheel(0.0f, 0, 0.0f);
    r.lap = c.lap;
    EXPECT_EQ(format_car_hud(r), head + c.tail) << c.what;
  }
}

TEST(CarReadout, RefreshedFromTheCarItsPoseWheelsAndLap) {
  vehicle::VehicleSpec spec = testing::truck_spec(true);
  spec.tray = vehicle::TraySpec{1.6f, 0.5f, 2.0f, {0.0f, 1.0f, 1.2f}};
  physics::car::Car car(vehicle::Vehicle(spec, physics::GRAVITY));
  vehicle::Vehicle& v = car.vehicle;
  // Filled by position, so the values must keep the order of the fields in VehicleReadout. Most
  // neighbouring flags differ, which makes a mix-up between them show in the checks below.
  v.readout = vehicle::VehicleReadout{12.0f, 3100.0f, 2, 0.8f, {0.1f, 0.2f, 0.9f}, 1, true, false, true, false,
                                      true, true, false, true};
  car.driver.steer = 0.25f;
  car.driver.throttle = 0.75f;
  car.driver.brake = 0.125f;
  // The share of the weight on the front axle at rest, by the lever rule: the distance from the
  // centre of mass to the rear axle over the wheelbase. With axles 1.5 m either way and the centre
  // 0.3 m back, it is 1.2 / 3 = 0.4.
  const float front_share = (spec.rear.at - spec.centre.z) / (spec.rear.at + spec.front.at);
  for (std::size_t i = 0; i < 4; ++i) {
    vehicle::WheelState& w = v.wheels[i];
    w.spin = 40.0f + static_cast<float>(i);
    w.compression = 0.02f;
    w.sink = 0.01f * static_cast<float>(i);
    // Half the axle's resting load, scaled by a different factor for each wheel, so the load
    // ratios must come out as 1, 1.25, 1.5 and 1.75.
    w.load = (i < 2 ? front_share : 1.0f - front_share) * spec.mass * 9.81f * 0.5f * (1.0f + 0.25f * static_cast<float>(i));
    w.surface = i == 3 ? vehicle::GroundSurface::mud : vehicle::GroundSurface::asphalt;
    w.contact = i != 2;
  }

  // Yaw is applied last, so it leaves the expected pitch and roll alone. Forward is -z: a positive
  // turn about x lifts the nose and reads as pitch +10, while one about z lifts the right side and
  // reads as roll -5.
  const glm::quat q = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0)) *
                      glm::angleAxis(glm::radians(10.0f), glm::vec3(1, 0, 0)) *
                      glm::angleAxis(glm::radians(5.0f), glm::vec3(0, 0, 1));
  const glm::vec3 p(10.0f, 2.0f, -5.0f);
  // A scaled matrix: the readout takes the rotation without the scale.
  const glm::mat4 world = glm::translate(glm::mat4(1.0f), p) * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), glm::vec3(1.5f));

  const track::Track track = testing::circle(50.0f);
  race::Lap lap(track);
  lap.running = true;
  lap.time = 3.0;
  lap.splits = {1.0, 2.0};

  CarReadout r = new_readout("Ring", 0);
  EXPECT_EQ(r.track_name, "Ring");
  EXPECT_FALSE(r.lap);
  // Put on foot first, so that the refresh from the car has to clear that state and not merely
  // leave it unset.
  refresh_on_foot(r, {1, 2, 3}, 0.5f);
  refresh_from_car(r, car, world, 4, &lap);

  EXPECT_FALSE(r.on_foot);
  EXPECT_EQ(r.camera_mode, 4);
  EXPECT_EQ(r.speed, 12.0f);
  EXPECT_EQ(r.rpm, 3100.0f);
  EXPECT_EQ(r.gear, 2);
  EXPECT_EQ(r.throttle, 0.8f);
  EXPECT_EQ(r.felt_acceleration, glm::vec3(0.1f, 0.2f, 0.9f));
  EXPECT_EQ(r.drive, 1);
  EXPECT_TRUE(r.abs);
  EXPECT_FALSE(r.traction);
  EXPECT_TRUE(r.stability);
  EXPECT_FALSE(r.limiter);
  EXPECT_TRUE(r.front_locked && r.rear_locked && r.descent);
  EXPECT_FALSE(r.aired_down);
  EXPECT_TRUE(r.four_wheel_drive);
  EXPECT_EQ(r.tray, (TrayBox{{1.6f, 0.5f, 2.0f}, {0.0f, 1.0f, 1.2f}}));
  EXPECT_EQ(r.rev_limit, spec.engine_limit);
  EXPECT_EQ(r.driver_steer, 0.25f);
  EXPECT_EQ(r.driver_throttle, 0.75f);
  EXPECT_EQ(r.driver_brake, 0.125f);

  EXPECT_LT(glm::distance(r.position, p), 1e-5f);
  // A quaternion and its negative are the same rotation, so the sign of the dot product is
  // dropped.
  EXPECT_NEAR(std::abs(glm::dot(r.rotation, q)), 1.0f, 1e-6f);
  EXPECT_NEAR(r.pitch, 10.0f, 1e-3f);
  EXPECT_NEAR(r.roll, -5.0f, 1e-3f);
  EXPECT_LT(glm::distance(r.forward, q * glm::vec3(0, 0, -1)), 1e-5f);
  EXPECT_LT(glm::distance(r.velocity, r.forward * 12.0f), 1e-4f);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto k = static_cast<std::size_t>(i);
    const WheelReadout& w = r.wheels[k];
    const float radius = v.axle_of(i).radius;
    // The wheel's centre lowered by its radius along the car's own down, then turned and moved
    // into the world. The matrix's scale of 1.5 must not reach this offset.
    const glm::vec3 contact = p + q * (v.wheel_pose(i).translation - glm::vec3(0, radius, 0));
    EXPECT_LT(glm::distance(w.contact_point, contact), 1e-4f);
    // The tyre's surface speed less the car's speed, so a wheel that spins faster than the road
    // passes gives a positive number.
    EXPECT_NEAR(w.surface_speed_difference, radius * (40.0f + static_cast<float>(i)) - 12.0f, 1e-4f);
    EXPECT_NEAR(w.load_ratio, 1.0f + 0.25f * static_cast<float>(i), 1e-5f);
    EXPECT_EQ(w.sink, 0.01f * static_cast<float>(i));
    EXPECT_EQ(w.surface, i == 3 ? 6 : 0);
    EXPECT_EQ(w.contact, i != 2);
  }
  ASSERT_TRUE(r.lap);
  EXPECT_EQ(*r.lap, lap);

  // The lap part follows the car's lap, and goes with it.
  lap.time = 4.0;
  lap.splits.push_back(3.0);
  refresh_from_car(r, car, world, 4, &lap);
  EXPECT_EQ(*r.lap, lap);
  // A null lap must empty the part filled by the earlier refresh, or the readout would go on
  // showing an old lap.
  refresh_from_car(r, car, world, 4, nullptr);
  EXPECT_FALSE(r.lap);

  refresh_on_foot(r, {1, 2, 3}, 0.5f);
  EXPECT_TRUE(r.on_foot);
  EXPECT_EQ(r.walker_position, glm::vec3(1, 2, 3));
  EXPECT_EQ(r.walker_heading, 0.5f);
}

TEST(CarReadout, ALevelTruckShowsPlusZeroPitchAndRoll) {
  physics::car::Car car = testing::truck(true);
  CarReadout r = new_readout("", 0);
  refresh_from_car(r, car, glm::mat4(1.0f), 0, nullptr);
  // Negative zero compares equal to zero, so only the sign bit tells them apart; with it set, the
  // text could read -0 where +0 is wanted.
  EXPECT_FALSE(std::signbit(r.pitch));
  EXPECT_FALSE(std::signbit(r.roll));
  EXPECT_NE(format_car_hud(r).find("pitch  +0°  roll  +0°"), std::string::npos) << format_car_hud(r);
}

}  // namespace
}  // namespace tarnwick::game::drive
