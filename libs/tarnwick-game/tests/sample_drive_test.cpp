// The sample scene played through Game::create and Game::frame at 1/60 s
// from recorded inputs, as a player would: full throttle from rest and
// braking to a stop, the autopilot lapping the loop, getting out to walk and
// back in, and the same inputs giving the same truck poses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "play_fixtures.h"
#include "tarnwick/game/camera.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::game {
namespace {

using input::InputDevice;
using input::InputState;
using play::Game;
using testing::FakeInstances;
using testing::STEP;
using world::transform::Transform;
namespace sample = render::testing::sample;

// One recorded input: a key held from one frame up to (not including)
// another, counted from the first frame of the recording.
struct KeyHold {
  int from = 0;
  int to = 0;
  const char* key = "";
};

// The tiny sample scene played: its gameplay, its instances and its
// collision.
struct SamplePlay {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  FakeInstances instances;
  Game game;
  InputState input;
  int frame = 0;  // frames run so far
  std::vector<play::LogEntry> log;

  SamplePlay() : instances(transforms(scene)), game(testing::made(gameplay(scene), instances, &*scene.collision_shapes)) {}

  static std::vector<instances::Matrix> transforms(const asset::SceneFile& s) {
    std::vector<instances::Matrix> out;
    for (const asset::Instance& i : s.index.instances) out.push_back(i.transform);
    return out;
  }
  static testing::Gameplay gameplay(const asset::SceneFile& s) {
    testing::Gameplay g;
    g.files = s.index.gameplay_files;
    return g;
  }

  // Runs `frames` frames. The recording's frames count from `offset`
  // frames before this call; a key still held at the end stays held.
  void run(int frames, const std::vector<KeyHold>& recording = {}, int offset = 0) {
    for (int i = offset; i < offset + frames; ++i) {
      for (const KeyHold& k : recording) {
        if (k.from == i) input.set_control(InputDevice::Key, k.key, 1.0f);
        if (k.to == i) input.set_control(InputDevice::Key, k.key, 0.0f);
      }
      game.frame(STEP, input, instances);
      log.insert(log.end(), game.log_queue.begin(), game.log_queue.end());
      game.log_queue.clear();
      ++frame;
    }
    for (const KeyHold& k : recording)
      if (k.to == offset + frames) input.set_control(InputDevice::Key, k.key, 0.0f);
  }

  ecs::Entity truck() const { return game.played->entity; }
  ecs::Entity walker() const { return game.walker->entity; }
  const Transform& pose(ecs::Entity e) { return *game.world.get<Transform>(e); }
  const physics::car::Car& car() { return *game.world.get<physics::car::Car>(truck()); }
  float speed() { return car().vehicle.readout.speed; }
  glm::vec3 angles_degrees() { return glm::degrees(camera::euler_yxz(pose(truck()).rotation)); }

