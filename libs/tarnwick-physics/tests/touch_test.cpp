// Touch events: sensors telling when something starts and stops touching
// them, in pair order, seen by readers of every stage exactly once.

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace tarnwick::physics {
namespace {

using testing::at;
using testing::Scene;
using testing::Transform;
using testing::Walk;

struct Read {
  std::uint64_t step;
  TouchEvent event;
};

// A scene with a reader in the first stage (before physics) and one in the
// third (after it), each keeping what it read and when.
struct Touches : Scene {
  std::shared_ptr<std::vector<Read>> early = std::make_shared<std::vector<Read>>();
  std::shared_ptr<std::vector<Read>> late = std::make_shared<std::vector<Read>>();

  Touches() {
    add_static_collider(p(), testing::flat_grid());
    world.schedule().add_system(0, "early", [out = early](world::World& w) {
      for (const TouchEvent& e : w.read<TouchEvent>()) out->push_back({w.step(), e});
    });
    world.schedule().add_system(2, "touches", [out = late](world::World& w) {
      for (const TouchEvent& e : w.read<TouchEvent>()) out->push_back({w.step(), e});
    });
  }

  static std::vector<TouchEvent> events(const std::vector<Read>& reads) {
    std::vector<TouchEvent> out;
    for (const Read& r : reads) out.push_back(r.event);
    return out;
  }
};

ActorCollider sensor_box(glm::vec3 size) {
  return ActorCollider{ActorShape::box, size, ActorMode::sensor, 0.0f, {0.0f, size.y * 0.5f, 0.0f}};
}

TEST(Touches, ThePhysicsSystemRunsInTheSecondStage) {
  Touches s;
  EXPECT_EQ(s.world.schedule().names(1), std::vector<std::string_view>{"physics"});
}

TEST(Touches, ACharacterWalkingThroughASensorBeginsAndEndsOneTouch) {
  Touches s;
  const auto sensor = s.world.spawn(at({3.0f, 0.0f, 0.0f}), sensor_box({1.0f, 2.0f, 4.0f}));
  const auto walker = s.world.spawn(at({0.0f, 0.02f, 0.0f}), Character{}, Walk{2.0f, 0.0f, 0.0f});
  s.steps(240);
  ASSERT_GT(s.position(walker).x, 5.0f);  // walked through it
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, walker, true}, {sensor, walker, false}}));
  EXPECT_EQ(Touches::events(*s.early), Touches::events(*s.late));
  // The third stage reads them in the step that sent them, the first stage
  // in the step after.
  const auto* queue = s.world.queue<TouchEvent>();
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(s.late->size(), 2u);
  EXPECT_EQ((*s.early)[0].step, (*s.late)[0].step + 1);
  EXPECT_EQ((*s.early)[1].step, (*s.late)[1].step + 1);
  EXPECT_LT((*s.late)[0].step, (*s.late)[1].step);
}

TEST(Touches, StampedWithTheStepAndTheSecondStage) {
  Touches s;
  s.world.spawn(at({0.0f, 0.0f, 0.0f}), sensor_box({2.0f, 2.0f, 2.0f}));
  s.world.spawn(at({0.0f, 0.02f, 0.0f}), Character{});
  s.steps(1);
  const auto* queue = s.world.queue<TouchEvent>();
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue->entries().size(), 1u);
  EXPECT_EQ(queue->entries()[0].stamp, s.world.step());
  EXPECT_EQ(queue->entries()[0].stage, 2);
  EXPECT_EQ(s.late->size(), 1u);
  EXPECT_TRUE(s.early->empty());
}

TEST(Touches, TwoOverlappingSensorsEachTellTheFirstMadeFirst) {
  Touches s;
  const auto a = s.world.spawn(at({0.0f, 5.0f, 0.0f}), sensor_box({2.0f, 2.0f, 2.0f}));
  const auto b = s.world.spawn(at({1.0f, 5.0f, 0.0f}), sensor_box({2.0f, 2.0f, 2.0f}));
  s.steps(1);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{a, b, true}, {b, a, true}}));
  s.late->clear();
  // Moving B away through its Transform ends the touch.
  s.world.get<Transform>(b)->translation = {10.0f, 5.0f, 0.0f};
  s.steps(1);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{a, b, false}, {b, a, false}}));
}

