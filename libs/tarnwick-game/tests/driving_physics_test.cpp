// The driving and racing systems stepping a truck through the physics world
// on flat terrain around a circular track: acceleration, braking, the
// autopilot lapping the track, and the same inputs giving the same poses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

#include "driving_fixtures.h"
#include "tarnwick/game/camera.h"

namespace tarnwick::game {
namespace {

using testing::at;
using testing::DriveWorld;
using testing::Transform;

constexpr float RADIUS = 60.0f;

// A truck settled on the start line of a circle track.
struct TruckOnCircle {
  DriveWorld d;
  explicit TruckOnCircle(bool four_wheel_drive = true)
      : d(std::make_shared<const track::Track>(testing::circle(RADIUS, 240, 8.0f)), true) {
    physics::add_static_collider(*d.physics, testing::flat_ground(400.0f));
    // On the start line, facing along the track, wheels on the ground.
    d.add_truck(at({RADIUS, 0.6f, 0.0f}), testing::truck(four_wheel_drive));
    d.steps(60);  // settle
  }
  glm::vec3 position() { return d.pose().translation; }
  float speed() { return d.car().vehicle.readout.speed; }
  glm::vec3 angles_degrees() { return glm::degrees(camera::euler_yxz(d.pose().rotation)); }
};

world::Actions holding(std::map<std::string, float, std::less<>> values) {
  world::Actions a;
  a.values = std::move(values);
  return a;
}

TEST(DrivingOnTheTrack, FullThrottleFromRestThenBraking) {
  TruckOnCircle t;
  ASSERT_LT(std::fabs(t.speed()), 0.05f) << "settled at rest";
  const glm::vec3 start = t.position();
  float worst_pitch = 0.0f, worst_roll = 0.0f;
  float speed_at_5s = 0.0f;
  for (int i = 0; i < 8 * 60; ++i) {
    t.d.step(holding({{"throttle", 1.0f}}));
    const glm::vec3 a = t.angles_degrees();
    worst_pitch = std::max(worst_pitch, std::fabs(a.y));
    worst_roll = std::max(worst_roll, std::fabs(a.z));
    if (i == 5 * 60 - 1) speed_at_5s = t.speed();
  }
  const float top = t.speed();
  const float travelled = glm::distance(t.position(), start);
  ::testing::Test::RecordProperty("speed_at_5s", std::to_string(speed_at_5s));
  // The default engine gives 525 N m at 6000 rpm, about 330 kW for 1320
  // kg: all of it going into speed would make sqrt(2 P t / m) = 50 m/s in
  // 5 s. Grip at first, the shifts, the gearbox's losses and drag take
  // their share, but more than 40% of that energy arrives (31 m/s).
  EXPECT_GT(speed_at_5s, 31.0f) << "measured " << speed_at_5s;
  EXPECT_LT(speed_at_5s, 50.0f) << "measured " << speed_at_5s;
  // Three more seconds add speed, straight ahead along -z.
  EXPECT_GT(top, speed_at_5s + 2.0f) << "measured " << top;
  EXPECT_LT(std::fabs(t.position().x - start.x), 1.0f) << "measured " << t.position().x;
  EXPECT_GT(travelled, 150.0f) << "measured " << travelled;
  // Squat: about 1 g pressing on the rear springs tilts the body a few
  // degrees; nothing steers, so it hardly rolls.
  EXPECT_LT(worst_pitch, 8.0f) << "measured " << worst_pitch;
  EXPECT_LT(worst_roll, 1.0f) << "measured " << worst_roll;

  // Full brakes with ABS: the tyres' peak grip of about 1.7, raised by
  // downforce at speed (a quarter of the weight at 50 m/s) and helped by
  // drag, stops it at 1.2 to 2.6 g, so within v^2 / 2a.
  const glm::vec3 brake_start = t.position();
  int steps = 0;
  while (t.speed() > 0.1f && steps < 20 * 60) {
    t.d.step(holding({{"brake", 1.0f}}));
    ++steps;
  }
  const float distance = glm::distance(t.position(), brake_start);
  const float low = top * top / (2.0f * 2.6f * 9.81f), high = top * top / (2.0f * 1.2f * 9.81f);
  EXPECT_GT(distance, low) << "measured " << distance << " m from " << top << " m/s";
  EXPECT_LT(distance, high) << "measured " << distance << " m from " << top << " m/s";
  EXPECT_LT(steps, 5 * 60) << "stopped after " << steps << " steps";
  EXPECT_EQ(t.d.state.stuck_time, 0.0f);
  EXPECT_LT(std::fabs(t.position().y - start.y), 0.2f) << "still on the ground";
}

TEST(DrivingOnTheTrack, TheAutopilotLapsTheTrack) {
  TruckOnCircle t;
  t.d.step(testing::pressing({"autopilot"}));
  ASSERT_TRUE(t.d.state.autopilot);
  // Three laps of 377 m take well under three minutes.
  for (int i = 0; i < 180 * 60 && t.d.lap().laps < 3; ++i) t.d.step();
  const std::vector<std::string>& laps = *t.d.racing.laps;
  std::string all;
  for (const auto& l : laps) all += l + "\n";
  ASSERT_GE(laps.size(), 4u) << all;
  EXPECT_EQ(laps[0], "lap 1 started") << all;
  EXPECT_EQ(t.d.lap().laps, 3u);
  // Round the 377 m centre line at the 13 m/s^2 the autopilot allows: 28
  // m/s, 13.5 s a lap. Cutting a little inside the line and running a
  // little over its aim before braking, at least 12 s; the first lap
  // starts from rest, and none is slower than 15 m/s (25 s).
  const std::regex line(R"(lap (\d): (\d+):(\d\d)\.(\d\d\d).*)");
  for (std::size_t i = 1; i < laps.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(laps[i], m, line)) << laps[i];
    EXPECT_EQ(std::stoul(m[1]), i);
    const double seconds = std::stoi(m[2]) * 60 + std::stoi(m[3]) + std::stoi(m[4]) / 1000.0;
    EXPECT_GT(seconds, 12.0) << laps[i];
    EXPECT_LT(seconds, 25.0) << laps[i];
  }
  // It stayed on the asphalt: every lap after the first counts.
  EXPECT_TRUE(t.d.lap().last_valid) << all;
  EXPECT_TRUE(t.d.lap().best) << all;
  EXPECT_LT(t.d.state.stuck_time, 1.0f);
}

// The pose after a recorded list of inputs: throttle, a turn, the
// autopilot for a while, a reset and braking.
Transform scripted_drive() {
  TruckOnCircle t;
  for (int i = 0; i < 120; ++i) t.d.step(holding({{"throttle", 1.0f}, {"steer", i > 60 ? 0.4f : 0.0f}}));
  t.d.step(testing::pressing({"autopilot"}));
  t.d.steps(300);
  t.d.step(testing::pressing({"autopilot", "reset"}));
  for (int i = 0; i < 90; ++i) t.d.step(holding({{"throttle", 0.5f}, {"brake", i > 45 ? 1.0f : 0.0f}}));
  return t.d.pose();
}

TEST(DrivingOnTheTrack, TheSameInputsGiveTheSameTruckPoses) {
  const Transform a = scripted_drive();
  const Transform b = scripted_drive();
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "(" << a.translation.x << ", " << a.translation.z << ") and ("
                                              << b.translation.x << ", " << b.translation.z << ")";
}

}  // namespace
}  // namespace tarnwick::game
