// The play frame: the look angle and the input's motion kept until a frame
// steps, the camera modes, carried actors, the walker parked above the
// truck, scene instances written only for actors that moved, the wheel
// pieces, and the frames that return no camera.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "play_fixtures.h"
#include "tarnwick/game/race.h"
#include "tarnwick/physics/car.h"

namespace tarnwick::game {
namespace {

using input::InputDevice;
using input::InputState;
using play::Game;
using testing::FakeInstances;
using testing::Gameplay;
using testing::made;
using testing::STEP;
using world::transform::GlobalTransform;
using world::transform::Transform;

// A walker alone on the field, played.
Gameplay walker_alone() {
  Gameplay g;
  g.add("scene.game", "actor walker.actor 0 0.1 0 0\n");
  g.add("walker.actor", "name walker\ncamera 0 1.6 0\ncharacter 0.3 1.8\n");
  return g;
}

// The truck and its driver on the flat field, played, and driven with
// `keys` held for 1.5 s.
struct Driven {
  explicit Driven(std::initializer_list<const char*> keys) {
    for (const char* key : keys) input.set_control(InputDevice::Key, key, 1.0f);
    for (int i = 0; i < 90; ++i) game.frame(STEP, input, scene);
  }
  FakeInstances scene{testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f)};
  asset::SceneCollision field = testing::flat_field();
  Game game = made(testing::truck_and_driver(), scene, &field);
  InputState input;
};

TEST(PlayFrame, AFrameWithoutAStepKeepsTheLookAngleAndTheMouseMotion) {
  FakeInstances scene;
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(walker_alone(), scene, &field);
  InputState input;
  ASSERT_TRUE(game.frame(STEP, input, scene));

  // 100 pixels up: look_up is bound to mouse y at -0.002 rad a pixel.
  input.add_mouse_motion(0.0f, -100.0f);
  const auto quick = game.frame(0.001, input, scene);
  ASSERT_TRUE(quick);
  EXPECT_NEAR(quick->pitch, 0.2f, 1e-5f);
  EXPECT_EQ(game.look_pitch, 0.0f);
  EXPECT_EQ(input.value(InputDevice::Mouse, "y"), -100.0f);

  // The next frame that steps commits it, and the motion is used up.
  const auto stepped = game.frame(STEP, input, scene);
  ASSERT_TRUE(stepped);
  EXPECT_NEAR(stepped->pitch, 0.2f, 1e-5f);
  EXPECT_NEAR(game.look_pitch, 0.2f, 1e-5f);
  EXPECT_EQ(input.entry(InputDevice::Mouse, "y"), std::nullopt);
  EXPECT_EQ(game.since_step, 0.0);

  // The angle stops at 1.5 rad.
  input.add_mouse_motion(0.0f, -10000.0f);
  EXPECT_EQ(game.frame(STEP, input, scene)->pitch, 1.5f);

  // A frame time that is not a positive number runs no step and leaves the
  // angle as it was.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), -1.0, std::numeric_limits<double>::infinity()}) {
    input.add_mouse_motion(0.0f, 50.0f);
    game.frame(odd, input, scene);
    const auto next = game.frame(STEP, input, scene);
    ASSERT_TRUE(next);
    EXPECT_NEAR(next->pitch, 1.4f, 1e-5f) << odd;
    EXPECT_NEAR(game.look_pitch, 1.4f, 1e-5f) << odd;
    input.add_mouse_motion(0.0f, -50.0f);
    game.frame(STEP, input, scene);
  }
}

TEST(PlayFrame, PressingCameraSixTimesComesBackToTheFirstMode) {
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(testing::truck_and_driver(), scene, &field);
  InputState input;
  std::vector<int> modes;
  for (int i = 0; i < 6; ++i) {
    input.set_control(InputDevice::Key, "KeyC", 1.0f);
    game.frame(STEP, input, scene);
    input.set_control(InputDevice::Key, "KeyC", 0.0f);
    game.frame(STEP, input, scene);
    modes.push_back(game.camera_rig.mode);
  }
  EXPECT_EQ(modes, (std::vector<int>{1, 2, 3, 4, 5, 0}));
  ASSERT_TRUE(game.readout);
  EXPECT_EQ(game.readout->camera_mode, 0);

  // A press given to the frame besides the input's counts the same, once.
  game.presses.push_back("camera");
  game.frame(STEP, input, scene);
  EXPECT_TRUE(game.presses.empty());
  game.frame(STEP, input, scene);
  EXPECT_EQ(game.camera_rig.mode, 1);
}

