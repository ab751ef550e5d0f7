// The helpers the play screen calls between frames: the game log's order
// and its cap, spawned things, poses read and written, heights, and getting
// out of the truck and back in through the Game.

#include <gtest/gtest.h>

#include <cmath>

#include "nan.h"
#include "play_fixtures.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/world/name.h"

namespace tarnwick::game {
namespace {

using input::InputState;
using play::Game;
using play::LogEntry;
using testing::FakeInstances;
using testing::Gameplay;
using testing::made;
using testing::NaN;
using testing::STEP;
using world::transform::Transform;


// Actors are placed in the order of their lines, so placed[0] is the crab and placed[1] the other
// one. Neither has a script, a vehicle or a camera, so what a test finds in the log it has put
// there itself.
Gameplay crab_and_nameless() {
  Gameplay g;
  g.add("scene.game", "actor crab.actor 0 0 0 0\nactor nameless.actor 1 0 0 0\n");
  g.add("crab.actor", "name crab\n");
  g.add("nameless.actor", "name x\n");
  return g;
}

// The queue is copied into a vector so that one comparison with a literal list checks length,
// order, text and flag together.
std::vector<LogEntry> queue_of(const Game& game) { return {game.log_queue.begin(), game.log_queue.end()}; }

TEST(GameLog, SourcesAreDrainedInTheirOrder) {
  FakeInstances scene;
  Game game = made(crab_and_nameless(), scene);
  const ecs::Entity crab = game.placed[0].entity;
  const ecs::Entity nameless = game.placed[1].entity;
  // With its Name gone, the entity still exists but has nothing to print. The line then keeps its
  // separators around an empty name: "step 42, : on_tick: boom".
  game.world.remove<world::name::Name>(nameless);
  {
    // The braces end this borrow before flush_log drains the same host.
    auto host = game.script_host.borrow();
    host->log_lines.push_back({"hello", crab, 3});
    // The step and the entity are both optional. With both, the text gets the prefix "step 42,
    // crab: "; with neither, as in the third problem, it stands bare.
    host->problems.push_back({42, "on_tick: boom", nullptr, crab});
    host->problems.push_back({42, "on_tick: boom", nullptr, nameless});
    host->problems.push_back({std::nullopt, "s.star: it does not load", nullptr, std::nullopt});
    host->dropped_lines = 7;
  }
  game.laps->push_back("lap 1 started");
  game.physics->messages.push_back("a teleport to [0, 0, 0] is out of bounds, and was ignored");
  game.flush_log();
  // The order is problems, script lines, laps, physics messages, then the count of dropped lines,
  // whatever order they were pushed in: the script's "hello" went in first and comes out fourth.
  // The flag is false for script and lap lines only.
  EXPECT_EQ(queue_of(game), (std::vector<LogEntry>{
                                {"step 42, crab: on_tick: boom", true},
                                {"step 42, : on_tick: boom", true},
                                {"s.star: it does not load", true},
                                {"crab: hello", false},
                                {"lap 1 started", false},
                                {"a teleport to [0, 0, 0] is out of bounds, and was ignored", true},
                                {"7 more lines dropped", true},
                            }));
  // Every source is left empty.
  EXPECT_TRUE(game.laps->empty());
  EXPECT_TRUE(game.physics->messages.empty());
  auto host = game.script_host.borrow();
  EXPECT_TRUE(host->problems.empty());
  EXPECT_TRUE(host->log_lines.empty());
  EXPECT_EQ(host->dropped_lines, 0u);
}

TEST(GameLog, TheQueueKeepsItsNewest200) {
  FakeInstances scene;
  Game game = made(crab_and_nameless(), scene);
  // 150 old and 100 new entries make 250, so the oldest 50, "old 0" to "old 49", must go to keep
  // 200.
  for (int i = 0; i < 150; ++i) game.log_queue.push_back({"old " + std::to_string(i), false});
  for (int i = 0; i < 100; ++i) game.laps->push_back("new " + std::to_string(i));
  game.flush_log();
  ASSERT_EQ(game.log_queue.size(), 200u);
  EXPECT_EQ(game.log_queue.front().text, "old 50");
  EXPECT_EQ(game.log_queue.back().text, "new 99");
}

TEST(GameLog, ScriptLinesReachTheQueueThroughTheFrame) {
  Gameplay g;
  g.add("scene.game", "actor a.actor 0 0 0 0\n");
  g.add("a.actor", "name teller\nscript tell.star\n");
  g.add("tell.star", "def on_begin(self):\n    log(\"awake\")\n");
  FakeInstances scene;
  Game game = made(g, scene);
  InputState input;
  // No flush_log call here: the frame itself has to drain the script's line. Three frames run and
  // on_begin still logs once.
  for (int i = 0; i < 3; ++i) game.frame(STEP, input, scene);
  EXPECT_EQ(queue_of(game), (std::vector<LogEntry>{{"teller: awake", false}}));
}

TEST(PlayHelpers, SpawnedThingsAreDynamicBoxesOfAtLeastACentigram) {
  struct Case {
    glm::vec3 size;
    float mass;
    float kept_mass;
    bool collides;
  };
  // NaN compares false with everything, so it has its own rows beside zero and the negatives. A
  // mass of 0, -2 or NaN is kept as 0.01; a width of 0, -1 or NaN makes a thing that doesn't
  // collide.
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f}, 3.0f, 3.0f, true},  {{0.5f, 0.5f, 0.5f}, 0.0f, 0.01f, true},
      {{0.5f, 0.5f, 0.5f}, -2.0f, 0.01f, true}, {{0.5f, 0.5f, 0.5f}, NaN, 0.01f, true},
      {{0.0f, 0.5f, 0.5f}, 1.0f, 1.0f, false}, {{-1.0f, 0.5f, 0.5f}, 1.0f, 1.0f, false},
      {{NaN, 0.5f, 0.5f}, 1.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    // Width and mass are what differ between the rows, so the two traces name the failing one.
    SCOPED_TRACE(c.size.x);
    SCOPED_TRACE(c.mass);
    FakeInstances scene;
    const asset::SceneCollision field = testing::flat_field(20.0f);
    Game game = made(crab_and_nameless(), scene, &field);
    const ecs::Entity thing =
        game.spawn_thing({1.0f, 3.0f, 2.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), c.size, c.mass);
    EXPECT_EQ(game.world.get<world::name::Name>(thing)->view(), "thing");
    const auto* box = game.world.get<physics::ActorCollider>(thing);
    if (c.collides) {
      ASSERT_TRUE(box);
      EXPECT_EQ(box->mode, physics::ActorMode::dynamic);
      EXPECT_EQ(box->mass, c.kept_mass);
    }
    InputState input;
    for (int i = 0; i < 180; ++i) game.frame(STEP, input, scene);
    if (c.collides) {
      // A box that the physics world took falls onto the field and comes
      // to rest on it within three seconds.
      EXPECT_NEAR(game.transform_of(thing)->first.y, c.size.y * 0.5f, 0.01f);
      // A box that collides leaves no message. It rests with its middle half its height above the
      // field, here at 0.25.
      EXPECT_TRUE(game.log_queue.empty());
    } else {
      // One entry after 180 frames: the refusal is logged once, not once a frame.
      ASSERT_EQ(game.log_queue.size(), 1u);
      EXPECT_EQ(game.log_queue[0].text, "an actor at [1, 3, 2] is out of bounds, and collides with nothing");
      // No body moves it, so the thing hangs exactly where it was spawned, and the comparison
      // needs no tolerance.
      EXPECT_EQ(game.transform_of(thing)->first, glm::vec3(1.0f, 3.0f, 2.0f));
    }
  }
}

