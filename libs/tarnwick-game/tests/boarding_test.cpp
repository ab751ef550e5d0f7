// Getting out of the truck and back in, and putting a car down at a kept
// place.

#include "tarnwick/game/boarding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "driving_fixtures.h"
#include "tarnwick/game/camera.h"

namespace tarnwick::game::boarding {
namespace {

using physics::car::Car;
using testing::at;
using testing::Transform;
using world::input::Idle;

constexpr float PI = std::numbers::pi_v<float>;

// Takes degrees and converts them, since angleAxis wants radians. A positive turn about y swings
// the truck's nose from -z towards -x, which is to the left.
glm::quat turn(float degrees, glm::vec3 axis) { return glm::angleAxis(glm::radians(degrees), axis); }

TEST(WalkerBeside, UprightBesideTheTrucksLeftDoorHoweverItLeans) {
  const glm::vec3 y(0, 1, 0), x(1, 0, 0), z(0, 0, 1);
  struct Case {
    const char* what;
    glm::quat truck;
    glm::vec3 expected;
    float heading;
  };
  // The truck stands at (10, 0, 20), so the first row puts the walker at (-1.95, 0.35, 0.3) from
  // it. A turn of 90 maps that offset to (0.3, 0.35, 1.95) and a turn of 180 to (1.95, 0.35,
  // -0.3). The rows with pitch or roll expect the same place as the plain 90 turn, because the
  // heading alone may carry the offset.
  const Case cases[] = {
      {"heading 0", glm::quat(1, 0, 0, 0), {8.05f, 0.35f, 20.3f}, 0.0f},
      {"turned 90", turn(90.0f, y), {10.3f, 0.35f, 21.95f}, PI / 2},
      {"turned 90, nose up 20", turn(90.0f, y) * turn(20.0f, x), {10.3f, 0.35f, 21.95f}, PI / 2},
      {"turned 90, rolled 30", turn(90.0f, y) * turn(30.0f, z), {10.3f, 0.35f, 21.95f}, PI / 2},
      {"turned 180", turn(180.0f, y), {11.95f, 0.35f, 19.7f}, PI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const physics::Pose p = walker_beside(c.truck, {10.0f, 0.0f, 20.0f});
    EXPECT_LT(glm::distance(p.translation, c.expected), 1e-4f);
    const glm::vec3 e = camera::euler_yxz(p.rotation);
    // Comparing the cosine of the difference lets angles a whole turn apart match: at 180 the
    // angle may come back as PI or as -PI.
    EXPECT_NEAR(std::cos(e.x - c.heading), 1.0f, 1e-6f) << "the truck's heading";
    EXPECT_NEAR(e.y, 0.0f, 1e-6f) << "no pitch";
    EXPECT_NEAR(e.z, 0.0f, 1e-6f) << "no roll";
    // A rotation purely about y has only y and w components, so x and z must be exactly zero and
    // not merely small.
    EXPECT_EQ(p.rotation.x, 0.0f);
    EXPECT_EQ(p.rotation.z, 0.0f);
  }
}

TEST(WithinReach, TheStraightLineDistanceCountsHeight) {
  struct Case {
    glm::vec3 walker;
    bool reach;
  };
  const float NaN = std::numeric_limits<float>::quiet_NaN();
  // The limit itself counts as within reach: 5.2 passes and 5.21 does not. With height, (3, 4, 0)
  // is 5 m away and passes, while (3, 4, 1.8) is about 5.31 m away and fails. A NaN position must
  // be refused, which holds as long as the distance is tested for being inside the reach, since
  // comparisons with NaN are false.
  const Case cases[] = {
      {{5.19f, 0, 0}, true},   {{0, 0, 5.2f}, true},  {{5.21f, 0, 0}, false},
      {{0, 5.3f, 0}, false},   {{3, 4, 0}, true},     {{3, 4, 1.8f}, false},
      {{NaN, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(within_reach({0, 0, 0}, c.walker, REACH), c.reach) << c.walker.x << " " << c.walker.y << " " << c.walker.z;
}

// A truck and its idle driver in a world with physics: bodies are made by
// the first step.
struct Pair {
  world::World world;
  std::shared_ptr<physics::PhysicsWorld> physics = std::make_shared<physics::PhysicsWorld>();
  ecs::Entity truck, walker;

  // Starts in the driving state: the walker is Idle and the truck is not. Both entities are
  // spawned before the single step, so that step gives both their bodies. The walker waits 120 m
  // up, well away from the truck and the ground.
  explicit Pair(Transform truck_pose) {
    physics::add_system(world, physics);
    physics::add_static_collider(*physics, testing::flat_ground(40.0f));
    truck = world.spawn(std::move(truck_pose), testing::truck());
    walker = world.spawn(at({0.0f, 120.0f, 0.0f}), physics::Character{0.3f, 1.8f}, Idle{});
    world.advance(1.0 / 60.0, world::Actions{});
  }
  // Works only for an entity that already has a body, which the step in the constructor provides.
  glm::vec3 body_at(ecs::Entity e) const {
    const auto& entry = physics->entity_bodies.at(e);
    return physics->body_info(entry.body)->pose.translation;
  }
};

TEST(GetOut, TheDriverStandsBesideTheTruckAndTakesTheInput) {
  Pair p(at({10.0f, 0.6f, 20.0f}, turn(90.0f, glm::vec3(0, 1, 0)) * turn(20.0f, glm::vec3(1, 0, 0))));
  // Copied after the constructor's step, which may have moved the truck from its spawn pose. The
  // copy is also what shows further down that get_out left the truck alone.
  const Transform truck = *p.world.get<Transform>(p.truck);
  ASSERT_TRUE(get_out(p.world, *p.physics, p.truck, p.walker));
  // The expected place comes from walker_beside itself; its numbers are checked in the
  // WalkerBeside test.
  const physics::Pose beside = walker_beside(truck.rotation, truck.translation);
  const Transform& w = *p.world.get<Transform>(p.walker);
  EXPECT_EQ(w.translation, beside.translation);
  EXPECT_EQ(w.rotation, beside.rotation);
  // Read before any further step, so get_out itself must have moved the body along with the
  // Transform.
  EXPECT_EQ(p.body_at(p.walker), beside.translation) << "the body went with it";
  EXPECT_TRUE(p.world.has<Idle>(p.truck));
  EXPECT_FALSE(p.world.has<Idle>(p.walker));
  EXPECT_EQ(*p.world.get<Transform>(p.truck), truck);
  // It stands on the ground after a few steps.
  for (int i = 0; i < 60; ++i) p.world.advance(1.0 / 60.0, world::Actions{});
  // The walker was put 0.35 m above the truck's origin height, so it has to drop within this one
  // second. Standing, its translation is at ground level, not at the middle of its 1.8 m.
  EXPECT_NEAR(p.world.get<Transform>(p.walker)->translation.y, 0.0f, 0.05f);
}

TEST(GetOut, RefusedWithoutTheTrucksTransform) {
  Pair p(at({10.0f, 0.6f, 20.0f}));
  // The place beside the truck is worked out from this Transform, so without it get_out has to
  // refuse before it touches the walker, its body or either Idle.
  p.world.remove<Transform>(p.truck);
  const glm::vec3 before = p.world.get<Transform>(p.walker)->translation;
  const glm::vec3 body_before = p.body_at(p.walker);
  EXPECT_FALSE(get_out(p.world, *p.physics, p.truck, p.walker));
  EXPECT_EQ(p.world.get<Transform>(p.walker)->translation, before);
  EXPECT_EQ(p.body_at(p.walker), body_before);
  EXPECT_TRUE(p.world.has<Idle>(p.walker));
  EXPECT_FALSE(p.world.has<Idle>(p.truck));
}

TEST(GetBackIn, WithinReachTheTruckTakesTheInputAndTheWalkerStaysPut) {
  struct Case {
    glm::vec3 offset;
    bool in;
  };
  // The offsets are added to the truck's position, so the same 5.2 m limit is tried sideways,
  // backwards and upwards. The last case is straight above and fails on height alone.
  for (const Case c : {Case{{5.19f, 0, 0}, true}, Case{{0, 0, -5.2f}, true}, Case{{5.21f, 0, 0}, false},
                       Case{{0, 5.3f, 0}, false}}) {
    SCOPED_TRACE(c.offset.x + c.offset.y + c.offset.z);
    world::World w;
    const auto truck = w.spawn(at({10.0f, 0.6f, 20.0f}), testing::truck(), Idle{});
    const auto walker = w.spawn(at(glm::vec3(10.0f, 0.6f, 20.0f) + c.offset));
    EXPECT_EQ(get_back_in(w, truck, walker, REACH), c.in);
    // Idle changes hands only on success. After a refusal it is still on the truck, and the walker
    // keeps the input.
    EXPECT_EQ(w.has<Idle>(truck), !c.in);
    EXPECT_EQ(w.has<Idle>(walker), c.in);
    EXPECT_EQ(w.get<Transform>(walker)->translation, glm::vec3(10.0f, 0.6f, 20.0f) + c.offset);
  }
  // Either Transform missing: refused, nothing changed.
  world::World w;
  const auto truck = w.spawn(at({0, 0, 0}), Idle{});
  // This walker has a Character but no Transform. The second call below swaps the two arguments,
  // so the missing Transform is then on the truck's side.
  const auto walker = w.spawn(physics::Character{});
  EXPECT_FALSE(get_back_in(w, truck, walker, REACH));
  EXPECT_FALSE(get_back_in(w, walker, truck, REACH));
  EXPECT_TRUE(w.has<Idle>(truck));
  EXPECT_FALSE(w.has<Idle>(walker));
}

TEST(GettingInAndOut, AnEmptyTruckHoldsItsHandbrakeAndHearsNothingUntilTheDriverIsBack) {
  testing::DriveWorld d(nullptr);
  const auto truck = d.add_truck(at({0.0f, 0.0f, 0.0f}), testing::truck());
  const auto walker = d.world.spawn(at({0.0f, 120.0f, 0.0f}), Idle{});
  // An empty physics world: the walker has no body in it, and get_out still succeeds.
  physics::PhysicsWorld physics;
  world::Actions drive;
  // The same actions are used for both steps, so any difference in the truck comes from who holds
  // Idle.
  drive.values = {{"throttle", 1.0f}};
  drive.pressed = {"tyres"};

  ASSERT_TRUE(get_out(d.world, physics, truck, walker));
  d.step(drive);
  EXPECT_EQ(d.car().controls, (vehicle::DriveControls{.handbrake = 1.0f}));
  EXPECT_FALSE(d.car().vehicle.aired_down);

  // Succeeds because get_out brought the walker down from 120 m to about 2 m from the truck, well
  // inside the reach.
  ASSERT_TRUE(get_back_in(d.world, truck, walker, REACH));
  d.step(drive);
  EXPECT_EQ(d.car().controls, (vehicle::DriveControls{.throttle = 1.0f}));
  EXPECT_TRUE(d.car().vehicle.aired_down);
}

TEST(PlaceCar, FacesTheHeadingJustAboveThePlaceAtRestAndTheLapNoLongerCounts) {
  const track::Track track = testing::circle(50.0f);
  world::World w;
  // Starts pitched by 45 degrees and scaled by 3, so the test can tell that the rotation is
  // replaced as a whole while the scale is kept.
  Transform start = at({1, 2, 3}, turn(45.0f, glm::vec3(1, 0, 0)));
  start.scale = glm::vec3(3.0f);
  const auto e = w.spawn(start, testing::moving_truck(), testing::lap_under_way(track));

  place_car(w, e, {100.0f, 5.0f, -30.0f}, 90.0f);
  const Transform& t = *w.get<Transform>(e);
  // The car is set 0.08 m above the given place, so 5 becomes 5.08.
  EXPECT_EQ(t.translation, glm::vec3(100.0f, 5.08f, -30.0f));
  // The heading is given in degrees: 90 turns the nose from -z to -x.
  EXPECT_LT(glm::distance(t.rotation * glm::vec3(0, 0, -1), glm::vec3(-1, 0, 0)), 1e-6f);
  EXPECT_EQ(t.scale, glm::vec3(3.0f));
  testing::expect_put_down(*w.get<Car>(e), *w.get<race::Lap>(e));
}

TEST(PuttingDown, AnEntityWithoutATransformIsLeftAsItIs) {
  const track::Track track = testing::circle(50.0f);
  struct Case {
    const char* what;
    // A plain function pointer, which lambdas without captures convert to. The track parameter is
    // there so that both calls share one signature; place_car ignores it.
    void (*put)(world::World&, ecs::Entity, const track::Track&);
  };
  const Case cases[] = {
      {"place_car", [](world::World& w, ecs::Entity e, const track::Track&) { place_car(w, e, {100, 5, -30}, 90.0f); }},
      {"reset_to_track", [](world::World& w, ecs::Entity e, const track::Track& t) { drive::reset_to_track(w, e, t); }},
  };
  for (const Case& c : cases) {
    world::World w;
    const auto e = w.spawn(testing::moving_truck(), testing::lap_under_way(track));
    c.put(w, e, track);
    // put_at_rest sets the gear to 0, so a gear still at 3 shows that the car was not stopped
    // either.
    EXPECT_EQ(w.get<Car>(e)->vehicle.gear, 3) << c.what;
    EXPECT_EQ(*w.get<race::Lap>(e), testing::lap_under_way(track)) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::game::boarding
