// Actor bodies: how each collider mode is made, moves made through the
// Transform, gone entities, and actors refused as out of bounds.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::NaN;
using testing::Scene;
using testing::Transform;

// Solid and sensor both give a kinematic body with the same friction and differ in the sensor
// flag; dynamic alone changes the body's type.
TEST(ActorBodies, EachModeMakesItsBodyAndCollider) {
  struct Case {
    ActorMode mode;
    BodyType type;
    float friction;
    bool sensor;
  };
  for (const Case c : {Case{ActorMode::solid, BodyType::kinematic, 0.5f, false},
                       Case{ActorMode::dynamic, BodyType::dynamic, 0.9f, false},
                       Case{ActorMode::sensor, BodyType::kinematic, 0.5f, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Scene s;
    // A capsule of radius 0.4 and height 2 offset by `at`: its segment's
    // half length is 0.6 and its bottom sits at the origin plus `at`.
    const ActorCollider collider{ActorShape::capsule, {0.4f, 2.0f, 9.0f}, c.mode, 30.0f, {1.0f, 0.0f, 0.0f}};
    const auto e = s.world.spawn(at({0.0f, 50.0f, 0.0f}), collider);
    // One step is enough: it makes the body and then runs the engine, so a dynamic actor is
    // already falling when it is checked.
    s.steps(1);
    const BodyEntry* entry = s.entry(e);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, c.mode);
    EXPECT_EQ(entry->character, CharacterState::none);
    ASSERT_EQ(entry->colliders.size(), 1u);
    EXPECT_EQ(entry->collider, entry->colliders[0]);
    const auto body = s.body(e);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->type, c.type);
    const auto info = s.p().collider_info(entry->collider);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->shape, ShapeKind::capsule);
    EXPECT_FLOAT_EQ(info->radius, 0.4f);
    // Half the height less the radius: 2.0 * 0.5 - 0.4. The 9.0 in the size's z plays no part for
    // a capsule.
    EXPECT_FLOAT_EQ(info->half_height, 0.6f);
    // The pose is relative to the body, so the spawn height of 50 does not show: x is the offset,
    // and y is 0.6 + 0.4.
    EXPECT_EQ(info->pose.translation, glm::vec3(1.0f, 1.0f, 0.0f));
    EXPECT_FLOAT_EQ(info->friction, c.friction);
    EXPECT_EQ(info->restitution, 0.0f);
    EXPECT_EQ(info->sensor, c.sensor);
    EXPECT_EQ(info->events, c.sensor);
    const ColliderOwner owner = s.p().collider_owners.at(entry->collider);
    EXPECT_EQ(owner.entity, e);
    EXPECT_EQ(owner.sensor, c.sensor);
    if (c.type == BodyType::dynamic) {
      EXPECT_FLOAT_EQ(body->mass, 30.0f);
      EXPECT_TRUE(body->continuous);
      EXPECT_FLOAT_EQ(body->linear_damping, 0.05f);
      EXPECT_FLOAT_EQ(body->angular_damping, 0.6f);
      EXPECT_LT(body->linear_velocity.y, 0.0f);  // falling
    } else {
      EXPECT_EQ(body->pose.translation, glm::vec3(0.0f, 50.0f, 0.0f));  // stays put
    }
  }
}

// The box is listed first and the capsule second, whatever the order in which the components are
// given to spawn; the indices below depend on it. The sensor's mass of 0 is accepted because only
// dynamic bodies need one.
TEST(ActorBodies, ACharacterWithAnActorColliderHasBoth) {
  Scene s;
  const auto e = s.world.spawn(at({0.0f, 10.0f, 0.0f}), Character{0.3f, 1.8f},
                               ActorCollider{ActorShape::box, {1, 1, 1}, ActorMode::sensor, 0.0f, {}});
  s.steps(1);
  const BodyEntry* entry = s.entry(e);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->colliders.size(), 2u);
  EXPECT_EQ(entry->collider, entry->colliders[1]);  // the capsule moves it
  // There is no ground in this scene, so the first move leaves the character airborne.
  EXPECT_EQ(entry->character, CharacterState::airborne);
  EXPECT_TRUE(s.p().collider_owners.at(entry->colliders[0]).sensor);
  EXPECT_FALSE(s.p().collider_owners.at(entry->colliders[1]).sensor);
  const auto capsule = s.p().collider_info(entry->colliders[1]);
  ASSERT_TRUE(capsule);
  // The capsule's foot is at the entity's origin, so its centre is at half the height of 1.8.
  EXPECT_EQ(capsule->pose.translation, glm::vec3(0.0f, 0.9f, 0.0f));
}