TEST(PlayHelpers, PosesAreReadAndWrittenWithTheScaleKept) {
  FakeInstances scene;
  Game game = made(crab_and_nameless(), scene);
  const ecs::Entity crab = game.placed[0].entity;
  // set_transform takes only a place and a rotation. A scale other than 1 shows that it leaves the
  // rest of the Transform alone.
  game.world.get<Transform>(crab)->scale = glm::vec3(2.0f);
  const glm::quat turned = glm::angleAxis(1.0f, glm::vec3(0.0f, 1.0f, 0.0f));
  game.set_transform(crab, {4.0f, 5.0f, 6.0f}, turned);
  EXPECT_EQ(game.world.get<Transform>(crab)->scale, glm::vec3(2.0f));
  EXPECT_EQ(game.transform_of(crab), std::pair(glm::vec3(4.0f, 5.0f, 6.0f), turned));

  game.world.despawn(crab);
  EXPECT_FALSE(game.transform_of(crab));
  game.set_transform(crab, {1.0f, 1.0f, 1.0f}, turned);  // nothing happens
  // Writing to a despawned entity must not give it a Transform again.
  EXPECT_FALSE(game.transform_of(crab));
}

TEST(PlayHelpers, HeightsComeFromThePhysicsWorld) {
  Gameplay g = crab_and_nameless();
  // files[0] is scene.game, the first file added. The blocker line goes in front of its text; the
  // box is 2 high with its middle at height 1, so it spans 0 to 2.
  g.set("scene.game", "blocker 0 1 0 2 2 2 0\n" + g.files[0].text);
  FakeInstances scene;
  const asset::SceneCollision field = testing::flat_field(20.0f);
  Game game = made(g, scene, &field);
  EXPECT_NEAR(*game.ground_height({0.0f, 10.0f, 0.0f}), 2.0f, 1e-4f);   // the blocker's top
  EXPECT_NEAR(*game.surface_height({0.0f, 10.0f, 0.0f}), 0.0f, 1e-4f);  // the terrain under it
  // 500 is far off the field, and a place with nothing under it has no height, rather than a
  // height of 0.
  EXPECT_FALSE(game.ground_height({500.0f, 10.0f, 0.0f}));
}

