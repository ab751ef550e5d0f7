// What rides in a truck's tray: small things against the tray's walls, on
// the truck at rest on flat ground, in the truck's own frame.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine.h"
#include "fixtures.h"
#include "tarnwick/vehicle/vehicle_spec.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::Scene;
using testing::Transform;

// The sample scene's truck: the default one with a tray behind the cab,
// its floor at 1 m, 0.35 m deep, from 0.65 m to 2.15 m along the truck.
constexpr float FLOOR = 1.0f;
constexpr float FRONT = 0.65f, BACK = 2.15f, SIDE = 0.6f;

struct Tray {
  Scene s;
  ecs::Entity truck;

  Tray() {
    add_static_collider(s.p(), testing::flat_grid(40.0f, 0.0f));
    auto spec = vehicle::spec::parse("tray 1.2 0.35 1.5 at 0 1 1.4\n");
    EXPECT_TRUE(spec);
    car::Car c(vehicle::Vehicle(*spec, GRAVITY));
    c.controls.handbrake = 1.0f;
    truck = s.world.spawn(at({0.0f, 0.6f, 0.0f}), std::move(c));
    s.steps(120);
  }

  const Transform& pose() { return *s.world.get<Transform>(truck); }
  // A thing of this size put at a point of the truck's frame, turned with
  // the truck, moving at `speed` (truck frame) against it.
  ecs::Entity put(glm::vec3 size, glm::vec3 local, glm::vec3 speed = glm::vec3(0.0f), float mass = 0.15f) {
    const Transform& t = pose();
    const auto e = s.world.spawn(at(t.translation + t.rotation * local, t.rotation),
                                 ActorCollider{ActorShape::box, size, ActorMode::dynamic, mass, {0, 0, 0}});
    s.steps(1);
    BodyRecord* body = s.p().engine().body(s.entry(e)->body);
    s.p().engine().set_velocities(*body, pose().rotation * speed, glm::vec3(0.0f));
    return e;
  }
  // Where the thing is in the truck's frame.
  glm::vec3 local(ecs::Entity e) {
    const Transform& t = pose();
    return glm::conjugate(t.rotation) * (s.position(e) - t.translation);
  }
};

// A thing lying on the floor with its end in a wall, at rest: the wall's
// contact pushes it back into the tray along the floor. A wall that only
// stood on the floor's top would touch it with its bottom face there, and
// push it down into the floor instead, letting it slide through.
TEST(TrayWalls, AThingLyingIntoAWallAtFloorLevelIsPushedBackIntoTheTray) {
  struct Case {
    const char* wall;
    glm::vec3 size;
    glm::vec3 into;  // the way into the wall
    float face;      // the wall's inner face along that way
  };
  for (const Case& c : {Case{"tail", {0.025f, 0.025f, 0.17f}, {0, 0, 1}, BACK},
                        Case{"left side", {0.17f, 0.025f, 0.025f}, {-1, 0, 0}, SIDE},
                        Case{"right side", {0.17f, 0.025f, 0.025f}, {1, 0, 0}, SIDE}}) {
    SCOPED_TRACE(c.wall);
    Tray tray;
    const float half = glm::dot(c.size, glm::abs(c.into)) * 0.5f;
    // Its end 4 cm into the wall, its centre on the floor.
    const glm::vec3 start = glm::vec3(0.0f, FLOOR + c.size.y * 0.5f, 1.4f) * (glm::vec3(1.0f) - glm::abs(c.into)) +
                            c.into * (c.face - half + 0.04f);
    const auto thing = tray.put(c.size, start);
    tray.s.steps(60);
    const glm::vec3 l = tray.local(thing);
    EXPECT_LT(glm::dot(l, c.into), c.face - half + 0.005f) << l.x << " " << l.y << " " << l.z;
    EXPECT_NEAR(l.y, FLOOR + c.size.y * 0.5f, 0.01f);
  }
}

// The body is lower than the tray's walls; the cab in front of the tray
// stands as high as they do, so what slides forward in a hard stop meets
// it even above the body's top.
TEST(TrayWalls, TheCabIsABulkheadAsHighAsTheWalls) {
  Tray tray;
  const vehicle::VehicleSpec body;
  const float body_top = body.body_middle.y + body.body_size.y * 0.5f;
  ASSERT_LT(body_top, FLOOR + 0.3f);
  const auto thing = tray.put({0.1f, 0.1f, 0.1f}, {0.0f, body_top + 0.1f, 1.0f}, {0.0f, 1.0f, -4.0f}, 1.0f);
  tray.s.steps(90);
  const glm::vec3 l = tray.local(thing);
  EXPECT_GT(l.z, FRONT) << l.x << " " << l.y << " " << l.z;
  EXPECT_NEAR(l.y, FLOOR + 0.05f, 0.01f) << "it falls back onto the floor";
}

// Thrown at a wall faster than the wall is thick, within one step: the
// thing meets the wall all the same and stays in the tray.
TEST(TraySweep, AThinThingThrownAtAWallStopsAtIt) {
  struct Case {
    const char* wall;
    glm::vec3 size;
    glm::vec3 way;   // the way it is thrown
    float speed;     // m/s against the truck
  };
  const glm::vec3 across{0.17f, 0.025f, 0.025f}, along{0.025f, 0.025f, 0.17f};
  for (const Case& c : {Case{"tail", across, {0, 0, 1}, 6.0f}, Case{"tail", across, {0, 0, 1}, 20.0f},
                        Case{"tail, end on", along, {0, 0, 1}, 12.0f}, Case{"cab", across, {0, 0, -1}, 20.0f},
                        Case{"left side", along, {-1, 0, 0}, 20.0f}, Case{"right side", along, {1, 0, 0}, 20.0f}}) {
    SCOPED_TRACE(::testing::Message() << c.wall << " at " << c.speed << " m/s");
    Tray tray;
    // From the middle of the tray, a little above the floor.
    const auto thing = tray.put(c.size, {0.0f, FLOOR + 0.05f, 1.4f}, c.way * c.speed);
    std::optional<glm::vec3> out;
    for (int i = 0; i < 90 && !out; ++i) {
      tray.s.steps(1);
      const glm::vec3 l = tray.local(thing);
      if (!(std::fabs(l.x) < SIDE + 0.01f && l.z > FRONT - 0.01f && l.z < BACK + 0.01f)) out = l;
    }
    EXPECT_FALSE(out) << "out of the tray at " << out->x << " " << out->y << " " << out->z;
    const glm::vec3 l = tray.local(thing);
    EXPECT_NEAR(l.y, FLOOR + 0.0125f, 0.01f) << "it comes to rest on the floor";
  }
}

}  // namespace
}  // namespace tarnwick::physics