TEST(PlayFrame, CarriedActorsAreShownWhereTheyAreHeldOrPutAway) {
  Gameplay g;
  g.add("scene.game", "actor cup.actor 4 1 -2 0\n");
  g.add("cup.actor", "name cup\ncarried\n");
  FakeInstances scene;
  Game game = made(g, scene);
  ASSERT_EQ(game.carried.size(), 1u);
  const ecs::Entity cup = game.carried[0];
  InputState input;

  game.frame(STEP, input, scene);
  EXPECT_EQ(game.world.get<Transform>(cup)->translation, glm::vec3(4.0f, -900.0f, -2.0f));

  game.held = play::Held{true, {1.0f, 2.0f, 3.0f}, glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f))};
  game.frame(STEP, input, scene);
  EXPECT_EQ(game.world.get<Transform>(cup)->translation, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(game.world.get<Transform>(cup)->rotation, game.held.rotation);
}

TEST(PlayFrame, WhileThePlayerDrivesTheWalkerWaitsAboveTheTruck) {
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(testing::truck_and_driver(), scene, &field);
  InputState input;
  for (int i = 0; i < 3; ++i) {
    const glm::vec3 truck = game.world.get<Transform>(game.played->entity)->translation;
    game.frame(STEP, input, scene);
    // Parked before the step, the walker falls a little during it.
    const glm::vec3 walker = game.world.get<Transform>(game.walker->entity)->translation;
    EXPECT_EQ(walker.x, truck.x);
    EXPECT_EQ(walker.z, truck.z);
    EXPECT_NEAR(walker.y, truck.y + 120.0f, 0.1f);
  }
}

TEST(PlayFrame, OnlyActorsThatMovedWriteTheirInstances) {
  Gameplay g;
  g.add("scene.game",
        "actor rock.actor 0 0 0 0 instances=0+1\n"
        "actor rock.actor 5 0 0 0 instances=1+1\n"
        "actor drifter.actor 0 0 5 0 instances=2+2\n");
  g.add("rock.actor", "name rock\n");
  g.add("drifter.actor", "name drifter\nscript drift.star\n");
  g.add("drift.star", "def on_tick(self, dt):\n    self.position = self.position + vec3(0, 0, -1) * dt\n");
  FakeInstances scene({testing::matrix_of(testing::actor_frame({0, 0, 0}, 0)),
                       testing::matrix_of(testing::actor_frame({5, 0, 0}, 0)),
                       testing::matrix_of(testing::actor_frame({0, 0, 5}, 0)),
                       testing::matrix_of(testing::actor_frame({0, 1, 5}, 0))});
  Game game = made(g, scene);
  InputState input;
  game.frame(STEP, input, scene);  // the first drawing writes every piece
  EXPECT_EQ(scene.calls, 4u);
  // Drawing trails the steps by the leftover fraction of a step (none
  // here): the drifter's first move shows in the third frame.
  game.frame(STEP, input, scene);
  for (int i = 0; i < 10; ++i) {
    scene.written.clear();
    game.frame(STEP, input, scene);
    EXPECT_EQ(scene.written, (std::vector<std::uint32_t>{2, 3}));  // the drifter's two pieces alone
  }
  EXPECT_EQ(scene.flagged_calls, 0u);
  // The drifter's pieces keep their place on it: its second piece 1 m up.
  const glm::vec3 drifter(game.world.get<GlobalTransform>(game.placed[2].entity)->interpolate(0.0f)[3]);
  EXPECT_LT(drifter.z, 4.9f);
  EXPECT_NEAR(scene.transforms[3][13], 1.0f, 1e-5f);
  EXPECT_NEAR(scene.transforms[3][14], drifter.z, 1e-5f);
  // A frame that runs no step and leaves the fraction where it was writes
  // nothing either.
  const std::uint64_t before = scene.calls;
  game.frame(0.0, input, scene);
  EXPECT_EQ(scene.calls, before);
}

