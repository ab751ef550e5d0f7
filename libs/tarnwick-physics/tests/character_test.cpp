// Walking characters: standing, jumping, walking, steps, walls, slopes and
// falling, against code-built ground.

#include <gtest/gtest.h>

#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::Scene;
using testing::Transform;
using testing::Walk;

constexpr float OFFSET = 0.02f;
constexpr float RADIUS = 0.3f;

struct Walker : Scene {
  ecs::Entity who;
  Walker(glm::vec3 start = {0.0f, OFFSET, 0.0f}) {
    add_static_collider(p(), testing::flat_grid());
    who = world.spawn(at(start), Character{RADIUS, 1.8f}, Walk{});
  }
  void walk(Walk w) { *world.get<Walk>(who) = w; }
  const BodyEntry& state() { return *entry(who); }
};

TEST(Character, StandsStillOnFlatGroundWithoutWalking) {
  Walker s;
  s.steps(30);
  EXPECT_NEAR(s.position(s.who).y, OFFSET, 0.003f);
  EXPECT_NEAR(s.position(s.who).x, 0.0f, 1e-5f);
  EXPECT_EQ(s.state().character, CharacterState::grounded);
  EXPECT_EQ(s.state().vertical_speed, 0.0f);
}

TEST(Character, JumpsOnlyFromTheGround) {
  Walker s;
  s.steps(10);
  ASSERT_EQ(s.state().character, CharacterState::grounded);
  const float y0 = s.position(s.who).y;
  s.walk({0.0f, 5.0f, 0.0f});
  s.steps(1);
  // The first step rises by one step of the jump speed less one step of
  // gravity.
  const float expected = (5.0f - 0.16350001f) / 60.0f;
  EXPECT_NEAR(s.position(s.who).y - y0, expected, 1e-4f);
  EXPECT_EQ(s.state().character, CharacterState::airborne);
  EXPECT_FLOAT_EQ(s.state().vertical_speed, 5.0f - 0.16350001f);
  // Still asking to jump while in the air changes nothing but gravity.
  s.steps(1);
  EXPECT_FLOAT_EQ(s.state().vertical_speed, 5.0f - 2.0f * 0.16350001f);
  s.walk({});
  s.steps(120);
  EXPECT_EQ(s.state().character, CharacterState::grounded);
  EXPECT_NEAR(s.position(s.who).y, OFFSET, 0.003f);
}

TEST(Character, WalksAtItsWalkingSpeed) {
  Walker s;
  s.steps(5);
  s.walk({2.0f, 0.0f, -1.0f});
  s.steps(60);
  EXPECT_NEAR(s.position(s.who).x, 2.0f, 0.05f);
  EXPECT_NEAR(s.position(s.who).z, -1.0f, 0.05f);
  EXPECT_NEAR(s.position(s.who).y, OFFSET, 0.003f);
  EXPECT_EQ(s.state().character, CharacterState::grounded);
}

TEST(Character, ClimbsStepsUpToTheStepHeightAndStopsShortOfWalls) {
  struct Case {
    float height;
    bool climbs;
  };
  for (const Case c : {Case{0.3f, true}, Case{0.5f, true}, Case{0.7f, false}, Case{3.0f, false}}) {
    SCOPED_TRACE(c.height);
    Walker s;
    // A block whose near face is at x = 2.
    ASSERT_TRUE(add_blockers(s.p(), {3.0f, c.height * 0.5f, 0.0f}, {2.0f, c.height, 4.0f}, 0.0f));
    s.steps(5);
    s.walk({1.5f, 0.0f, 0.0f});
    s.steps(150);
    const glm::vec3 p = s.position(s.who);
    if (c.climbs) {
      EXPECT_GT(p.x, 2.5f);
      EXPECT_NEAR(p.y, c.height + OFFSET, 0.01f);
    } else {
      // The capsule keeps the offset between itself and the face.
      EXPECT_NEAR(p.x, 2.0f - RADIUS - OFFSET, 0.002f);
      EXPECT_NEAR(p.y, OFFSET, 0.003f);
    }
  }
}

TEST(Character, SnapsDownSmallDropsButFallsOffHighLedges) {
  struct Case {
    float height;
    bool stays_grounded;
  };
  for (const Case c : {Case{0.15f, true}, Case{1.0f, false}}) {
    SCOPED_TRACE(c.height);
    Walker s({0.0f, c.height + OFFSET, 0.0f});
    // A platform ending at x = 1.
    ASSERT_TRUE(add_blockers(s.p(), {-4.0f, c.height * 0.5f, 0.0f}, {10.0f, c.height, 4.0f}, 0.0f));
    s.steps(5);
    ASSERT_EQ(s.state().character, CharacterState::grounded);
    s.walk({1.0f, 0.0f, 0.0f});
    bool left_ground = false;
    for (int i = 0; i < 120; ++i) {
      s.steps(1);
      left_ground = left_ground || s.state().character == CharacterState::airborne;
    }
    EXPECT_EQ(left_ground, !c.stays_grounded);
    EXPECT_GT(s.position(s.who).x, 1.5f);
    EXPECT_NEAR(s.position(s.who).y, OFFSET, 0.003f);
  }
}

