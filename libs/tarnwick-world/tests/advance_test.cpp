#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.h"
#include "tarnwick/world/world.h"

namespace tarnwick::world {
namespace {

using testing::fatal_message;
using testing::STEP;

struct Counter {
  int runs = 0;
};

TEST(Advance, FrameTimesTurnIntoWholeSteps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Frame {
    double dt;
    std::uint32_t steps;
    float fraction;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"one step", {{STEP, 1, 0.0f}}},
      {"two half steps", {{0.5 * STEP, 0, 0.5f}, {0.5 * STEP, 1, 0.0f}}},
      {"3.6 steps keep their fraction", {{0.06, 3, 0.6f}}},
      {"4.2 steps drop the backlog", {{0.07, 3, 0.2f}}},
      {"a backlog built over frames is dropped too", {{0.06, 3, 0.6f}, {0.06, 3, 0.2f}}},
      {"10,000 s counts as 3600 s", {{10000.0, 3, 0.0f}}},
      {"negative", {{0.5 * STEP, 0, 0.5f}, {-1.0, 0, 0.5f}, {0.5 * STEP, 1, 0.0f}}},
      {"not a number", {{0.5 * STEP, 0, 0.5f}, {nan, 0, 0.5f}}},
      {"infinite", {{0.5 * STEP, 0, 0.5f}, {inf, 0, 0.5f}, {-inf, 0, 0.5f}}},
      {"zero", {{0.0, 0, 0.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    int runs = 0;
    world.schedule().add_system(0, "count", [&runs](World&) { ++runs; });
    int total = 0;
    for (const Frame& f : c.frames) {
      const std::uint64_t before = world.step();
      AdvanceResult r = world.advance(f.dt, Actions{});
      EXPECT_EQ(r.steps, f.steps);
      EXPECT_NEAR(r.fraction, f.fraction, 1e-6);
      EXPECT_GE(r.fraction, 0.0f);
      EXPECT_LT(r.fraction, 1.0f);
      EXPECT_EQ(world.step(), before + f.steps);
      total += static_cast<int>(f.steps);
    }
    EXPECT_EQ(runs, total);
  }
}

TEST(Advance, StagesRunInOrderThenThePerFrameGroups) {
  World world;
  std::vector<std::string> log;
  auto note = [&log](const char* name) {
    return [&log, name](World& w) {
      log.push_back(std::string(name) + " stage " + std::to_string(w.stage()) + " step " + std::to_string(w.step()) +
                    (w.per_frame() ? " per-frame" : ""));
    };
  };
  // Registered out of group order: the groups still run 0, 1, 2, then 3, 4.
  world.schedule().add_system(4, "late", note("late"));
  world.schedule().add_system(2, "racing", note("racing"));
  world.schedule().add_system(0, "scripts", note("scripts"));
  world.schedule().add_system(3, "frame", note("frame"));
  world.schedule().add_system(1, "physics", note("physics"));
  world.schedule().add_system(0, "driving", note("driving"));
  EXPECT_EQ(world.schedule().names(0), (std::vector<std::string_view>{"scripts", "driving"}));

  world.advance(2 * STEP, Actions{});
  const std::vector<std::string> expected = {
      "scripts stage 1 step 1",        "driving stage 1 step 1", "physics stage 2 step 1",
      "racing stage 3 step 1",         "scripts stage 1 step 2", "driving stage 1 step 2",
      "physics stage 2 step 2",        "racing stage 3 step 2",  "frame stage 0 step 2 per-frame",
      "late stage 0 step 2 per-frame",
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(world.stage(), 0);
  EXPECT_FALSE(world.per_frame());
  EXPECT_EQ(world.frame_end_step(), 2u);
  EXPECT_EQ(world.frame_end_mark(), 255);
}

TEST(Advance, PerFrameGroupsRunWithoutStepsAndTheFrameEndStepStays) {
  World world;
  EXPECT_EQ(world.frame_end_step(), 0u);
  EXPECT_EQ(world.frame_end_mark(), 0);
  world.advance(STEP, Actions{});
  int frames = 0;
  world.schedule().add_system(3, "frame", [&frames](World&) { ++frames; });
  for (int i = 0; i < 3; ++i) {
    AdvanceResult r = world.advance(0.1 * STEP, Actions{});
    EXPECT_EQ(r.steps, 0u);
  }
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(world.step(), 1u);
  EXPECT_EQ(world.frame_end_step(), 1u);
  EXPECT_EQ(world.frame_end_mark(), 255);
}

TEST(Advance, UnknownTickGroupIsRefused) {
  World world;
  EXPECT_EQ(fatal_message([&] { world.schedule().add_system(5, "nowhere", [](World&) {}); }),
            "there is no tick group 5: the groups are 0 to 4");
}

// Runs one frame and returns, per step, the pressed names that the step saw.
std::vector<std::vector<std::string>> pressed_per_step(World& world, std::vector<std::vector<std::string>>& log,
                                                       double dt, const Actions& actions) {
  log.clear();
  world.advance(dt, actions);
  return log;
}

TEST(Advance, APressReachesExactlyOneStep) {
  World world;
  std::vector<std::vector<std::string>> log;
  world.schedule().add_system(
      0, "input", [&log](World& w) { log.emplace_back(w.actions().pressed.begin(), w.actions().pressed.end()); });
  using Names = std::vector<std::vector<std::string>>;

  Actions held;
  held.values["jump"] = 1.0f;
  // Held for many frames: pressed in the first step of the first frame only.
  EXPECT_EQ(pressed_per_step(world, log, 3 * STEP, held), (Names{{"jump"}, {}, {}}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, held), (Names{{}}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, held), (Names{{}}));

  // Released (no entry), then pressed again: reported once more.
  EXPECT_EQ(pressed_per_step(world, log, STEP, Actions{}), (Names{{}}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, held), (Names{{"jump"}}));

  // Below the threshold is not held; rising to 0.5 presses.
  Actions light;
  light.values["throttle"] = 0.49f;
  Actions half;
  half.values["throttle"] = 0.5f;
  EXPECT_EQ(pressed_per_step(world, log, STEP, light), (Names{{}}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, half), (Names{{"throttle"}}));

  // A press in a frame without steps waits for the next step.
  Actions tapped;
  tapped.pressed.insert("interact");
  EXPECT_EQ(pressed_per_step(world, log, 0.0, tapped), (Names{}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, Actions{}), (Names{{"interact"}}));
  EXPECT_EQ(pressed_per_step(world, log, STEP, Actions{}), (Names{{}}));

  // The actions' own pressed set and rising values join, in name order.
  Actions both;
  both.values["b"] = 0.7f;
  both.values["a"] = -1.0f;  // signed: not held
  both.pressed.insert("c");
  EXPECT_EQ(pressed_per_step(world, log, 2 * STEP, both), (Names{{"b", "c"}, {}}));
}

TEST(Advance, StepsAndPerFrameGroupsSeeTheFramesActions) {
  World world;
  Actions frame;
  frame.values["steer"] = -0.25f;
  frame.pressed.insert("camera");
  frame.viewer = glm::vec3(1, 2, 3);
  frame.flying = true;

  std::vector<Actions> in_steps;
  std::vector<Actions> in_frame;
  world.schedule().add_system(2, "step", [&](World& w) { in_steps.push_back(w.actions()); });
  world.schedule().add_system(4, "frame", [&](World& w) { in_frame.push_back(w.actions()); });
  world.advance(2 * STEP, frame);

  ASSERT_EQ(in_steps.size(), 2u);
  for (const Actions& a : in_steps) {
    EXPECT_EQ(a.values, frame.values);
    EXPECT_EQ(a.viewer, frame.viewer);
    EXPECT_TRUE(a.flying);
  }
  EXPECT_EQ(in_steps[0].pressed, frame.pressed);
  EXPECT_TRUE(in_steps[1].pressed.empty());
  ASSERT_EQ(in_frame.size(), 1u);
  EXPECT_EQ(in_frame[0], frame);  // the per-frame groups get the frame's own record
  EXPECT_EQ(world.frame_actions(), frame);
}

TEST(Advance, RecordedChangesApplyWhenTheStageEnds) {
  World world;
  struct Marker {
    int value;
  };
  Entity deferred{};
  Entity immediate{};
  std::vector<std::string> seen;
  world.schedule().add_system(0, "maker", [&](World& w) {
    deferred = w.commands().spawn(Marker{1});
    immediate = w.spawn(Marker{2});
  });
  world.schedule().add_system(0, "peer", [&](World& w) {
    seen.push_back(std::string("peer deferred ") + (w.alive(deferred) ? "alive" : "not yet"));
    seen.push_back(std::string("peer immediate ") + (w.alive(immediate) ? "alive" : "not yet"));
  });
  world.schedule().add_system(1, "next stage", [&](World& w) {
    seen.push_back(std::string("next stage deferred ") + (w.alive(deferred) ? "alive" : "not yet"));
    if (const Marker* m = w.get<Marker>(deferred)) seen.push_back("value " + std::to_string(m->value));
  });
  world.advance(STEP, Actions{});
  EXPECT_EQ(seen, (std::vector<std::string>{"peer deferred not yet", "peer immediate alive",
                                            "next stage deferred alive", "value 1"}));
}

TEST(Advance, PerFrameGroupsRefuseSpawnEventsAndTimers) {
  struct Case {
    const char* message;
    std::function<void(World&)> call;
  };
  struct Ping {
    int n;
  };
  const std::vector<Case> cases = {
      {"per-frame tick groups don't spawn", [](World& w) { w.spawn(Ping{1}); }},
      {"per-frame tick groups don't send events", [](World& w) { w.send(Ping{1}); }},
      {"per-frame tick groups don't set timers", [](World& w) { (void)w.set_timer(5, false, 0, Ping{1}); }},
      {"per-frame tick groups don't cancel timers", [](World& w) { w.cancel_timer(0); }},
  };
  for (const Case& c : cases) {
    for (std::uint8_t group : {3, 4}) {
      World world;
      world.schedule().add_system(group, "refused", c.call);
      EXPECT_EQ(fatal_message([&] { world.advance(STEP, Actions{}); }), c.message);
    }
    // The same calls are fine inside a step.
    World world;
    world.schedule().add_system(1, "allowed", c.call);
    EXPECT_EQ(fatal_message([&] { world.advance(STEP, Actions{}); }), "");
  }
}

}  // namespace
}  // namespace tarnwick::world