TEST(PlayFrame, WheelPiecesTurnAndSteerWithTheirWheels) {
  Driven driven({"KeyW", "KeyD"});
  auto& [scene, field, game, input] = driven;

  const ecs::Entity truck = game.played->entity;
  const glm::mat4 w = game.world.get<GlobalTransform>(truck)->interpolate(0.0f);
  const play::WheelMatrices wheels = play::wheel_matrices(*game.world.get<drive::Wheels>(truck), 0.0f);
  const play::PlacedActor& actor = game.placed[0];
  for (std::size_t w_index = 0; w_index < 4; ++w_index) {
    const glm::mat4 expected = w * wheels[2 * w_index] * actor.pieces[1 + w_index].offset;
    const glm::mat4 drawn = testing::to_mat4(scene.transforms[1 + w_index]);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(drawn[c][r], expected[c][r], 1e-5f) << w_index;
  }
  // Steering right turns the front wheels, not the rear ones.
  const auto& poses = game.world.get<drive::Wheels>(truck)->current;
  EXPECT_GT(std::fabs(poses[0].steer), 0.05f);
  EXPECT_EQ(poses[2].steer, 0.0f);

  // Without its Wheels the truck's wheel pieces move with its body.
  game.world.remove<drive::Wheels>(truck);
  input.clear_values();
  game.frame(STEP, input, scene);
  const glm::mat4 body = game.world.get<GlobalTransform>(truck)->interpolate(0.0f);
  const glm::mat4 expected = body * actor.pieces[1].offset;
  const glm::mat4 drawn = testing::to_mat4(scene.transforms[1]);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(drawn[c][r], expected[c][r], 1e-5f);
}