TEST(Touches, DespawningWhatTouchesASensorEndsTheTouch) {
  Touches s;
  const auto sensor = s.world.spawn(at({0.0f, 0.0f, 0.0f}), sensor_box({2.0f, 2.0f, 2.0f}));
  const auto box = s.world.spawn(at({0.0f, 0.5f, 0.0f}),
                                 ActorCollider{ActorShape::box, {0.5f, 0.5f, 0.5f}, ActorMode::solid, 0.0f, {}});
  s.steps(2);
  ASSERT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, box, true}}));
  s.late->clear();
  s.world.despawn(box);
  s.steps(1);
  // The gone collider's owner is still known when its touch ends, and is
  // forgotten at the end of the step.
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, box, false}}));
  EXPECT_EQ(s.entry(box), nullptr);
  for (const auto& [handle, owner] : s.p().collider_owners) EXPECT_NE(owner.entity, box);
  EXPECT_TRUE(s.p().pending_owner_removals.empty());
}

TEST(Touches, ASensorTouchingATruckNamesTheTruck) {
  Touches s;
  const auto truck = s.world.spawn(at({0.0f, 0.5f, 0.0f}), car::Car(vehicle::Vehicle(vehicle::VehicleSpec{}, GRAVITY)));
  const auto sensor = s.world.spawn(at({0.0f, 0.0f, -2.0f}), sensor_box({4.0f, 3.0f, 2.0f}));
  s.steps(2);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, truck, true}}));
  s.late->clear();
  s.world.get<Transform>(sensor)->translation = {0.0f, 0.0f, -20.0f};
  s.steps(1);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, truck, false}}));
}