TEST(Character, LeavesTheGroundOverAnEdgeWhileRising) {
  Walker s({0.0f, 0.15f + OFFSET, 0.0f});
  ASSERT_TRUE(add_blockers(s.p(), {-4.0f, 0.075f, 0.0f}, {10.0f, 0.15f, 4.0f}, 0.0f));
  s.steps(5);
  // A small hop just before the edge: no snapping while it rises.
  s.world.get<Transform>(s.who)->translation.x = 0.95f;
  s.steps(1);
  s.walk({1.0f, 1.0f, 0.0f});
  s.steps(1);
  s.walk({1.0f, 0.0f, 0.0f});
  s.steps(3);
  EXPECT_EQ(s.state().character, CharacterState::airborne);
  EXPECT_GT(s.position(s.who).y, 0.15f + OFFSET);
}

TEST(Character, DoesNotStepOntoDynamicBodies) {
  Walker s;
  // A heavy low crate that a character could step onto were it static.
  const auto crate = s.world.spawn(at({2.5f, 0.15f, 0.0f}),
                                   ActorCollider{ActorShape::box, {1.0f, 0.3f, 2.0f}, ActorMode::dynamic, 5000.0f, {}});
  s.steps(30);
  s.walk({1.5f, 0.0f, 0.0f});
  s.steps(120);
  EXPECT_NEAR(s.position(s.who).y, OFFSET, 0.003f);
  EXPECT_LT(s.position(s.who).x, s.position(crate).x - 0.5f);
}

TEST(Character, SlidesAlongAWallItWalksIntoAtAnAngle) {
  Walker s;
  ASSERT_TRUE(add_blockers(s.p(), {3.0f, 1.5f, 0.0f}, {2.0f, 3.0f, 40.0f}, 0.0f));
  s.steps(5);
  s.walk({2.0f, 0.0f, -2.0f});
  s.steps(120);
  const glm::vec3 p = s.position(s.who);
  EXPECT_NEAR(p.x, 2.0f - RADIUS - OFFSET, 0.002f);
  EXPECT_LT(p.z, -3.0f);  // kept moving along the wall
}

TEST(Character, ClimbsGentleSlopesButNotSteepOnes) {
  struct Case {
    float degrees;
    bool climbs;
  };
  for (const Case c : {Case{20.0f, true}, Case{40.0f, true}, Case{50.0f, false}, Case{60.0f, false}}) {
    SCOPED_TRACE(c.degrees);
    Walker s;
    std::vector<std::string> messages;
    auto ramp = build_collision_shapes(testing::ramp_mesh(c.degrees, -1.0f, 4.0f, 6.0f), glm::vec3(1.0f), messages);
    ASSERT_TRUE(ramp);
    ASSERT_TRUE(insert_static_collider(s.p(), ramp, Pose{}));
    s.steps(5);
    s.walk({0.0f, 0.0f, -1.5f});
    s.steps(200);
    const glm::vec3 p = s.position(s.who);
    if (c.climbs) {
      EXPECT_GT(p.y, 1.0f);
    } else {
      EXPECT_LT(p.y, 0.3f);
      EXPECT_GT(p.z, -1.5f);
    }
  }
}

TEST(Character, FallsNoFasterThanFiftyMetresASecond) {
  Scene s;
  const auto who = s.world.spawn(at({0.0f, 5000.0f, 0.0f}), Character{});
  s.steps(400);  // 0.1635 a step reaches 50 m/s after 306 steps
  const BodyEntry& e = *s.entry(who);
  EXPECT_EQ(e.character, CharacterState::airborne);
  EXPECT_EQ(e.vertical_speed, -50.0f);
}

TEST(Character, TeleportStopsTheFall) {
  Scene s;
  const auto who = s.world.spawn(at({0.0f, 100.0f, 0.0f}), Character{});
  s.steps(20);
  ASSERT_LT(s.entry(who)->vertical_speed, -3.0f);
  s.p().teleport(who, {5.0f, 200.0f, 1.0f});
  s.world.get<Transform>(who)->translation = {5.0f, 200.0f, 1.0f};
  EXPECT_EQ(s.entry(who)->vertical_speed, 0.0f);
  EXPECT_EQ(s.body(who)->pose.translation, glm::vec3(5.0f, 200.0f, 1.0f));
  s.steps(1);
  // Falls afresh from rest: one step of gravity.
  EXPECT_NEAR(s.position(who).y, 200.0f - 0.16350001f / 60.0f, 1e-4f);

  // An entity without a body is ignored.
  const auto plain = s.world.spawn(at({0.0f, 0.0f, 0.0f}));
  s.p().teleport(plain, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(s.entry(plain), nullptr);
  EXPECT_TRUE(s.p().messages.empty());
}

TEST(Character, PassesThroughASensor) {
  Walker s;
  ActorCollider sensor{ActorShape::box, {2.0f, 2.0f, 2.0f}, ActorMode::sensor, 0.0f, {0.0f, 1.0f, 0.0f}};
  s.world.spawn(at({3.0f, 0.0f, 0.0f}), sensor);
  s.steps(5);
  s.walk({2.0f, 0.0f, 0.0f});
  s.steps(180);
  EXPECT_NEAR(s.position(s.who).x, 6.0f, 0.1f);
}

}  // namespace
}  // namespace tarnwick::physics
