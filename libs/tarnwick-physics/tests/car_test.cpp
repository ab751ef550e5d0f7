// Cars: their boxes and material, their body, the velocities the step hands
// the engine, the wheel probe, and the default truck on code-built ground.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::NaN;
using testing::Scene;
using testing::Transform;

constexpr float DT = 1.0f / 60.0f;

car::Car truck(vehicle::VehicleSpec spec = {}) { return car::Car(vehicle::Vehicle(std::move(spec), GRAVITY)); }

TEST(CarBoxes, WithoutATrayOneRoundedBodyBox) {
  const vehicle::VehicleSpec spec;
  const auto boxes = car::car_boxes(spec);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].rounded);
  EXPECT_EQ(boxes[0].lo, spec.body_middle - spec.body_size * 0.5f);
  EXPECT_EQ(boxes[0].hi, spec.body_middle + spec.body_size * 0.5f);
}

TEST(CarBoxes, ATrayMakesACabAndFourTrayBoxesWithWallsReachingTheSides) {
  struct Case {
    float tray_width;
    float depth;
  };
  // A tray narrower than the body, and one wider; one whose walls stand
  // higher than the body.
  for (const Case c : {Case{1.6f, 0.5f}, Case{2.4f, 0.5f}, Case{1.6f, 0.9f}}) {
    SCOPED_TRACE(::testing::Message() << c.tray_width << " wide, " << c.depth << " deep");
    vehicle::VehicleSpec spec;
    spec.tray = vehicle::TraySpec{c.tray_width, c.depth, 2.0f, {0.0f, 1.0f, 1.2f}};
    const auto boxes = car::car_boxes(spec);
    ASSERT_EQ(boxes.size(), 5u);
    const glm::vec3 lo = spec.body_middle - spec.body_size * 0.5f;
    const glm::vec3 hi = spec.body_middle + spec.body_size * 0.5f;
    const float front = 1.2f - 1.0f, back = 1.2f + 1.0f;
    const float left = -c.tray_width * 0.5f, right = c.tray_width * 0.5f;
    const float top = 1.0f + c.depth, bottom = std::min(lo.y, 0.9f);
    EXPECT_TRUE(boxes[0].rounded);
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(boxes[i].rounded) << i;
    // Cab: the body up to the tray's front, a bulkhead at least as high as
    // the tray's walls.
    EXPECT_EQ(boxes[0].lo, lo);
    EXPECT_EQ(boxes[0].hi, glm::vec3(hi.x, std::max(hi.y, top), front));
    // Floor, sides and tail; the walls reach down through the floor, so
    // that nothing on the floor meets a wall's bottom edge.
    EXPECT_EQ(boxes[1].lo, glm::vec3(lo.x, bottom, front));
    EXPECT_EQ(boxes[1].hi, glm::vec3(hi.x, 1.0f, back + 0.1f));
    EXPECT_EQ(boxes[2].lo, glm::vec3(std::min(lo.x, left - 0.1f), bottom, front));
    EXPECT_EQ(boxes[2].hi, glm::vec3(left, top, back + 0.1f));
    EXPECT_EQ(boxes[3].lo, glm::vec3(right, bottom, front));
    EXPECT_EQ(boxes[3].hi, glm::vec3(std::max(hi.x, right + 0.1f), top, back + 0.1f));
    EXPECT_EQ(boxes[4].lo, glm::vec3(left, bottom, back));
    EXPECT_EQ(boxes[4].hi, glm::vec3(right, top, back + 0.1f));
    for (int i = 1; i < 5; ++i) {
      const glm::vec3 size = boxes[i].hi - boxes[i].lo;
      EXPECT_GE(std::min({size.x, size.y, size.z}), 0.1f - 1e-6f) << i;
    }
  }
}

TEST(CarBoxes, FrictionAndRestitutionFollowTheMass) {
  struct Case {
    float mass;
    float friction, restitution;
  };
  for (const Case c : {Case{1320.0f, 0.35f, 0.15f}, Case{2000.0f, 0.35f, 0.15f}, Case{2000.5f, 0.55f, 0.02f},
                       Case{3500.0f, 0.55f, 0.02f}}) {
    SCOPED_TRACE(c.mass);
    vehicle::VehicleSpec spec;
    spec.mass = c.mass;
    Scene s;
    const auto e = s.world.spawn(at({0.0f, 5.0f, 0.0f}), truck(spec));
    s.steps(1);
    const auto info = s.p().collider_info(s.entry(e)->collider);
    ASSERT_TRUE(info);
    EXPECT_FLOAT_EQ(info->friction, c.friction);
    EXPECT_FLOAT_EQ(info->restitution, c.restitution);
  }
}