TEST(Touches, NoEventsWithoutASensorOrFromStaticGround) {
  Touches s;
  // A sensor sunk into the terrain and a blocker: static ground is not
  // tested against sensors.
  ASSERT_TRUE(add_blockers(s.p(), {10.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.0f));
  s.world.spawn(at({10.0f, -1.0f, 0.0f}), sensor_box({4.0f, 3.0f, 4.0f}));
  // A dynamic box landing on a solid actor: two solids touching.
  s.world.spawn(at({0.0f, 0.0f, 0.0f}),
                ActorCollider{ActorShape::box, {2.0f, 1.0f, 2.0f}, ActorMode::solid, 0.0f, {0.0f, 0.5f, 0.0f}});
  const auto falling = s.world.spawn(at({0.0f, 3.0f, 0.0f}),
                                     ActorCollider{ActorShape::box, {0.5f, 0.5f, 0.5f}, ActorMode::dynamic, 10.0f, {}});
  s.steps(90);
  EXPECT_LT(s.position(falling).y, 1.5f);  // it did land
  EXPECT_TRUE(s.late->empty());
  EXPECT_TRUE(s.early->empty());
}

// Something crossing a few sensors among 1,600 others: one row of the
// others runs on each side of its way, close but not touching, the rest
// fill the ground around. Each touch begins and ends exactly once, in the
// order crossed, whether the mover or what it crosses is the sensor, and a
// touch held by a body asleep inside a sensor lasts.
struct Crossing {
  const char* name;
  // Makes what is crossed, in order, and returns the mover.
  std::function<ecs::Entity(Touches&, std::vector<ecs::Entity>&)> make;
  // Moves the mover before step `i`, when it is moved through its Transform.
  std::function<void(Touches&, ecs::Entity, int)> move;
  int steps;
  // The events, as indices into what is crossed; -1 is the mover.
  struct Expected {
    int sensor, other;
    bool began;
  };
  std::vector<Expected> events;
};

constexpr int MOVER = -1;

void spread_sensors(Touches& s) {
  for (int i = 0; i < 40; ++i)
    for (int k = 0; k < 40; ++k) {
      const float z = (k < 20 ? -1.3f : 1.3f) + 2.0f * static_cast<float>(k < 20 ? -(k % 20) : k % 20);
      s.world.spawn(at({-20.0f + 1.5f * static_cast<float>(i), 0.0f, z}), sensor_box({1.0f, 4.0f, 1.0f}));
    }
}

ActorCollider small_box() { return ActorCollider{ActorShape::box, glm::vec3(0.5f), ActorMode::dynamic, 10.0f, {}}; }

const Crossing CROSSINGS[] = {
    {"a character walks through three sensors",
     [](Touches& s, std::vector<ecs::Entity>& crossed) {
       for (float x : {3.0f, 6.0f, 9.0f}) crossed.push_back(s.world.spawn(at({x, 0.0f, 0.0f}), sensor_box({1, 2, 1})));
       return s.world.spawn(at({0.0f, 0.02f, 0.0f}), Character{}, Walk{2.0f, 0.0f, 0.0f});
     },
     nullptr,
     360,
     {{0, MOVER, true}, {0, MOVER, false}, {1, MOVER, true}, {1, MOVER, false}, {2, MOVER, true}, {2, MOVER, false}}},
    {"a box falls through three sensors and sleeps inside a fourth",
     [](Touches& s, std::vector<ecs::Entity>& crossed) {
       for (float y : {11.0f, 7.0f, 3.0f, 0.0f}) crossed.push_back(s.world.spawn(at({0, y, 0}), sensor_box({1, 1, 1})));
       return s.world.spawn(at({0.0f, 14.0f, 0.0f}), small_box());
     },
     nullptr,
     600,
     {{0, MOVER, true},
      {0, MOVER, false},
      {1, MOVER, true},
      {1, MOVER, false},
      {2, MOVER, true},
      {2, MOVER, false},
      {3, MOVER, true}}},
    {"a sensor moved over three boxes asleep on the ground",
     [](Touches& s, std::vector<ecs::Entity>& crossed) {
       for (float x : {3.0f, 6.0f, 9.0f}) crossed.push_back(s.world.spawn(at({x, 0.25f, 0.0f}), small_box()));
       return s.world.spawn(at({0.0f, 0.0f, 0.0f}), sensor_box({1, 1, 1}));
     },
     [](Touches& s, ecs::Entity mover, int i) {
       if (i >= 300) s.world.get<Transform>(mover)->translation.x = 0.05f * static_cast<float>(i - 300);
     },
     600,
     {{MOVER, 0, true}, {MOVER, 0, false}, {MOVER, 1, true}, {MOVER, 1, false}, {MOVER, 2, true}, {MOVER, 2, false}}},
    {"a sensor moved over three sensors",
     [](Touches& s, std::vector<ecs::Entity>& crossed) {
       for (float x : {3.0f, 6.0f, 9.0f}) crossed.push_back(s.world.spawn(at({x, 0.0f, 0.0f}), sensor_box({1, 1, 1})));
       return s.world.spawn(at({0.0f, 0.0f, 0.0f}), sensor_box({1, 1, 1}));
     },
     [](Touches& s, ecs::Entity mover, int i) {
       s.world.get<Transform>(mover)->translation.x = 0.05f * static_cast<float>(i);
     },
     300,
     // The pair's first-made sensor tells first.
     {{0, MOVER, true},
      {MOVER, 0, true},
      {0, MOVER, false},
      {MOVER, 0, false},
      {1, MOVER, true},
      {MOVER, 1, true},
      {1, MOVER, false},
      {MOVER, 1, false},
      {2, MOVER, true},
      {MOVER, 2, true},
      {2, MOVER, false},
      {MOVER, 2, false}}},
};

TEST(Touches, CrossingSensorsAmongManyGivesEachTouchOnceInOrder) {
  for (const Crossing& c : CROSSINGS) {
    SCOPED_TRACE(c.name);
    Touches s;
    spread_sensors(s);
    std::vector<ecs::Entity> crossed;
    const ecs::Entity mover = c.make(s, crossed);
    for (int i = 0; i < c.steps; ++i) {
      if (c.move) c.move(s, mover, i);
      s.steps(1);
    }
    std::vector<TouchEvent> expected;
    const auto entity = [&](int i) { return i == MOVER ? mover : crossed[static_cast<std::size_t>(i)]; };
    for (const Crossing::Expected& e : c.events) expected.push_back({entity(e.sensor), entity(e.other), e.began});
    EXPECT_EQ(Touches::events(*s.late), expected);
  }
}

TEST(Touches, ABodyAsleepInsideASensorStaysTouchingUntilTheSensorMovesAway) {
  Touches s;
  spread_sensors(s);
  const auto sensor = s.world.spawn(at({0.0f, 0.0f, 0.0f}), sensor_box({2.0f, 2.0f, 1.0f}));
  const auto box = s.world.spawn(at({0.0f, 1.0f, 0.0f}), small_box());
  s.steps(300);
  ASSERT_TRUE(s.body(box)->sleeping);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, box, true}}));
  s.late->clear();
  s.world.get<Transform>(sensor)->translation = {0.0f, 5.0f, 0.0f};
  s.steps(1);
  EXPECT_TRUE(s.body(box)->sleeping);
  EXPECT_EQ(Touches::events(*s.late), (std::vector<TouchEvent>{{sensor, box, false}}));
}

}  // namespace
}  // namespace tarnwick::physics
