// The scene's collision handed to the physics world: shapes placed at their
// instances' transforms, one built shape per shape and near scale, the
// terrain height field, and the sentences for what can't be placed.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine.h"
#include "fixtures.h"
#include "tarnwick/instances/testing/fake_instances.h"

namespace tarnwick::physics {
namespace {

using instances::Matrix;
using instances::testing::FakeInstances;
using testing::NaN;

Matrix matrix_of(const glm::mat4& m) {
  Matrix out{};
  const float* p = glm::value_ptr(m);
  std::copy(p, p + 16, out.begin());
  return out;
}

Matrix placed(glm::vec3 at, float yaw = 0.0f, glm::vec3 scale = glm::vec3(1.0f)) {
  glm::mat4 m = glm::translate(glm::mat4(1.0f), at);
  m = glm::rotate(m, yaw, glm::vec3(0.0f, 1.0f, 0.0f));
  return matrix_of(glm::scale(m, scale));
}

asset::CollisionShape unit_hull() {
  asset::CollisionShape s = testing::box_mesh(glm::vec3(-0.5f), glm::vec3(0.5f));
  s.triangles.clear();
  s.convex = true;
  return s;
}

// Every static collider made so far, in making order, with its shape.
std::vector<const ColliderRecord*> colliders(const PhysicsWorld& w) {
  std::vector<const ColliderRecord*> out;
  for (const auto& [id, record] : w.engine().colliders) out.push_back(&record);
  return out;
}

TEST(SceneCollision, InstancesOfOneShapeShareItWhenTheirScalesNearlyAgree) {
  struct Case {
    float second_scale;
    bool shared;
  };
  const Case cases[] = {{1.0f, true}, {1.0001f, true}, {1.01f, false}, {-1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_scale);
    PhysicsWorld w;
    FakeInstances scene({placed({0, 0, 0}), placed({10, 0, 0}, 0.0f, glm::vec3(c.second_scale, 1.0f, 1.0f))});
    asset::SceneCollision collision;
    collision.shapes = {unit_hull()};
    collision.instance_map = {0, 0};
    w.add_scene_collision(collision, scene);
    const auto made = colliders(w);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->shape == made[1]->shape, c.shared);
    EXPECT_TRUE(w.messages.empty());
  }
}

TEST(SceneCollision, ShapesStandAtTheirInstancesTurnedScaledAndMirrored) {
  PhysicsWorld w;
  // A 2 m wide, 1 m high, 6 m long slab (as scaled) turned a quarter turn,
  // so that it runs along x; a mirrored copy of it; then the terrain.
  FakeInstances scene({placed({0, 5, 0}, 1.5707964f, {2, 1, 6}), placed({20, 5, 0}, 1.5707964f, {-2, 1, 6})});
  asset::SceneCollision collision;
  collision.shapes = {testing::box_mesh(glm::vec3(-0.5f), glm::vec3(0.5f))};
  collision.instance_map = {0, 0};
  collision.height_field = testing::flat_grid(50.0f, -1.0f);
  w.add_scene_collision(collision, scene);
  EXPECT_TRUE(w.messages.empty());
  struct Probe {
    glm::vec3 from;
    float expected;
  };
  const Probe probes[] = {
      {{2.5f, 50, 0.5f}, 5.5f},    // on the turned slab, along its length
      {{0.5f, 50, 2.5f}, -1.0f},   // off its narrow side: the terrain
      {{22.5f, 50, 0.5f}, 5.5f},   // the mirrored slab
      {{-30, 50, -30}, -1.0f},
  };
  for (const Probe& p : probes) {
    const auto h = w.ground_height(p.from);
    ASSERT_TRUE(h) << p.from.x << " " << p.from.z;
    EXPECT_NEAR(*h, p.expected, 1e-3f) << p.from.x << " " << p.from.z;
  }
  // The terrain alone is what surface heights find.
  EXPECT_NEAR(*w.surface_height({2.5f, 50, 0.5f}), -1.0f, 1e-3f);
}

TEST(SceneCollision, WhatCantBePlacedIsLeftOutWithItsSentence) {
  Matrix squashed = placed({0, 0, 0}, 0.0f, {1.0f, 0.0f, 1.0f});
  Matrix nowhere = placed({0, 0, 0});
  nowhere[12] = NaN;
  Matrix tiny = placed({0, 0, 0}, 0.0f, glm::vec3(1e-7f));
  asset::CollisionShape flat = unit_hull();
  for (auto& p : flat.points) p[1] = 0.0f;

  struct Case {
    std::string name;
    std::vector<Matrix> instances;
    std::vector<std::uint32_t> map;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"an instance past the scene's", std::vector<Matrix>(10, placed({0, 0, 0})),
       {asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE,
        asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, asset::NO_SHAPE, 0},
       {"collision names instance 12, which isn't there"}},
      {"a flattened instance", {squashed}, {0}, {"instance 0 can't collide: its transform is degenerate"}},
      {"an instance at no number", {placed({0, 0, 0}), nowhere}, {asset::NO_SHAPE, 0},
       {"instance 1 can't collide: its transform is degenerate"}},
      {"a scale of a millionth or less", {tiny}, {0}, {"instance 0 can't collide: its transform is degenerate"}},
      {"a shape past the list", {placed({0, 0, 0})}, {3},
       {"instance 0 names collision shape 3, but the scene has 2"}},
      // A shape that does not build is tried once for both its instances.
      {"a shape that does not build", {placed({0, 0, 0}), placed({5, 0, 0})}, {1, 1},
       {"no convex hull of 8 points"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicsWorld w;
    FakeInstances scene(c.instances);
    asset::SceneCollision collision;
    collision.shapes = {unit_hull(), flat};
    collision.instance_map = c.map;
    w.add_scene_collision(collision, scene);
    EXPECT_EQ(w.messages, c.messages);
    EXPECT_TRUE(colliders(w).empty());
  }
}

}  // namespace
}  // namespace tarnwick::physics