TEST(CarBodies, ACarsBodyIsDynamicWithItsSpecsMassAndACentreOfMassOffItsOrigin) {
  Scene s;
  vehicle::VehicleSpec spec;
  spec.tray = vehicle::TraySpec{1.6f, 0.5f, 2.0f, {0.0f, 1.0f, 1.2f}};
  const auto e = s.world.spawn(at({0.0f, 50.0f, 0.0f}), truck(spec));
  s.steps(1);
  const BodyEntry* entry = s.entry(e);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, ActorMode::dynamic);
  ASSERT_EQ(entry->colliders.size(), 5u);
  ASSERT_TRUE(s.p().cars.contains(e));
  const auto body = s.body(e);
  EXPECT_EQ(body->type, BodyType::dynamic);
  EXPECT_EQ(body->mass, spec.mass);
  EXPECT_EQ(body->centre_of_mass, spec.centre);
  EXPECT_EQ(body->inertia, glm::vec3(spec.pitch_inertia, spec.yaw_inertia, spec.roll_inertia));
  EXPECT_FALSE(body->gravity);
  EXPECT_FALSE(body->may_sleep);
  EXPECT_TRUE(body->continuous);
  // The cab is a rounded box; its colliders sit where the boxes say.
  const auto boxes = car::car_boxes(spec);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto info = s.p().collider_info(entry->colliders[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pose.translation, boxes[i].centre()) << i;
    EXPECT_EQ(info->shape, i == 0 ? ShapeKind::rounded_box : ShapeKind::box) << i;
    EXPECT_EQ(s.p().collider_owners.at(entry->colliders[i]).entity, e);
  }
  const auto cab = s.p().collider_info(entry->colliders[0]);
  EXPECT_FLOAT_EQ(cab->radius, 0.08f);
  EXPECT_NEAR(cab->half_extents.x, boxes[0].half_extents().x - 0.08f, 1e-6f);
}

TEST(CarBodies, VelocitiesBetweenTwoPosesMoveTheCentreOfMass) {
  const glm::vec3 c(0.0f, 0.4f, 0.04f);
  const glm::quat q0(1.0f, 0.0f, 0.0f, 0.0f);
  // A pure translation.
  auto v = car::velocities_between(q0, {0, 0, 0}, q0, {0.1f, 0.0f, -0.2f}, c, DT);
  EXPECT_NEAR(glm::length(v.linear - glm::vec3(6.0f, 0.0f, -12.0f)), 0.0f, 1e-3f);
  EXPECT_EQ(v.angular, glm::vec3(0.0f));
  // A turn about +y moves the offset centre of mass sideways too.
  const glm::quat q1 = glm::angleAxis(0.01f, glm::vec3(0.0f, 1.0f, 0.0f));
  v = car::velocities_between(q0, {0, 0, 0}, q1, {0, 0, 0}, c, DT);
  EXPECT_NEAR(glm::length(v.angular - glm::vec3(0.0f, 0.6f, 0.0f)), 0.0f, 1e-3f);
  EXPECT_NEAR(glm::length(v.linear - (q1 * c - c) / DT), 0.0f, 1e-4f);
}

TEST(CarSteps, InTheAirTheBodyKeepsTheVehiclesOwnVelocity) {
  Scene s;
  const auto e = s.world.spawn(at({0.0f, 100.0f, 0.0f}), truck());
  s.steps(1);
  for (int i = 0; i < 3; ++i) {
    const glm::vec3 before = s.position(e);
    s.steps(1);
    const CarEntry& entry = s.p().cars.at(e);
    // The vehicle applies gravity itself; nothing else touches the body.
    EXPECT_NEAR(entry.vehicle_linear.y, -GRAVITY * DT * float(i + 2), 0.01f);
    // The engine step moved the body by the velocity set for it...
    EXPECT_NEAR(s.position(e).y - before.y, entry.set_linear.y * DT, 1e-4f);
    // ...and after it the body carries the vehicle's own velocity.
    EXPECT_NEAR(glm::length(s.body(e)->linear_velocity - entry.vehicle_linear), 0.0f, 1e-4f);
    EXPECT_FALSE(entry.stopped);
  }
}