TEST(PlayFrame, NoCameraWithoutAPlayedActorOrWhileFlying) {
  Gameplay g;
  g.add("scene.game", "actor a.actor 0 0 0 0 instances=0+1\n");
  g.add("a.actor", "name a\nscript drift.star\n");
  g.add("drift.star", "def on_tick(self, dt):\n    self.position = self.position + vec3(1, 0, 0) * dt\n");
  FakeInstances scene({instances::testing::IDENTITY});
  Game nobody = made(g, scene);
  InputState input;
  EXPECT_FALSE(nobody.frame(STEP, input, scene));
  EXPECT_EQ(nobody.world.step(), 1u);
  EXPECT_EQ(scene.calls, 1u);

  // Flying with a played actor: the world steps and the pieces move, but
  // no camera, no readout and the look angle stays.
  FakeInstances trucks(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(testing::truck_and_driver(), trucks, &field);
  ASSERT_TRUE(game.frame(STEP, input, trucks));
  ASSERT_TRUE(game.readout);
  game.flying = true;
  game.look_pitch = 0.3f;
  input.add_mouse_motion(0.0f, -200.0f);
  input.set_control(InputDevice::Key, "KeyW", 1.0f);
  const std::uint64_t writes = trucks.calls;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(game.frame(STEP, input, trucks));
  EXPECT_EQ(game.world.step(), 31u);
  EXPECT_FALSE(game.readout);
  EXPECT_EQ(game.look_pitch, 0.3f);
  EXPECT_GT(trucks.calls, writes);
  // The truck heard nothing while the player flew: it held still.
  EXPECT_LT(std::fabs(game.world.get<physics::car::Car>(game.played->entity)->vehicle.readout.speed), 0.1f);
}

TEST(PlayFrame, TheViewerPointReachesTheActionsWhenItIsFinite) {
  FakeInstances scene;
  Game game = made(walker_alone(), scene);
  InputState input;
  game.viewer_point = {1.0f, 2.0f, 3.0f};
  game.frame(STEP, input, scene);
  EXPECT_EQ(game.world.frame_actions().viewer, glm::vec3(1.0f, 2.0f, 3.0f));
  game.viewer_point = {std::numeric_limits<float>::infinity(), 2.0f, 3.0f};
  game.frame(STEP, input, scene);
  EXPECT_EQ(game.world.frame_actions().viewer, glm::vec3(0.0f));
}

TEST(PlayFrame, TheReadoutFollowsTheTruckAndThenTheWalker) {
  Gameplay g = testing::truck_and_driver();
  g.set("scene.game", "track loop.txt\n" + g.files[0].text);
  g.add("loop.txt", "name Round the field\np 0 0 0 -1 0 0 5 5\np 0 0 -60 -1 0 0 5 5\np -60 0 -60 1 0 0 5 5\n");
  FakeInstances scene(testing::truck_pieces({0.0f, 0.6f, 0.0f}, 0.0f));
  const asset::SceneCollision field = testing::flat_field();
  Game game = made(g, scene, &field);
  InputState input;
  EXPECT_FALSE(game.readout);
  for (int i = 0; i < 30; ++i) game.frame(STEP, input, scene);
  ASSERT_TRUE(game.readout);
  EXPECT_EQ(game.readout->track_name, "Round the field");
  EXPECT_TRUE(game.readout->lap);
  EXPECT_FALSE(game.readout->on_foot);
  const glm::vec3 drawn(game.world.get<GlobalTransform>(game.played->entity)->interpolate(0.0f)[3]);
  EXPECT_NEAR(glm::distance(game.readout->position, drawn), 0.0f, 1e-4f);

  ASSERT_TRUE(game.get_out());
  for (int i = 0; i < 30; ++i) game.frame(STEP, input, scene);
  ASSERT_TRUE(game.readout);
  EXPECT_TRUE(game.readout->on_foot);
  const glm::vec3 walker(game.world.get<GlobalTransform>(game.walker->entity)->interpolate(0.0f)[3]);
  EXPECT_NEAR(glm::distance(game.readout->walker_position, walker), 0.0f, 1e-4f);
}

// Frames of exactly a step draw the truck at the step before: the readout
// gives that drawn pose, and beside it the pose the physics has, which the
// things riding on the truck are at.
TEST(PlayFrame, TheReadoutGivesTheTrucksPoseAtTheLastStepBesideTheDrawnOne) {
  Driven driven({"KeyW"});
  const Game& game = driven.game;
  ASSERT_TRUE(game.readout);
  const Transform& stepped = *game.world.get<Transform>(game.played->entity);
  EXPECT_EQ(game.readout->step_position, stepped.translation);
  EXPECT_EQ(game.readout->step_rotation, stepped.rotation);
  const float speed = game.readout->speed;
  ASSERT_GT(speed, 3.0f);
  EXPECT_NEAR(glm::distance(game.readout->position, game.readout->step_position), speed / 60.0f, 0.02f);
}

// The truck left rolling when the driver gets out runs on a while on its
// handbrake: the readout keeps following it, drawn and stepped, while it
// tells of the walker; after the free camera flew it is made again.
TEST(PlayFrame, OnFootTheReadoutStillFollowsTheTruck) {
  Driven driven({"KeyW"});
  auto& [scene, field, game, input] = driven;
  input.set_control(InputDevice::Key, "KeyW", 0.0f);
  const glm::vec3 left_at = game.world.get<Transform>(game.played->entity)->translation;
  ASSERT_TRUE(game.get_out());

  const auto follows_the_truck = [&] {
    ASSERT_TRUE(game.readout);
    EXPECT_TRUE(game.readout->on_foot);
    const Transform& stepped = *game.world.get<Transform>(game.played->entity);
    EXPECT_EQ(game.readout->step_position, stepped.translation);
    EXPECT_EQ(game.readout->step_rotation, stepped.rotation);
    const glm::vec3 drawn(game.world.get<GlobalTransform>(game.played->entity)->interpolate(0.0f)[3]);
    EXPECT_NEAR(glm::distance(game.readout->position, drawn), 0.0f, 1e-4f);
    const glm::vec3 walker(game.world.get<GlobalTransform>(game.walker->entity)->interpolate(0.0f)[3]);
    EXPECT_NEAR(glm::distance(game.readout->walker_position, walker), 0.0f, 1e-4f);
  };
  for (int i = 0; i < 30; ++i) game.frame(STEP, input, scene);
  EXPECT_GT(glm::distance(game.readout->step_position, left_at), 0.3f) << "the truck stopped at once";
  follows_the_truck();

  game.flying = true;
  game.frame(STEP, input, scene);
  EXPECT_FALSE(game.readout);
  game.flying = false;
  game.frame(STEP, input, scene);
  follows_the_truck();
}

}  // namespace
}  // namespace tarnwick::game
