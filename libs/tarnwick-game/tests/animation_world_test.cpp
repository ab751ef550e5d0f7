// The animation and touches systems in a World with the script host in the
// first stage (and, for touches, the physics world in the second): what
// scripts ask reaches the animators in the same step, and what the graphs
// and the sensors report reaches the scripts in the next.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "animation_fixtures.h"
#include "tarnwick/game/animation.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/transform.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::animation {
namespace {

using script::host::Script;
using script::host::ScriptEvent;
using script::host::ScriptHost;
using world::transform::Transform;
using Lines = std::vector<std::string>;

// Steps a whole World and checks what passes between the scripts and the animation and touches
// systems. Play builds the schedule: scripts in stage 0, physics in stage 1 where a test wants it,
// animation and touches in stage 2. A script's request is thus applied later in the same step,
// while an event sent in stage 2 finds the scripts already run and is heard a step later. A test
// loads scripts, spawns entities, binds those that need animation and then steps. The host and the
// animations sit in shared cells, through which load and bind reach the registered systems.
Transform at(glm::vec3 p) {
  Transform t;
  t.translation = p;
  return t;
}

// A World set up as play does: "scripts" in the first stage, "physics" (when
// asked for) in the second, "animation" and "touches" in the third.
struct Play {
  world::World world;
  SharedCell<ScriptHost> host = SharedCell<ScriptHost>::make();
  SharedCell<Animations> animations = SharedCell<Animations>::make();
  std::shared_ptr<physics::PhysicsWorld> physics;
  testing::SkinnedScene scene = testing::walker_scene();

  explicit Play(bool with_physics = false) {
    script::host::add_host_system(world.schedule(), 0, "scripts", host);
    if (with_physics) {
      physics = std::make_shared<physics::PhysicsWorld>();
      physics::add_system(world, physics);
      asset::HeightField ground;
      // 51 posts 2 m apart, starting at -50, span -50 to 50 m on both axes; all heights are 0, so
      // a character gets flat ground.
      ground.columns = 51;
      ground.rows = 51;
      ground.spacing_x = 2.0f;
      ground.spacing_z = 2.0f;
      ground.origin_x = -50.0f;
      ground.origin_z = -50.0f;
      ground.heights.assign(51 * 51, 0.0f);
      physics::add_static_collider(*physics, ground);
    }
    // The lambda keeps its own handle to the cell, so the system sees the records that bind moves
    // in later.
    world.schedule().add_system(2, "animation",
                                [cell = animations](world::World& w) { play::animation_system(w, cell); });
    world.schedule().add_system(2, "touches", [](world::World& w) { play::touches_system(w); });
  }

  void load(std::string_view name, std::string_view text) {
    auto loaded = script::host::build_script_host(*host.borrow(), name, text);
    ASSERT_TRUE(loaded) << loaded.error().text;
  }

  // Replaces the whole content of the cell, so a test passes all its actors in one call. On an
  // error the former records stay.
  void bind(const std::vector<AnimatedActor>& actors) {
    auto bound = scene.bind(actors);
    ASSERT_TRUE(bound) << bound.error()[0];
    *animations.borrow() = std::move(*bound);
  }

  void step(int count = 1) {
    for (int i = 0; i < count; ++i) world.advance(1.0 / 60.0, world::Actions{});
  }

  // "step S actor I: TEXT"
  Lines log() const {
    Lines out;
    for (const auto& l : host.borrow()->log_lines) out.push_back(fmt::format("step {} actor {}: {}", l.step, l.actor.index, l.text));
    return out;
  }
  Lines problems() const {
    Lines out;
    for (const auto& p : host.borrow()->problems) out.push_back(p.text);
    return out;
  }