TEST(CarSteps, ACarWhoseDynamicsFailIsStoppedAndRebuiltTellingItOnce) {
  Scene s;
  const auto e = s.world.spawn(at({0.0f, 100.0f, 0.0f}), truck());
  s.steps(10);
  ASSERT_LT(s.body(e)->linear_velocity.y, -1.0f);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto* c = s.world.get<car::Car>(e);
    // A vehicle state that is not a number gives no answer.
    c->vehicle.gravity = NaN;
    c->vehicle.wheels[0].spin = NaN;
    c->controls.throttle = 1.0f;
    s.steps(1);
    EXPECT_EQ(s.p().messages,
              std::vector<std::string>{"a car's dynamics gave no answer for a step, so it was stopped"});
    const CarEntry& entry = s.p().cars.at(e);
    EXPECT_TRUE(entry.stopped);
    EXPECT_EQ(entry.vehicle_linear, glm::vec3(0.0f));
    EXPECT_EQ(s.body(e)->linear_velocity, glm::vec3(0.0f));
    // A new vehicle from the same spec, keeping the driver's controls.
    c = s.world.get<car::Car>(e);
    EXPECT_EQ(c->vehicle.spec, vehicle::VehicleSpec{});
    EXPECT_EQ(c->vehicle.gravity, GRAVITY);
    EXPECT_TRUE(std::isfinite(c->vehicle.wheels[0].spin));
    EXPECT_EQ(c->controls.throttle, 1.0f);
    // It drives (falls) again from the next step.
    s.steps(1);
    EXPECT_LT(s.body(e)->linear_velocity.y, 0.0f);
    EXPECT_TRUE(s.p().cars.at(e).stopped);
  }
}

TEST(CarSteps, MovingACarsTransformTeleportsAndStopsIt) {
  Scene s;
  const auto e = s.world.spawn(at({0.0f, 100.0f, 0.0f}), truck());
  s.steps(20);
  ASSERT_LT(s.body(e)->linear_velocity.y, -2.0f);
  const glm::quat turned = glm::angleAxis(1.0f, glm::vec3(0.0f, 1.0f, 0.0f));
  *s.world.get<Transform>(e) = at({10.0f, 200.0f, -5.0f}, turned);
  s.steps(1);
  // At rest at the new pose, then one step of the vehicle's own gravity.
  EXPECT_NEAR(s.body(e)->linear_velocity.y, -GRAVITY * DT, 0.01f);
  EXPECT_NEAR(glm::length(s.position(e) - glm::vec3(10.0f, 200.0f, -5.0f)), 0.0f, 0.01f);
  EXPECT_NEAR(std::abs(glm::dot(s.world.get<Transform>(e)->rotation, turned)), 1.0f, 1e-5f);
}

TEST(CarSteps, ACarOutOfBoundsIsLeftOut) {
  Scene s;
  const auto e = s.world.spawn(at({NaN, 0.0f, 0.0f}), truck());
  s.steps(1);
  EXPECT_EQ(s.p().messages, std::vector<std::string>{"a car at [nan, 0, 0] is out of bounds, and was left out"});
  EXPECT_FALSE(s.world.has<car::Car>(e));
  EXPECT_EQ(s.entry(e), nullptr);
  EXPECT_FALSE(s.p().cars.contains(e));
}

TEST(WheelProbe, SeesSolidGroundOnlyWithItsNormalFacingBack) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(20.0f, 0.0f));
  ASSERT_TRUE(add_blockers(s.p(), {0.0f, 5.0f, 0.0f}, {2.0f, 2.0f, 2.0f}, 0.0f));
  s.world.spawn(at({5.0f, 0.0f, 0.0f}),
                ActorCollider{ActorShape::box, {2, 2, 2}, ActorMode::sensor, 0.0f, {0.0f, 1.0f, 0.0f}});
  const auto car = s.world.spawn(at({-5.0f, 0.5f, 0.0f}), truck());
  s.steps(1);
  const WheelProbe probe(s.p(), s.entry(car)->body);

  // Through the sensor to the ground.
  auto hit = probe.cast({5.0f, 3.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 10.0f);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->distance, 3.0f, 1e-4f);
  EXPECT_NEAR(hit->normal.y, 1.0f, 1e-4f);
  EXPECT_EQ(hit->surface, GroundSurface::asphalt);
  // Up into the blocker's underside: the normal faces back down the ray.
  hit = probe.cast({0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 10.0f);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->distance, 3.0f, 1e-4f);
  EXPECT_NEAR(hit->normal.y, -1.0f, 1e-4f);
  // Its own car is left out; another probe sees it.
  hit = probe.cast({-5.0f, 10.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 20.0f);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->distance, 10.0f, 0.05f);
  hit = WheelProbe(s.p(), std::nullopt).cast({-5.0f, 10.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 20.0f);
  ASSERT_TRUE(hit);
  EXPECT_LT(hit->distance, 9.0f);
  // Beyond its reach: nothing.
  EXPECT_FALSE(probe.cast({5.0f, 3.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 2.5f));
  // The surface lookup is asked at the point hit.
  glm::vec3 asked{0.0f};
  s.p().set_ground_surfaces([&](glm::vec3 p) {
    asked = p;
    return GroundSurface::mud;
  });
  hit = probe.cast({7.0f, 3.0f, 1.0f}, {0.0f, -1.0f, 0.0f}, 10.0f);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->surface, GroundSurface::mud);
  EXPECT_NEAR(glm::length(asked - glm::vec3(7.0f, 0.0f, 1.0f)), 0.0f, 1e-4f);
}