  std::string log_text() const {
    std::string all;
    for (const auto& e : log) all += (e.problem ? "! " : "  ") + e.text + "\n";
    return all;
  }
};

TEST(SampleDrive, TheGameplaySetsUpWithItsTruckDriverTrackAndGate) {
  SamplePlay p;
  ASSERT_TRUE(p.game.played && p.game.walker);
  EXPECT_TRUE(p.game.played->car);
  ASSERT_TRUE(p.game.track);
  EXPECT_EQ(p.game.track->name, "Sample loop");
  // The loop's centre line is the stadium's length, give or take the
  // chords between its points and the terrain's rise and fall.
  EXPECT_NEAR(p.game.track->length, sample::TRACK_LENGTH, 1.5f);
  ASSERT_EQ(p.game.placed.size(), 3u);
  for (std::size_t w = 0; w < 4; ++w) EXPECT_EQ(p.game.placed[0].roles[1 + w].role, play::PieceRole::wheel);
  EXPECT_TRUE(p.log.empty()) << p.log_text();
  EXPECT_TRUE(p.game.log_queue.empty());
}

TEST(SampleDrive, FullThrottleFromRestThenBrakingToAStop) {
  SamplePlay p;
  p.run(60, {{0, 60, "Space"}});  // settle on the suspension, on the handbrake: the start slopes a little
  ASSERT_LT(std::fabs(p.speed()), 0.05f) << "at rest before the start";
  const glm::vec3 start = p.pose(p.truck()).translation;
  float worst_pitch = 0.0f, worst_roll = 0.0f;
  for (int i = 0; i < 90; ++i) {
    p.run(1, {{0, 10000, "KeyW"}});
    const glm::vec3 a = p.angles_degrees();
    worst_pitch = std::max(worst_pitch, std::fabs(a.y));
    worst_roll = std::max(worst_roll, std::fabs(a.z));
  }
  p.input.set_control(InputDevice::Key, "KeyW", 0.0f);
  const float top = p.speed();
  const float run_up = glm::distance(p.pose(p.truck()).translation, start);
  // 1.5 s of full throttle, straight on down the right straight and past
  // its end onto the grass (the truck has 35 m before the terrain's edge).
  // The truck starts in 4H, all four wheels driven: first gear's most
  // torque (525 N m through 11.7 to 1, 93 % of it passed, at the wheels'
  // 0.34 m) pushes its 1320 kg at under 13 m/s^2, and the traction control
  // and first gear's torque at low revs keep it above 5: 7.5 to 19.5 m/s.
  EXPECT_GT(top, 7.5f) << "speed after 1.5 s " << top << ", ran " << run_up << " m";
  EXPECT_LT(top, 19.5f) << "speed after 1.5 s " << top << ", ran " << run_up << " m";
  // The sample's broad hills slope at most 1 in 8 (7 degrees) any way;
  // squat under power and body roll add a degree or two.
  EXPECT_LT(worst_pitch, 9.0f) << "pitch " << worst_pitch;
  EXPECT_LT(worst_roll, 9.0f) << "roll " << worst_roll;

  const glm::vec3 braking_from = p.pose(p.truck()).translation;
  int frames = 0;
  while (std::fabs(p.speed()) > 0.1f && frames < 600) {
    p.run(1, {{0, 10000, "KeyS"}});
    ++frames;
  }
  p.input.set_control(InputDevice::Key, "KeyS", 0.0f);
  const float stopping = glm::distance(p.pose(p.truck()).translation, braking_from);
  // Stopping from v at a deceleration a takes v^2 / 2a: the tyres' grip
  // (1.7 at best) bounds a by 17 m/s^2, and the brakes with ABS give at
  // least 5 m/s^2.
  EXPECT_LT(std::fabs(p.speed()), 0.1f) << "still at " << p.speed() << " after " << frames << " frames";
  EXPECT_GT(stopping, top * top / (2.0f * 17.0f)) << "stopped in " << stopping << " m from " << top << " m/s";
  EXPECT_LT(stopping, top * top / (2.0f * 5.0f)) << "stopped in " << stopping << " m from " << top << " m/s";
}

TEST(SampleDrive, TheAutopilotLapsTheLoop) {
  SamplePlay p;
  p.run(30);
  // P hands the truck to the autopilot; 40 s is several laps of 153 m.
  p.run(40 * 60, {{0, 5, "KeyP"}});
  const std::string log = p.log_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, std::regex("lap 1 started"))) << log;
  const std::regex finished("lap (\\d+): (\\d+):(\\d\\d)\\.(\\d\\d\\d)");
  std::vector<double> times;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), finished); it != std::sregex_iterator(); ++it) {
    times.push_back(std::stod((*it)[2]) * 60.0 + std::stod((*it)[3]) + std::stod((*it)[4]) / 1000.0);
    EXPECT_EQ(std::stoi((*it)[1]), static_cast<int>(times.size()));
  }
  // The bends of 16 m radius at the 13 m/s^2 the autopilot allows take
  // some 14 m/s, the short straights a little more: a lap of 128 m takes
  // about 9 s, and between 6 and 15 s however it drives. In 40 s that is
  // three laps at least.
  ASSERT_GE(times.size(), 3u) << log;
  for (double t : times) {
    EXPECT_GT(t, 6.0) << log;
    EXPECT_LT(t, 15.0) << log;
  }
  ASSERT_TRUE(p.game.readout && p.game.readout->lap);
  EXPECT_EQ(p.game.readout->lap->laps, times.size());
  // The gate across the loop counts the truck through once a lap.
  EXPECT_TRUE(std::regex_search(log, std::regex("gate: through the gate: 2"))) << log;
  // Nothing went wrong on the way.
  for (const auto& e : p.log) EXPECT_FALSE(e.problem) << e.text;
}

TEST(SampleDrive, GettingOutWalkingAndGettingBackIn) {
  SamplePlay p;
  p.run(60);
  ASSERT_TRUE(p.game.get_out());
  p.run(60);
  const glm::vec3 truck = p.pose(p.truck()).translation;
  const glm::vec3 out = p.pose(p.walker()).translation;
  // The walker stands on the terrain (its capsule's foot at its origin,
  // kept 2 cm above the ground) beside the truck's driver door.
  EXPECT_NEAR(out.y, sample::terrain_height(out.x, out.z), 0.1f) << out.x << " " << out.y << " " << out.z;
  EXPECT_NEAR(glm::distance(glm::vec2(out.x, out.z), glm::vec2(truck.x, truck.z)), 1.97f, 0.1f);

  // Two seconds forward at 3 m/s: 6 m along the truck's heading (-z).
  p.run(120, {{0, 120, "KeyW"}});
  const glm::vec3 walked = p.pose(p.walker()).translation;
  EXPECT_NEAR(out.z - walked.z, 6.0f, 0.5f) << "walked from " << out.z << " to " << walked.z;
  EXPECT_NEAR(walked.x, out.x, 0.2f);
  // Now some 6 m from the truck: too far to get in.
  EXPECT_GT(glm::distance(walked, truck), 5.2f);
  EXPECT_FALSE(p.game.get_back_in(5.2f));
  EXPECT_TRUE(p.game.on_foot);

  // Back the way it came, then in.
  p.run(110, {{0, 110, "KeyS"}});
  EXPECT_LT(glm::distance(p.pose(p.walker()).translation, truck), 5.2f);
  EXPECT_TRUE(p.game.get_back_in(5.2f));
  EXPECT_FALSE(p.game.on_foot);

  // The truck hears the throttle again.
  p.run(120, {{0, 120, "KeyW"}});
  EXPECT_GT(p.speed(), 4.0f) << "2 s of throttle after getting back in";
}

TEST(SampleDrive, TheSameInputsGiveTheSamePoses) {
  const std::vector<KeyHold> recording = {
      {30, 200, "KeyW"}, {90, 140, "KeyD"}, {150, 170, "KeyA"}, {200, 260, "KeyS"}, {260, 262, "KeyP"}};
  std::vector<Transform> first, second;
  for (std::vector<Transform>* poses : {&first, &second}) {
    SamplePlay p;
    for (int i = 0; i < 6; ++i) {
      p.run(100, recording, 100 * i);
      poses->push_back(p.pose(p.truck()));
    }
  }
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]) << "after " << (i + 1) * 100 << " frames";
}

}  // namespace
}  // namespace tarnwick::game