TEST(Boarding, GettingOutAndBackInThroughTheGame) {
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(testing::truck_and_driver(), scene, &field);
  const ecs::Entity truck = game.played->entity, walker = game.walker->entity;
  InputState input;
  game.frame(STEP, input, scene);

  EXPECT_FALSE(game.get_back_in(5.2f)) << "not on foot";
  game.flying = true;
  EXPECT_FALSE(game.get_out()) << "flying";
  game.flying = false;
  // A pitch other than 0 lets the check below see that getting out levels the view.
  game.look_pitch = 0.7f;
  const glm::vec3 at = game.world.get<Transform>(truck)->translation;
  ASSERT_TRUE(game.get_out());
  EXPECT_TRUE(game.on_foot);
  EXPECT_EQ(game.look_pitch, 0.0f);
  // Idle marks the one the player doesn't control. It changes sides at each move, so exactly one
  // of truck and walker has it.
  EXPECT_TRUE(game.world.has<world::input::Idle>(truck));
  EXPECT_FALSE(game.world.has<world::input::Idle>(walker));
  // The truck faces -Z, so the driver is put 1.95 m to its left, 0.3 m behind its origin and 0.35
  // m above it.
  EXPECT_NEAR(glm::distance(game.world.get<Transform>(walker)->translation, at + glm::vec3(-1.95f, 0.35f, 0.3f)), 0.0f,
              1e-3f);
  EXPECT_FALSE(game.get_out()) << "already out";

  // Walk 7 m away: too far; back within reach: in.
  game.set_transform(walker, at + glm::vec3(-7.0f, 0.0f, 0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  // A refusal changes nothing: the player is still on foot and can try again from nearer.
  EXPECT_FALSE(game.get_back_in(5.2f));
  EXPECT_TRUE(game.on_foot);
  // The driver now stands off by the very reach that is passed in, 5.2 m, and that is near enough.
  game.set_transform(walker, at + glm::vec3(-5.2f, 0.0f, 0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_TRUE(game.get_back_in(5.2f));
  EXPECT_FALSE(game.on_foot);
  EXPECT_TRUE(game.world.has<world::input::Idle>(walker));
  EXPECT_FALSE(game.world.has<world::input::Idle>(truck));

  // Without a driver there is no getting out.
  Gameplay alone = testing::truck_and_driver();
  // Only the truck is placed, so the game has no walker to hand control to.
  alone.set("scene.game", "actor truck.actor 0 0.6 0 0 instances=0+5\n");
  Game solo = made(alone, scene, &field);
  EXPECT_FALSE(solo.get_out());
  EXPECT_FALSE(solo.on_foot);
}

TEST(Boarding, PlaceCarPutsTheTruckDownAtRest) {
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  Game game = made(testing::truck_and_driver(), scene);
  const ecs::Entity truck = game.played->entity;
  // A gear other than 0 shows that place_car resets the vehicle's state as well as its Transform.
  game.world.get<physics::car::Car>(truck)->vehicle.gear = 3;
  play::place_car(game.world, truck, {10.0f, 2.0f, -4.0f}, 90.0f);
  const Transform& t = *game.world.get<Transform>(truck);
  // The truck is set 0.08 above the height asked for: 2.0 becomes 2.08.
  EXPECT_NEAR(t.translation.y, 2.08f, 1e-5f);
  const glm::vec3 forward = t.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
  // At a heading of 0 forward is -Z; a turn of 90 degrees brings it to -X.
  EXPECT_NEAR(forward.x, -1.0f, 1e-5f);
  EXPECT_EQ(game.world.get<physics::car::Car>(truck)->vehicle.gear, 0);
}

}  // namespace
}  // namespace tarnwick::game