// The default truck on flat ground: it comes to rest on its wheels.
TEST(CarOnGround, TheDefaultTruckSettlesOnAFlatTerrainGrid) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(30.0f, 1.0f));
  const auto e = s.world.spawn(at({0.0f, 1.6f, 0.0f}), truck());
  s.steps(240);
  const auto body = s.body(e);
  EXPECT_LT(glm::length(body->linear_velocity), 0.05f);
  EXPECT_LT(glm::length(body->angular_velocity), 0.05f);
  const auto* c = s.world.get<car::Car>(e);
  for (int w = 0; w < 4; ++w) EXPECT_TRUE(c->vehicle.wheels[w].contact) << w;
  // Resting on its wheels: the body box is clear of the ground.
  const vehicle::VehicleSpec spec;
  const float bottom = s.position(e).y + spec.body_middle.y - spec.body_size.y * 0.5f;
  EXPECT_GT(bottom, 1.0f);
  EXPECT_NEAR(s.position(e).x, 0.0f, 0.05f);
  const float y = s.position(e).y;
  s.steps(60);
  EXPECT_NEAR(s.position(e).y, y, 0.005f);
  EXPECT_TRUE(s.p().messages.empty());
}

TEST(CarOnGround, TheWheelsReadTheGroundSurfacesLookup) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(30.0f, 0.0f));
  // Mud on the right of x = 0, asphalt on the left.
  s.p().set_ground_surfaces([](glm::vec3 p) { return p.x > 0.0f ? GroundSurface::mud : GroundSurface::asphalt; });
  const auto e = s.world.spawn(at({0.0f, 0.6f, 0.0f}), truck());
  s.steps(30);
  const auto* c = s.world.get<car::Car>(e);
  for (int w = 0; w < 4; ++w) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(c->vehicle.wheels[w].contact);
    // Wheels 0 and 2 are on the left, 1 and 3 on the right.
    EXPECT_EQ(c->vehicle.wheels[w].surface, w % 2 == 1 ? GroundSurface::mud : GroundSurface::asphalt);
  }
}

TEST(CarOnGround, TheDefaultTruckSettlesOnAMeshRampAndDrivesUpIt) {
  Scene s;
  add_static_collider(s.p(), testing::flat_grid(60.0f, 0.0f));
  // A 10-degree ramp rising ahead of the truck (its front faces -z).
  auto ramp = build_collision_shapes(testing::ramp_mesh(10.0f, 0.0f, 30.0f, 12.0f), glm::vec3(1.0f), s.p().messages);
  ASSERT_TRUE(ramp);
  ASSERT_TRUE(insert_static_collider(s.p(), ramp, Pose{}));
  const float grade = std::tan(glm::radians(10.0f));
  // Held on the slope by its handbrake while it settles.
  car::Car held = truck();
  held.controls.handbrake = 1.0f;
  const auto e = s.world.spawn(at({0.0f, 1.0f + 5.0f * grade, -5.0f}), std::move(held));
  s.steps(240);
  ASSERT_LT(glm::length(s.body(e)->linear_velocity), 0.05f);
  const glm::vec3 rest = s.position(e);
  EXPECT_GT(rest.y, 5.0f * grade - 0.5f);

  s.world.get<car::Car>(e)->controls = vehicle::DriveControls{.throttle = 1.0f};
  s.steps(120);
  const glm::vec3 p = s.position(e);
  EXPECT_LT(p.z, rest.z - 8.0f);
  // It climbed as far as the slope rises over the way it went.
  EXPECT_NEAR(p.y - rest.y, (rest.z - p.z) * grade, 0.3f);
  EXPECT_NEAR(p.x, 0.0f, 0.2f);
  // Still on the ramp's surface, on its wheels.
  const auto ground = s.p().surface_height(p + glm::vec3(0.0f, 10.0f, 0.0f));
  const auto* c = s.world.get<car::Car>(e);
  int touching = 0;
  for (int w = 0; w < 4; ++w) touching += c->vehicle.wheels[w].contact ? 1 : 0;
  EXPECT_GE(touching, 3);
  EXPECT_TRUE(ground);
  EXPECT_TRUE(s.p().messages.empty());
}

}  // namespace
}  // namespace tarnwick::physics
