// Bodies asleep on static ground: the engine skips their pairs with it, and
// whatever wakes them finds the ground solid again.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine.h"
#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::Scene;

ActorCollider unit_box(float mass) { return ActorCollider{ActorShape::box, {1, 1, 1}, ActorMode::dynamic, mass, {}}; }

// Steps until the box sleeps; false when it never does.
bool sleep(Scene& s, ecs::Entity box, int most_steps = 900) {
  for (int i = 0; i < most_steps; ++i) {
    s.steps(1);
    if (s.body(box)->sleeping) return true;
  }
  return false;
}

struct Ground {
  const char* name;
  std::function<ColliderHandle(PhysicsWorld&)> add;
  float top;  // height of the ground under x = z = 0
};

const Ground GROUNDS[] = {
    {"terrain", [](PhysicsWorld& w) { return *add_static_collider(w, testing::flat_grid(20.0f, 2.0f)); }, 2.0f},
    {"blocker", [](PhysicsWorld& w) { return *add_blockers(w, {0.0f, 0.5f, 0.0f}, {8.0f, 1.0f, 8.0f}, 0.3f); }, 1.0f},
    {"scene mesh",
     [](PhysicsWorld& w) {
       auto shape = build_collision_shapes(testing::box_mesh({-4, -1, -4}, {4, 0, 4}), glm::vec3(1.0f), w.messages);
       return *insert_static_collider(w, shape, Pose{{1, 0, 0, 0}, {0.0f, 3.0f, 0.0f}});
     },
     3.0f},
};

TEST(SleepingOnStaticGround, TheEngineSkipsTheirPairsUntilSomethingWakesThem) {
  for (const Ground& g : GROUNDS) {
    SCOPED_TRACE(g.name);
    Scene s;
    const ColliderHandle ground = g.add(s.p());
    const auto box = s.world.spawn(at({0.2f, g.top + 2.0f, -0.3f}), unit_box(20.0f));
    ASSERT_TRUE(sleep(s, box));
    EXPECT_NEAR(s.position(box).y, g.top + 0.5f, 0.02f);

    Engine& engine = s.p().engine();
    const btCollisionObject* ground_object = engine.colliders.at(ground.id).object.get();
    const btCollisionObject* box_object = engine.body(s.entry(box)->body)->rigid.get();
    EXPECT_FALSE(engine.dispatcher.needsCollision(ground_object, box_object));

    // A second box lands on the sleeping one and wakes it; both come to rest
    // stacked on the ground, the lower one no deeper than before.
    const auto top = s.world.spawn(at({0.2f, g.top + 4.0f, -0.3f}), unit_box(20.0f));
    bool woken = false;
    for (int i = 0; i < 120 && !woken; ++i) {
      s.steps(1);
      woken = !s.body(box)->sleeping;
    }
    EXPECT_TRUE(woken);
    EXPECT_TRUE(engine.dispatcher.needsCollision(ground_object, box_object));
    ASSERT_TRUE(sleep(s, top));
    EXPECT_NEAR(s.position(box).y, g.top + 0.5f, 0.02f);
    EXPECT_NEAR(s.position(top).y, g.top + 1.5f, 0.03f);

    // Lifted by its Transform, the lower box falls back onto the ground.
    ASSERT_TRUE(sleep(s, box));
    s.world.get<testing::Transform>(box)->translation = {-2.0f, g.top + 3.0f, 2.0f};
    s.steps(1);
    EXPECT_FALSE(s.body(box)->sleeping);
    ASSERT_TRUE(sleep(s, box));
    EXPECT_NEAR(s.position(box).y, g.top + 0.5f, 0.02f);
  }
}

}  // namespace
}  // namespace tarnwick::physics
