#include "tarnwick/world/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <vector>

#include "helpers.h"
#include "tarnwick/world/name.h"
#include "tarnwick/world/world.h"

namespace tarnwick::world::transform {
namespace {

using testing::STEP;

glm::quat about_y(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0)); }

Transform at(float x, float y, float z) {
  Transform t;
  t.translation = glm::vec3(x, y, z);
  return t;
}

void expect_near(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-5f) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "column " << c << " row " << r;
}

// The angle about y of a matrix's rotation, in degrees.
float yaw_degrees(const glm::mat4& m) { return glm::degrees(std::atan2(m[2][0], m[2][2])); }

void step(World& world) { world.advance(STEP, Actions{}); }

TEST(Transform, LocalMatrixIsTranslationRotationScale) {
  Transform t;
  t.rotation = about_y(90);
  t.translation = glm::vec3(1, 2, 3);
  t.scale = glm::vec3(2, 3, 4);
  const glm::mat4 expected =
      glm::translate(glm::mat4(1), t.translation) * glm::mat4_cast(t.rotation) * glm::scale(glm::mat4(1), t.scale);
  expect_near(t.local_matrix(), expected);
  EXPECT_EQ(t.local_matrix()[3], glm::vec4(1, 2, 3, 1));
}

TEST(Transform, ANewEntityGetsAStillGlobalTransform) {
  World world;
  Entity e = world.spawn(at(1, 2, 3), name::Name("crate"));
  EXPECT_FALSE(world.has<GlobalTransform>(e));
  step(world);
  const GlobalTransform* g = world.get<GlobalTransform>(e);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->current, g->previous);
  EXPECT_EQ(g->current[3], glm::vec4(1, 2, 3, 1));
  for (float f : {0.0f, 0.3f, 0.5f, 1.0f}) EXPECT_EQ(g->interpolate(f), g->current);
}

TEST(Transform, MovesBlendUnlessSnapped) {
  struct Case {
    bool snap;
    float fraction;
    float x;
  };
  const Case cases[] = {
      {false, 0.25f, 0.25f}, {false, 0.0f, 0.0f}, {false, 1.0f, 1.0f}, {false, 0.75f, 0.75f},
      {true, 0.25f, 1.0f},   {true, 0.0f, 1.0f},  {true, 0.9f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "snap " << c.snap << " fraction " << c.fraction);
    World world;
    Entity e = world.spawn(at(0, 0, 0));
    step(world);
    world.get<Transform>(e)->translation.x = 1.0f;
    if (c.snap) world.insert(e, Snap{});
    step(world);
    const GlobalTransform& g = *world.get<GlobalTransform>(e);
    EXPECT_NEAR(g.interpolate(c.fraction)[3].x, c.x, 1e-6f);
    EXPECT_FALSE(world.has<Snap>(e));  // gone after the step
  }
}

TEST(Transform, RemovingTheTransformRemovesTheGlobalTransform) {
  World world;
  Entity e = world.spawn(at(1, 0, 0), name::Name("moving"));
  step(world);
  ASSERT_TRUE(world.has<GlobalTransform>(e));
  world.remove<Transform>(e);
  step(world);
  EXPECT_FALSE(world.has<GlobalTransform>(e));
  EXPECT_EQ(world.get<name::Name>(e)->view(), "moving");
  // A lone Snap without a Transform is left as it is.
  world.insert(e, Snap{});
  step(world);
  EXPECT_TRUE(world.has<Snap>(e));
}

TEST(Transform, ChildrenFollowTheirParentsWhateverTheRecordOrder) {
  for (bool child_first : {true, false}) {
    SCOPED_TRACE(child_first ? "child spawned first" : "parent spawned first");
    World world;
    Entity grandparent{}, parent{}, child{};
    Transform turned = at(10, 0, 0);
    turned.rotation = about_y(90);
    if (child_first) {
      child = world.spawn(at(0, 0, 1));
      parent = world.spawn(at(0, 1, 0));
      grandparent = world.spawn(turned);
    } else {
      grandparent = world.spawn(turned);
      parent = world.spawn(at(0, 1, 0));
      child = world.spawn(at(0, 0, 1));
    }
    world.insert(child, Parent{parent});
    world.insert(parent, Parent{grandparent});
    step(world);
    const glm::mat4 expected = turned.local_matrix() * at(0, 1, 0).local_matrix() * at(0, 0, 1).local_matrix();
    expect_near(world.get<GlobalTransform>(child)->current, expected);
    // Rotated 90 degrees about y, the child's local +z becomes +x.
    EXPECT_NEAR(world.get<GlobalTransform>(child)->current[3].x, 11.0f, 1e-5f);
    EXPECT_NEAR(world.get<GlobalTransform>(child)->current[3].y, 1.0f, 1e-5f);
  }
}