TEST(ActorBodies, ADynamicBoxSettlesOnTheTerrain) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(20.0f, 2.0f));
  const auto box = s.world.spawn(at({0.3f, 6.0f, -0.7f}),
                                 ActorCollider{ActorShape::box, {1.0f, 1.0f, 1.0f}, ActorMode::dynamic, 20.0f, {}});
  // Four seconds, while the fall of 3.5 m to the ground takes less than one; the rest is time to
  // settle.
  s.steps(240);
  // The terrain is at 2.0 and the box's centre is half its height of 1.0 above that.
  EXPECT_NEAR(s.position(box).y, 2.5f, 0.02f);
  EXPECT_NEAR(s.position(box).x, 0.3f, 0.05f);
  EXPECT_LT(glm::length(s.body(box)->linear_velocity), 0.05f);
}

TEST(ActorBodies, MovingASolidActorsTransformMovesItsBodyInTheSameStep) {
  Scene s;
  const auto e =
      s.world.spawn(at({0.0f, 1.0f, 0.0f}), ActorCollider{ActorShape::box, {1, 1, 1}, ActorMode::solid, 0.0f, {}});
  s.steps(1);
  const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
  *s.world.get<Transform>(e) = at({2.0f, 1.0f, 3.0f}, turned);
  // The new pose is handed over before the engine runs, so this single step already takes the body
  // there.
  s.steps(1);
  const auto body = s.body(e);
  ASSERT_TRUE(body);
  EXPECT_NEAR(glm::length(body->pose.translation - glm::vec3(2.0f, 1.0f, 3.0f)), 0.0f, 1e-5f);
  // The absolute value is taken because q and -q are the same rotation.
  EXPECT_NEAR(std::abs(glm::dot(body->pose.rotation, turned)), 1.0f, 1e-5f);
  // A kinematic body keeps its own Transform; the step writes nothing back.
  EXPECT_EQ(s.world.get<Transform>(e)->translation, glm::vec3(2.0f, 1.0f, 3.0f));
}

TEST(ActorBodies, MovingADynamicActorsTransformTeleportsAndStopsIt) {
  Scene s;
  const auto e =
      s.world.spawn(at({0.0f, 100.0f, 0.0f}), ActorCollider{ActorShape::box, {1, 1, 1}, ActorMode::dynamic, 5.0f, {}});
  s.steps(30);
  // Thirty steps of gravity give about 4.9 m/s, a little less with damping. The check makes sure
  // there is a speed to lose before the teleport.
  ASSERT_LT(s.body(e)->linear_velocity.y, -4.0f);
  s.world.get<Transform>(e)->translation = {5.0f, 50.0f, 5.0f};
  s.steps(1);
  const auto body = s.body(e);
  // Back at rest at the new place, then one step of gravity.
  EXPECT_NEAR(body->linear_velocity.y, -GRAVITY / 60.0f, 0.01f);
  // One step from rest falls about 0.003 m, well inside the tolerance.
  EXPECT_NEAR(glm::length(body->pose.translation - glm::vec3(5.0f, 50.0f, 5.0f)), 0.0f, 0.01f);
  // Exact equality holds because the write-back copies the engine's pose into the Transform.
  EXPECT_EQ(s.position(e), body->pose.translation);
}

TEST(ActorBodies, AMoveOutOfBoundsIsIgnoredAndToldOnce) {
  Scene s;
  const auto e =
      s.world.spawn(at({0.0f, 1.0f, 0.0f}), ActorCollider{ActorShape::box, {1, 1, 1}, ActorMode::solid, 0.0f, {}});
  s.steps(1);
  s.world.get<Transform>(e)->translation = {NaN, 1.0f, 0.0f};
  // The NaN stays in the Transform for all three steps, so the single message below shows that the
  // same refused pose is recognised each time.
  s.steps(3);
  EXPECT_EQ(s.p().messages, std::vector<std::string>{"a move to [nan, 1, 0] is out of bounds, and was ignored"});
  EXPECT_EQ(s.body(e)->pose.translation, glm::vec3(0.0f, 1.0f, 0.0f));
  // A different bad pose is reported anew, even though no good one came between.
  s.world.get<Transform>(e)->translation = {0.0f, 3'000'000.0f, 0.0f};
  s.steps(1);
  EXPECT_EQ(s.p().messages.back(), "a move to [0, 3000000, 0] is out of bounds, and was ignored");
  s.world.get<Transform>(e)->translation = {0.0f, 2.0f, 0.0f};
  s.steps(1);
  // Still two messages: the accepted move is silent, and it takes the body from the last good pose
  // straight to the new one.
  EXPECT_EQ(s.p().messages.size(), 2u);
  EXPECT_NEAR(s.body(e)->pose.translation.y, 2.0f, 1e-6f);

  // A teleport out of bounds is refused likewise.
  s.p().teleport(e, {0.0f, -2'000'000.0f, 0.0f});
  EXPECT_EQ(s.p().messages.back(), "a teleport to [0, -2000000, 0] is out of bounds, and was ignored");
  EXPECT_NEAR(s.body(e)->pose.translation.y, 2.0f, 1e-6f);
}

