// Binding animated actors to their graphs, skeletons and clips, and running
// the bound records: the walk speed, notifies and the evaluation cadence.

#include "tarnwick/game/animation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "animation_fixtures.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::animation {
namespace {

using testing::walker_scene;

// Binds actors to the fixtures' scene, then runs the bound records by hand, with no schedule or
// scripts. The binding tests use bare entity ids, since binding needs no world; they check the
// errors, the sharing between actors and the state of a new record. Running spawns entities,
// advances the world once and keeps the bound Animations for later tests. There update moves the
// animators by one fixed step and appends notifies, while evaluate_poses turns their state into
// matrices and keeps its own count of frames, so a test can call either one alone.
const Entity A{1, 0};
const Entity B{2, 0};
const Entity C{3, 0};
const Entity D{4, 0};

// One bad actor fails the whole bind, and the messages come in actor order. In the last case B
// binds well and adds nothing, so four actors give three messages.
TEST(BindGraphs, EachProblemIsAMessageLedByTheGraphsName) {
  struct Case {
    const char* what;
    std::vector<AnimatedActor> actors;
    std::vector<std::string> messages;
  };
  // One text serves for each break in the chain from instance to skin to skeleton, be it NO_SKIN
  // or an index past its table.
  const std::string no_skeleton = ": the actor's mesh has no skeleton: is it animated in the scene?";
  const std::string long_name = std::string(1u << 20, 'a') + ".graph";
  const std::vector<Case> cases = {
      {"a name of any length, quoted in part", {{long_name, A, 0}},
       {excerpt(long_name) + ": missing from the scene's gameplay"}},
      {"no such text", {{"runner.graph", A, 0}}, {"runner.graph: missing from the scene's gameplay"}},
      {"a text that is no graph", {{"bad.graph", A, 0}}, {"bad.graph: line 2: didn't understand `state s`"}},
      {"a graph with no start", {{"nostart.graph", A, 0}}, {"nostart.graph: `start` names no state: ``"}},
      {"an instance without a skin", {{"walker.graph", A, 1}}, {"walker.graph" + no_skeleton}},
      {"an instance past the table", {{"walker.graph", A, 4}}, {"walker.graph" + no_skeleton}},
      {"a skin past the skin table", {{"walker.graph", A, 5}}, {"walker.graph" + no_skeleton}},
      {"a skeleton past the list", {{"walker.graph", A, 6}}, {"walker.graph" + no_skeleton}},
      {"a clip only another skeleton has", {{"waver.graph", A, 3}},
       {"waver.graph: the scene has no clip `wave` for this skeleton"}},
      {"every problem, in order",
       {{"runner.graph", A, 0}, {"walker.graph", B, 0}, {"waver.graph", C, 3}, {"walker.graph", D, 1}},
       {"runner.graph: missing from the scene's gameplay",
        "waver.graph: the scene has no clip `wave` for this skeleton", "walker.graph" + no_skeleton}},
  };
  for (const Case& c : cases) {
    testing::SkinnedScene scene = walker_scene();
    scene.gameplay.push_back({"bad.graph", "clip x x\nstate s\n"});
    // This graph has no start line, and the scene has no clip for its x either. One message is
    // expected, so the start is checked before clips are looked up.
    scene.gameplay.push_back({"nostart.graph", "clip x x\nstate s clip x\n"});
    // Instance 5 names a skin the skin table lacks; instance 6 a skin whose
    // skeleton the list lacks.
    scene.instance_skins.push_back(7);
    scene.instance_skins.push_back(3);
    scene.skins.push_back(9);
    auto bound = scene.bind(c.actors);
    ASSERT_FALSE(bound) << c.what;
    EXPECT_EQ(bound.error(), c.messages) << c.what;
  }
}

TEST(BindGraphs, SharesSkeletonsAndClipSetsBetweenActors) {
  const testing::SkinnedScene scene = walker_scene();
  // A and B: walker on skeleton 0 (through skins 0 and 1); C: waver on
  // skeleton 0; D: walker on skeleton 1.
  auto bound = scene.bind({{"walker.graph", A, 0}, {"walker.graph", B, 2}, {"waver.graph", C, 0}, {"walker.graph", D, 3}});
  ASSERT_TRUE(bound) << bound.error()[0];
  const auto& r = bound->records;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].skeleton, r[1].skeleton);
  EXPECT_EQ(r[0].skeleton, r[2].skeleton);
  EXPECT_NE(r[0].skeleton, r[3].skeleton);
  EXPECT_EQ(*r[3].skeleton, scene.skeletons[1]);
  // The records of A, B and C are the three owners, so binding leaves no other handle behind.
  EXPECT_EQ(r[0].skeleton.use_count(), 3);
  EXPECT_EQ(r[0].clips, r[1].clips);
  // A clip set is shared per pair of graph and skeleton: C has another graph, D another skeleton.
  EXPECT_NE(r[0].clips, r[2].clips);
  EXPECT_NE(r[0].clips, r[3].clips);
  EXPECT_EQ(r[0].clips.use_count(), 2);
  // The first scene clip of the name and skeleton, under the graph's name.
  EXPECT_EQ(r[0].clips->get("walk"), scene.clips[1]);
  EXPECT_EQ(r[3].clips->get("walk"), scene.clips[3]);
  EXPECT_EQ(r[2].clips->get("wave"), scene.clips[4]);
  // These are idle and walk; the scene's second walker.graph:walk for skeleton 0, of 5 frames,
  // adds no entry.
  EXPECT_EQ(r[0].clips->clips().size(), 2u);
  // The records in binding order, found by entity.
  EXPECT_EQ(bound->positions.size(), 4u);
  // find points into records, so addresses are compared; an entity that was not bound gives null.
  EXPECT_EQ(bound->find(C), &bound->records[2]);
  EXPECT_EQ(bound->find(Entity{9, 0}), nullptr);
}

