// The sample scene and the town keep the truck and the walker on their
// ground: driven or walked straight at each of the terrain's four edges for
// longer than the way there takes, both stop at the edge, on the ground.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "play_fixtures.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::game {
namespace {

using input::InputDevice;
using input::InputState;
using testing::FakeInstances;
using testing::STEP;
namespace sample = render::testing::sample;

// A start on open ground and a heading (degrees; 0 faces -z, 90 faces -x)
// whose straight way to an edge meets nothing the scene has on it.
struct Towards {
  const char* edge;
  float x, z, yaw;
};
constexpr Towards EDGES[] = {
    {"far (-z)", 16.0f, -1.0f, 0.0f},
    {"near (+z)", 16.0f, -1.0f, 180.0f},
    {"left (-x)", 16.0f, 12.0f, 90.0f},
    {"right (+x)", -16.0f, 12.0f, -90.0f},
};

struct Scene {
  const char* name;
  asset::SceneFile (*make)(render::testing::SampleSize);
};
constexpr Scene SCENES[] = {{"sample", render::testing::sample_scene}, {"town", render::testing::town_scene}};

std::vector<instances::Matrix> transforms(const asset::SceneFile& s) {
  std::vector<instances::Matrix> out;
  for (const asset::Instance& i : s.index.instances) out.push_back(i.transform);
  return out;
}

// One scene played on its collision, frame by frame.
struct EdgeRun {
  asset::SceneFile scene;
  FakeInstances instances;
  play::Game game;
  InputState input;

  explicit EdgeRun(const Scene& s)
      : scene(s.make(render::testing::SampleSize::Tiny)),
        instances(transforms(scene)),
        game(testing::made(testing::Gameplay{scene.index.gameplay_files}, instances, &*scene.collision_shapes)) {}

  void frames(int count) {
    for (int i = 0; i < count; ++i) game.frame(STEP, input, instances);
  }
  // Runs `count` frames: the first after which the entity is off the ground
  // (past an edge, or below the terrain), and where; none when it stays on
  // it. Looked at every frame, as play puts back a truck that fell.
  std::optional<std::string> frames_off_the_ground(int count, ecs::Entity e) {
    for (int i = 0; i < count; ++i) {
      game.frame(STEP, input, instances);
      const glm::vec3 p = game.transform_of(e)->first;
      const float edge = sample::TERRAIN_HALF;
      if (std::fabs(p.x) >= edge || std::fabs(p.z) >= edge || p.y < sample::terrain_height(p.x, p.z) - 1.0f) {
        return "after " + std::to_string(i + 1) + " frames at " + std::to_string(p.x) + " " + std::to_string(p.y) +
               " " + std::to_string(p.z);
      }
    }
    return std::nullopt;
  }
};

TEST(SampleEdges, TheTruckDrivenAtAnEdgeStaysOnTheGround) {
  for (const Scene& s : SCENES) {
    for (const Towards& t : EDGES) {
      SCOPED_TRACE(std::string(s.name) + ", the truck towards the " + t.edge + " edge");
      EdgeRun r(s);
      ASSERT_TRUE(r.game.played && r.game.walker);
      const ecs::Entity truck = r.game.played->entity;
      play::place_car(r.game.world, truck, {t.x, sample::terrain_height(t.x, t.z) + 0.4f, t.z}, t.yaw);
      r.frames(30);
      // Full throttle for 8 s: without the walls the truck is past the
      // edge within four.
      r.input.set_control(InputDevice::Key, "KeyW", 1.0f);
      EXPECT_EQ(r.frames_off_the_ground(8 * 60, truck), std::nullopt);
    }
  }
}

TEST(SampleEdges, TheWalkerRunningAtAnEdgeStaysOnTheGround) {
  for (const Scene& s : SCENES) {
    for (const Towards& t : EDGES) {
      SCOPED_TRACE(std::string(s.name) + ", the walker towards the " + t.edge + " edge");
      EdgeRun r(s);
      ASSERT_TRUE(r.game.played && r.game.walker);
      play::place_car(r.game.world, r.game.played->entity, {t.x, sample::terrain_height(t.x, t.z) + 0.4f, t.z}, t.yaw);
      r.frames(30);
      // Out beside the truck, facing its way, and running for 12 s: 72 m,
      // where the farthest edge is 56 m away.
      ASSERT_TRUE(r.game.get_out());
      r.input.set_control(InputDevice::Key, "KeyW", 1.0f);
      r.input.set_control(InputDevice::Key, "ShiftLeft", 1.0f);
      EXPECT_EQ(r.frames_off_the_ground(12 * 60, r.game.walker->entity), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tarnwick::game