TEST(ActorBodies, OutOfBoundsActorsLoseTheirComponentsWithASentence) {
  // Acceptable in each respect, so that every case built from it fails for the one thing it
  // changes.
  const ActorCollider fine{ActorShape::box, {1, 1, 1}, ActorMode::dynamic, 10.0f, {}};
  struct Case {
    const char* name;
    std::optional<ActorCollider> collider;
    std::optional<Character> character;
    Transform transform;
    std::string message;
  };
  // Changes a copy, leaving `fine` as it is for the other cases.
  auto with = [&](auto change) {
    ActorCollider c = fine;
    change(c);
    return c;
  };
  // The position is fine here, so the message prints ordinary numbers although the rotation caused
  // the refusal.
  Transform nan_rotation = at({1, 2, 3});
  nan_rotation.rotation.w = NaN;
  const Case cases[] = {
      {"weightless dynamic", with([](ActorCollider& c) { c.mass = 0.0f; }), std::nullopt, at({1, 2, 3}),
       "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
      {"box of no width", with([](ActorCollider& c) { c.size.x = 0.0f; }), std::nullopt, at({1, 2, 3}),
       "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
      {"capsule not a number", with([](ActorCollider& c) { c.shape = ActorShape::capsule, c.size.y = NaN; }),
       std::nullopt, at({1, 2, 3}), "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
      {"offset too far", with([](ActorCollider& c) { c.at.z = 1'500'000.0f; }), std::nullopt, at({1, 2, 3}),
       "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
      {"character of no radius", std::nullopt, Character{0.0f, 1.8f}, at({1, 2, 3}),
       "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
      {"placed too far", fine, Character{}, at({1, 2, 1e7f}),
       "an actor at [1, 2, 10000000] is out of bounds, and collides with nothing"},
      {"rotation not a number", fine, std::nullopt, nan_rotation,
       "an actor at [1, 2, 3] is out of bounds, and collides with nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const auto e = s.world.spawn(c.transform);
    // The components are inserted one by one because each case may lack either of them.
    if (c.collider) s.world.insert(e, *c.collider);
    if (c.character) s.world.insert(e, *c.character);
    // The second step would repeat the message if the refused components were still on the entity.
    s.steps(2);
    EXPECT_EQ(s.p().messages, std::vector<std::string>{c.message});
    EXPECT_EQ(s.entry(e), nullptr);
    EXPECT_FALSE(s.world.has<ActorCollider>(e));
    EXPECT_FALSE(s.world.has<Character>(e));
  }
}

TEST(ActorBodies, AGoneEntityLosesItsBody) {
  Scene s;
  const auto e = s.world.spawn(at({0.0f, 1.0f, 0.0f}), Character{});
  const auto keep = s.world.spawn(at({5.0f, 1.0f, 0.0f}), Character{});
  s.steps(1);
  // A copy, because the step after the despawn erases the entry from the map, and its handles are
  // still needed for the checks.
  const BodyEntry gone_entry = *s.entry(e);
  s.world.despawn(e);
  // A new entity may take the gone one's slot; it is a different entity.
  const auto next = s.world.spawn(at({9.0f, 1.0f, 0.0f}), Character{});
  s.steps(1);
  EXPECT_FALSE(s.p().body_info(gone_entry.body));
  for (ColliderHandle h : gone_entry.colliders) {
    EXPECT_FALSE(s.p().contains(h));
    // The owners are dropped at the end of the same step that removes the body, after the touch
    // events have gone out.
    EXPECT_FALSE(s.p().collider_owners.contains(h));
  }
  EXPECT_NE(s.entry(keep), nullptr);
  ASSERT_NE(s.entry(next), nullptr);
  // Even if the new entity reuses the slot, its body has a handle of its own, so an old handle
  // cannot reach it.
  EXPECT_NE(s.entry(next)->body, gone_entry.body);
}

}  // namespace
}  // namespace tarnwick::physics