  // The entity must have a bound record, since find gives null for others. The reference points
  // into the records, so fetch it again after another bind.
  const anim::Animator& animator(Entity e) const { return animations.borrow()->find(e)->animator; }
};

// No state reads mood, so its value shows just what scripts have set. No transition leads to rest,
// which leaves anim_play as the way there.
const char* SITTER_GRAPH =
    "param speed 0\n"
    "param mood 1\n"
    "clip idle idle\n"
    "clip walk walk\n"
    "state move blend1d speed 0 idle 2 walk\n"
    "state rest clip idle\n"
    "start move\n";

TEST(AnimationSystem, RequestsOfTheFirstStageReachTheAnimatorInTheSameStep) {
  Play p;
  p.scene.gameplay.push_back({"sitter.graph", SITTER_GRAPH});
  p.scene.clips.push_back(testing::moving_clip("sitter.graph:idle", 0, 3, 1));
  p.scene.clips.push_back(testing::moving_clip("sitter.graph:walk", 0, 3));
  // now() is 0.017 s in step 1, 0.033 s in step 2 and 0.05 s in step 3, so each window below picks
  // one step. The ignored requests cover a number beyond float's range (1e39), NaN, unknown names
  // and an infinite fade.
  p.load("sitter",
         "def on_tick(self, dt):\n"
         "    if now() > 0.02 and now() < 0.04:\n"  // step 2
         "        anim_set('mood', 2.5)\n"
         "        anim_play('rest', 0.25)\n"
         "    if now() > 0.04 and now() < 0.06:\n"  // step 3: all ignored
         "        anim_set('mood', 1e39)\n"
         "        anim_set('mood', float('nan'))\n"
         "        anim_set('unknown', 4)\n"
         "        anim_play('nowhere', 0)\n"
         "        anim_play('move', float('inf'))\n");
  const Entity sitter = p.world.spawn(Script("sitter"), Transform{});
  // Its requests find no record, and that must not show up among the host's problems.
  const Entity loose = p.world.spawn(Script("sitter"), Transform{});  // asks too, has no record
  p.bind({{"sitter.graph", sitter, 0}});

  p.step();
  EXPECT_EQ(p.animator(sitter).value("mood"), 1.0f);
  p.step();
  EXPECT_EQ(p.animator(sitter).value("mood"), 2.5f);
  EXPECT_EQ(p.animator(sitter).graph().states[p.animator(sitter).current()].name, "rest");
  EXPECT_EQ(p.animator(sitter).fade_mode(), anim::graph::FadeMode::FromState);
  EXPECT_FLOAT_EQ(p.animator(sitter).fade_elapsed(), 1.0f / 60.0f) << "the fade began in this step's update";
  p.step();
  EXPECT_EQ(p.animator(sitter).value("mood"), 2.5f);
  EXPECT_EQ(p.animator(sitter).graph().states[p.animator(sitter).current()].name, "rest");
  // The two are speed and mood: setting an unknown name adds no value.
  EXPECT_EQ(p.animator(sitter).values().size(), 2u);
  EXPECT_TRUE(p.problems().empty());
  (void)loose;
}

TEST(AnimationSystem, NotifiesReachOnAnimInTheNextStep) {
  Play p;
  // Two notifies at the same time show that they are delivered in the order of the graph text.
  p.scene.gameplay[0].text = std::string(testing::WALKER_GRAPH) + "notify walk 0.51 other\n";
  p.load("walker", "def on_anim(self, name):\n    log('anim', name)\n");
  const Entity a = p.world.spawn(Script("walker"), Transform{});
  const Entity b = p.world.spawn(Script("walker"), Transform{});
  p.bind({{"walker.graph", a, 0}, {"walker.graph", b, 0}});
  // b keeps the default speed 0, where idle plays alone, and so sends no notify.
  p.animations.borrow()->records[0].animator.set_value("speed", 2.0f);  // walk alone, 1 s a pass
  std::vector<std::uint64_t> sent;
  // 40 steps are 0.67 s, enough to pass the notify at 0.51 s and deliver it, and short of the next
  // pass at 1.51 s.
  for (int i = 0; i < 40; ++i) {
    p.step();
    const auto* queue = p.world.queue<ScriptEvent>();
    if (queue == nullptr) continue;
    // An entry may still be queued after its step; comparing its stamp with the current step
    // counts it once, when it is sent.
    for (const auto& entry : queue->entries())
      if (*entry.event.name == "anim" && entry.stamp == p.world.step()) {
        EXPECT_EQ(entry.stage, 3);
        sent.push_back(entry.stamp);
      }
  }
  ASSERT_EQ(sent.size(), 2u) << "two notifies of one update";
  const std::uint64_t s = sent[0] + 1;
  EXPECT_EQ(p.log(), (Lines{fmt::format("step {} actor {}: anim step", s, a.index),
                            fmt::format("step {} actor {}: anim other", s, a.index)}));
}

TEST(AnimationSystem, ASpeedParameterFollowsTheWalk) {
  Play p;
  p.load("strider",
         "def on_tick(self, dt):\n"
         "    self.walk = vec3(3, 0, 4)\n"
         "    anim_set('speed', 0.5)\n");
  p.load("setter", "def on_tick(self, dt):\n    anim_set('speed', 0.5)\n");
  const Entity strider = p.world.spawn(Script("strider"), Transform{});
  const Entity setter = p.world.spawn(Script("setter"), Transform{});
  p.bind({{"walker.graph", strider, 0}, {"walker.graph", setter, 0}});
  for (int i = 0; i < 3; ++i) {
    p.step();
    // The script writes 0.5 in stage 0, then the animation system in stage 2 writes the walk's
    // length, sqrt(9 + 16) = 5, over it.
    EXPECT_EQ(p.animator(strider).value("speed"), 5.0f) << "whatever the script set";
    EXPECT_EQ(p.animator(setter).value("speed"), 0.5f) << "no walk: the script's value";
  }
}

TEST(AnimationSystem, PosesAreEvaluatedLessOftenFartherOut) {
  Play p;
  // The runner goes from 10 m to 50 m away at frame 6; the far one stays at 200 m.
  p.load("runner",
         "def on_tick(self, dt):\n"
         "    if now() > 0.11:\n"
         "        self.position = vec3(50, 0, 0)\n");
  const Entity runner = p.world.spawn(Script("runner"), at({10, 0, 0}));
  const Entity far = p.world.spawn(at({0, 0, 200}));
  p.bind({{"walker.graph", runner, 0}, {"walker.graph", far, 2}});  // skins 0 and 1
  std::vector<int> near_frames;
  std::vector<int> far_frames;
  for (int frame = 0; frame < 20; ++frame) {
    p.step();
    std::vector<PoseForDrawing> poses;
    p.animations.borrow()->evaluate_poses(0.0f, p.world, {0, 0, 0}, poses);
    // Poses are told apart by skin, which is why the two actors are bound through instances with
    // different skins.
    for (const PoseForDrawing& pose : poses) (pose.skin == 0 ? near_frames : far_frames).push_back(frame);
    const auto& records = p.animations.borrow()->records;
    if (records[0].frames_since_evaluation == 0) {
      EXPECT_EQ(poses.front().matrices, records[0].matrices);
    }
  }
  // Step 7 (frame 6) is the first whose time passes 0.11 s.
  EXPECT_EQ(near_frames, (std::vector<int>{0, 1, 2, 3, 4, 5, 9, 13, 17}));
  EXPECT_EQ(far_frames, (std::vector<int>{0, 8, 16}));
  (void)far;
}

TEST(TouchesSystem, TouchesOfOneStepReachTheScriptsInTheOrderSent) {
  Play p;
  p.load("gate",
         "def on_enter(self, other):\n    log('enter', other)\n"
         "def on_exit(self, other):\n    log('exit', other)\n");
  const Entity gate = p.world.spawn(Script("gate"), Transform{});
  const Entity other = p.world.spawn(Script("gate"), Transform{});
  const Entity a{40, 0};
  // Neither of these two is spawned; their ids just travel through the events. The log prints the
  // index alone, so generation 2 does not appear.
  const Entity b{41, 2};
  // This Play has no physics world, so the test sends the touches itself from the same stage. The
  // step check limits them to step 2, and the scripts hear them in step 3.
  p.world.schedule().add_system(1, "physics", [&](world::World& w) {
    if (w.step() != 2) return;
    w.send(physics::TouchEvent{gate, a, true});
    w.send(physics::TouchEvent{gate, b, false});
    w.send(physics::TouchEvent{other, gate, true});
  });
  p.step(3);
  EXPECT_EQ(p.log(), (Lines{fmt::format("step 3 actor {}: enter entity(40)", gate.index),
                            fmt::format("step 3 actor {}: exit entity(41)", gate.index),
                            fmt::format("step 3 actor {}: enter entity({})", other.index, gate.index)}));
}

TEST(TouchesSystem, ACharacterWalkingThroughASensorEntersAndLeavesIt) {
  Play p(true);
  p.load("gate",
         "def on_enter(self, other):\n    log('enter', other)\n"
         "def on_exit(self, other):\n    log('exit', other)\n");
  // A sensor reports touches without blocking, so the walker can pass through; the offset raises
  // the box's centre to y = 1.
  const physics::ActorCollider box{physics::ActorShape::box, {1.0f, 2.0f, 4.0f}, physics::ActorMode::sensor, 0.0f,
                                   {0.0f, 1.0f, 0.0f}};
  const Entity gate = p.world.spawn(Script("gate"), at({3, 0, 0}), box);
  const Entity walker = p.world.spawn(at({0, 0.02f, 0}), physics::Character{}, world::transform::Walk{2, 0, 0});
  std::vector<std::uint64_t> touched;
  // Notes the step of each touch, since the exact steps depend on the physics. Reading here does
  // not take the events from the touches system, whose messages are still expected in the log.
  p.world.schedule().add_system(2, "probe", [&](world::World& w) {
    for (std::size_t i = w.read<physics::TouchEvent>().size(); i > 0; --i) touched.push_back(w.step());
  });
  // 240 steps are 4 s, about 8 m at 2 m/s, well past the gate at x = 3.
  p.step(240);
  ASSERT_GT(p.world.get<Transform>(walker)->translation.x, 5.0f) << "walked through";
  ASSERT_EQ(touched.size(), 2u);
  // The walker has no Script, so the gate's two lines are the whole log, each one step after its
  // touch.
  EXPECT_EQ(p.log(), (Lines{fmt::format("step {} actor {}: enter entity({})", touched[0] + 1, gate.index, walker.index),
                            fmt::format("step {} actor {}: exit entity({})", touched[1] + 1, gate.index, walker.index)}));
}

}  // namespace
}  // namespace tarnwick::game::animation