TEST(BindGraphs, ARecordStartsAtRestAndIsDueAtOnce) {
  const testing::SkinnedScene scene = walker_scene();
  auto bound = scene.bind({{"walker.graph", A, 3}, {"waver.graph", B, 0}});
  ASSERT_TRUE(bound);
  const AnimationRecord& walker = bound->records[0];
  EXPECT_EQ(walker.entity, A);
  // The actor names instance 3, but the record keeps the skin found there, 2.
  EXPECT_EQ(walker.skin, 2u);
  EXPECT_TRUE(walker.has_speed);
  EXPECT_FALSE(bound->records[1].has_speed);
  // The largest count exceeds the interval of each distance band, so the first evaluation is due
  // at once.
  EXPECT_EQ(walker.frames_since_evaluation, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(walker.rest_pose.joint_count(), 2u);
  EXPECT_EQ(walker.rest_pose.translations, walker.pose.translations);
  EXPECT_EQ(walker.rest_pose.translations[1], glm::vec3(0.0f, 0.5f, 0.0f));
  EXPECT_TRUE(walker.matrices.empty());
  EXPECT_GE(walker.matrices.capacity(), 2u);
  EXPECT_EQ(walker.animator.graph().start, "move");
  EXPECT_EQ(walker.animator.last_pose().joint_count(), 2u);
}

TEST(BindGraphs, AClipTwoActorsMissIsReportedOnce) {
  testing::SkinnedScene scene = walker_scene();
  scene.clips.erase(scene.clips.begin() + 1);  // walker.graph:walk for skeleton 0, the first of two
  auto found_later = scene.bind({{"walker.graph", A, 0}});
  ASSERT_TRUE(found_later) << "the later clip of the name serves";
  // Drops the 5-frame walk, the last one for skeleton 0. The walk for skeleton 1 remains and must
  // not serve in its place.
  scene.clips.pop_back();
  // A and C reach skeleton 0 through skins 0 and 1 and miss the same clip, while B finds its wave.
  auto bound = scene.bind({{"walker.graph", A, 0}, {"waver.graph", B, 0}, {"walker.graph", C, 2}});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), std::vector<std::string>{"walker.graph: the scene has no clip `walk` for this skeleton"});
}