TEST(Transform, ParentsThatCannotPlaceMakeRoots) {
  World world;
  Entity dead = world.spawn(at(5, 0, 0));
  world.despawn(dead);
  Entity no_transform = world.spawn(name::Name("plain"));
  Entity beyond = Entity{1000, 0};
  Entity self{};
  std::vector<Entity> children;
  for (Entity p : {dead, no_transform, beyond}) children.push_back(world.spawn(at(1, 2, 3), Parent{p}));
  self = world.spawn(at(1, 2, 3));
  world.insert(self, Parent{self});
  children.push_back(self);
  step(world);
  for (Entity c : children) EXPECT_EQ(world.get<GlobalTransform>(c)->current, at(1, 2, 3).local_matrix());
}

TEST(Transform, ACycleIsCutAtTheLinkThatClosesIt) {
  World world;
  Entity a = world.spawn(at(1, 0, 0));
  Entity b = world.spawn(at(0, 2, 0));
  world.insert(a, Parent{b});
  world.insert(b, Parent{a});
  step(world);
  // The walk starts at a, reaches b, and finds a again: b becomes the root.
  EXPECT_EQ(world.get<GlobalTransform>(b)->current, at(0, 2, 0).local_matrix());
  EXPECT_EQ(world.get<GlobalTransform>(a)->current[3], glm::vec4(1, 2, 0, 1));
  // The components are untouched and the run goes on.
  EXPECT_EQ(world.get<Parent>(b)->entity, a);
  step(world);
  EXPECT_EQ(world.get<GlobalTransform>(a)->current[3], glm::vec4(1, 2, 0, 1));
}

TEST(Interpolate, RotationsTakeTheShorterArc) {
  struct Case {
    const char* name;
    float from, to, fraction, expected;
  };
  const Case cases[] = {
      {"90 degrees, halfway", 0, 90, 0.5f, 45},
      {"270 degrees the other way is 90 the short way", 0, -270, 0.5f, 45},
      {"a quarter of 90", 0, 90, 0.25f, 22.5f},
      {"across the half turn", 170, -170, 0.5f, 180},
      {"within a hair: linear", 30, 30.0001f, 0.5f, 30.00005f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transform from, to;
    from.rotation = about_y(c.from);
    to.rotation = about_y(c.to);
    GlobalTransform g{to.local_matrix(), from.local_matrix()};
    const glm::mat4 m = g.interpolate(c.fraction);
    float yaw = yaw_degrees(m);
    if (c.expected == 180 && yaw < 0) yaw += 360;
    EXPECT_NEAR(yaw, c.expected, 1e-3f);
    // Still a pure rotation: unit columns.
    EXPECT_NEAR(glm::length(glm::vec3(m[0])), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::length(glm::vec3(m[2])), 1.0f, 1e-5f);
  }
}

TEST(Interpolate, EndsScaleAndTranslationBlend) {
  Transform from = at(0, 0, 0);
  Transform to = at(4, -2, 8);
  to.scale = glm::vec3(3, 1, 1);
  to.rotation = about_y(60);
  GlobalTransform g{to.local_matrix(), from.local_matrix()};
  EXPECT_EQ(g.interpolate(1.0f), g.current);
  EXPECT_EQ(g.interpolate(1.5f), g.current);
  EXPECT_EQ(g.interpolate(0.0f), g.previous);
  EXPECT_EQ(g.interpolate(-0.5f), g.previous);

  Transform half = at(2, -1, 4);
  half.scale = glm::vec3(2, 1, 1);
  half.rotation = about_y(30);
  expect_near(g.interpolate(0.5f), half.local_matrix());
}

TEST(Interpolate, AMirroringScaleSurvivesTheDecomposition) {
  Transform from = at(0, 0, 0);
  from.scale = glm::vec3(-1, 1, 1);
  Transform to = at(2, 0, 0);
  to.scale = glm::vec3(-1, 1, 1);
  to.rotation = about_y(20);
  GlobalTransform g{to.local_matrix(), from.local_matrix()};
  Transform half = at(1, 0, 0);
  half.scale = glm::vec3(-1, 1, 1);
  half.rotation = about_y(10);
  expect_near(g.interpolate(0.5f), half.local_matrix());
}

}  // namespace
}  // namespace tarnwick::world::transform