TEST(BindGraphs, NoActorsBindToNothing) {
  auto bound = walker_scene().bind({});
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->records.empty());
}

// ---- Running the records ---------------------------------------------------------------

struct Running {
  testing::SkinnedScene scene = walker_scene();
  world::World world;
  Animations animations;

  // Puts a walker with instance 0 at each place, in order, so records[i] belongs to places[i].
  explicit Running(const std::vector<glm::vec3>& places) {
    std::vector<AnimatedActor> actors;
    for (glm::vec3 p : places) {
      world::transform::Transform t;
      t.translation = p;
      actors.push_back({"walker.graph", world.spawn(t), 0});
    }
    world.advance(1.0 / 60.0, world::Actions{});  // gives every entity its world matrix
    auto bound = scene.bind(actors);
    if (!bound) ADD_FAILURE() << bound.error()[0];
    animations = std::move(*bound);
  }
};

TEST(AnimationUpdate, TheWalkSetsTheSpeedWhateverWasSetBefore) {
  Running r({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  const auto& records = r.animations.records;
  r.world.insert(records[0].entity, world::transform::Walk{3.0f, 0.0f, 4.0f});
  r.world.insert(records[1].entity, world::transform::Walk{INFINITY, 0.0f, 0.0f});
  // 0.5 differs from the graph's default 0 and from the first walk's length, sqrt(9 + 16) = 5, so
  // the checks show which records update wrote to.
  for (AnimationRecord& record : r.animations.records) record.animator.set_value("speed", 0.5f);
  std::vector<Notified> notified;
  r.animations.update(r.world, notified);
  EXPECT_EQ(records[0].animator.value("speed"), 5.0f);
  EXPECT_EQ(records[1].animator.value("speed"), 0.5f) << "a length that is not finite is ignored";
  EXPECT_EQ(records[2].animator.value("speed"), 0.5f) << "no walk";
}

TEST(AnimationUpdate, NotifiesComeOutInOrderWithTheirEntities) {
  Running r({{0, 0, 0}, {1, 0, 0}});
  for (AnimationRecord& record : r.animations.records) record.animator.set_value("speed", 2.0f);
  std::vector<Notified> notified;
  std::vector<int> steps;
  // 90 updates are 1.5 s. The looping clip would reach its notify again at 1.51 s, so one per
  // entity is expected.
  for (int i = 0; i < 90; ++i) {
    // update appends without clearing, so the entries past the old size belong to this call.
    const std::size_t before = notified.size();
    r.animations.update(r.world, notified);
    for (std::size_t k = before; k < notified.size(); ++k) steps.push_back(i);
  }
  // The walk clip runs 1 s; its step notify sits at 0.51 s.
  const Entity a = r.animations.records[0].entity;
  const Entity b = r.animations.records[1].entity;
  EXPECT_EQ(notified, (std::vector<Notified>{{a, "step"}, {b, "step"}}));
  // Update 29 brings the clip to 30/60 = 0.5 s and update 30 to 31/60 = 0.517 s, which passes 0.51
  // s.
  EXPECT_EQ(steps, (std::vector<int>{30, 30}));
}

// The cases expect a pose every frame below 15 m, every 2nd from 15 m, every 4th at 50 and 89.9 m
// and every 8th from 90 m. All three axes count: (0, 3, 14.6) is 14.9 m away, just inside the
// first band. A NaN distance lands in the slowest band.
TEST(PoseEvaluation, FallsOffWithTheDistanceFromTheViewer) {
  const float nan = std::nanf("");
  struct Case {
    glm::vec3 place;
    std::vector<int> frames;  // of the first 17 that evaluate
  };
  const std::vector<Case> cases = {
      {{10, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{0, 3, 14.6f}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{15, 0, 0}, {0, 2, 4, 6, 8, 10, 12, 14, 16}},
      {{0, 0, -39.9f}, {0, 2, 4, 6, 8, 10, 12, 14, 16}},
      {{50, 0, 0}, {0, 4, 8, 12, 16}},
      {{0, 89.9f, 0}, {0, 4, 8, 12, 16}},
      {{90, 0, 0}, {0, 8, 16}},
      {{5000, 0, 0}, {0, 8, 16}},
      {{nan, 0, 0}, {0, 8, 16}},
  };
  std::vector<glm::vec3> places;
  for (const Case& c : cases) places.push_back(c.place);
  Running r(places);
  std::vector<std::vector<int>> evaluated(cases.size());
  // 17 frames hold two whole intervals of 8 and the frame after them. update is not called, as the
  // cadence counts calls of evaluate_poses.
  for (int frame = 0; frame < 17; ++frame) {
    std::vector<PoseForDrawing> poses;
    r.animations.evaluate_poses(0.0f, r.world, {0, 0, 0}, poses);
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (r.animations.records[i].frames_since_evaluation == 0) evaluated[i].push_back(frame);
    std::size_t due = 0;
    // A record was due if its latest evaluated frame is this one; the empty check must come before
    // back().
    for (const auto& e : evaluated) due += !e.empty() && e.back() == frame;
    EXPECT_EQ(poses.size(), due) << "one pose per record evaluated, frame " << frame;
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(evaluated[i], cases[i].frames) << "at " << cases[i].place.x << ", " << cases[i].place.y << ", "
                                             << cases[i].place.z;
}

TEST(PoseEvaluation, WithoutAWorldMatrixEveryFrame) {
  const testing::SkinnedScene scene = walker_scene();
  world::World world;
  // With a Walk but no Transform the entity has no world matrix, so there is no distance to
  // measure.
  const Entity bare = world.spawn(world::transform::Walk{});
  auto bound = scene.bind({{"walker.graph", bare, 0}});
  ASSERT_TRUE(bound);
  for (int frame = 0; frame < 5; ++frame) {
    std::vector<PoseForDrawing> poses;
    // The viewer stands 1000 m from the origin: if a missing place were read as the origin, poses
    // would come every 8th frame and the test would fail.
    bound->evaluate_poses(0.0f, world, {1000, 0, 0}, poses);
    EXPECT_EQ(poses.size(), 1u) << frame;
  }
}

TEST(PoseEvaluation, DrawsTheGraphsPoseAheadByTheStepFraction) {
  Running r({{0, 0, 0}});
  AnimationRecord& record = r.animations.records[0];
  record.animator.set_value("speed", 2.0f);  // the walk clip alone: joint 0 at x = frame / 10
  std::vector<Notified> notified;
  for (int i = 0; i < 12; ++i) r.animations.update(r.world, notified);  // 0.2 s: frame 6
  std::vector<PoseForDrawing> poses;
  // The fraction 0.5 is half of 1/60 s, a quarter of a frame at 30 frames a second, which takes
  // frame 6 to 6.25.
  r.animations.evaluate_poses(0.5f, r.world, {0, 0, 0}, poses);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].skin, 0u);
  ASSERT_EQ(poses[0].matrices.size(), 3u);
  // Half a step on: frame 6.25. Joint 2 hangs 1 m above joint 0.
  EXPECT_NEAR(poses[0].matrices[0][3].x, 0.625f, 1e-4f);
  EXPECT_NEAR(poses[0].matrices[2][3].x, 0.625f, 1e-4f);
  // The clip holds joint 0 at y = 0 and not at the skeleton's 0.5; joints 1 and 2 then add 0.5
  // each.
  EXPECT_NEAR(poses[0].matrices[2][3].y, 1.0f, 1e-3f);
  EXPECT_EQ(poses[0].matrices, record.matrices);
}

}  // namespace
}  // namespace tarnwick::game::animation
