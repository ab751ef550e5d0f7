// The automation timelines: tap texts, the windows over the run clock's
// value before and after a frame, what each frame is asked to do, and the
// effects on a played sample scene.

#include "timelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tarnwick/instances/testing/fake_instances.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::app {
namespace {

using game::input::InputDevice;

TEST(ReadTap, TextsChooseWhatTheTapDoes) {
  const std::vector<std::pair<std::string, TapAction>> cases = {
      {"quit", {TapKind::Quit, "", {}}},
      {"Quit", {TapKind::Gamepad, "Quit", {}}},
      {"quit:now", {TapKind::Gamepad, "now", {}}},
      {"shot:day1", {TapKind::Shot, "day1", {}}},
      {"mouse:40,0", {TapKind::Mouse, "", {40, 0, 0, 0}}},
      {"mouse: 40 ,\t-2.5 ", {TapKind::Mouse, "", {40, -2.5f, 0, 0}}},
      // Pieces that are no number are left out; the count decides.
      {"mouse:40,left,0", {TapKind::Mouse, "", {40, 0, 0, 0}}},
      {"mouse:40", {TapKind::Gamepad, "40", {}}},
      {"mouse:1,2,3", {TapKind::Gamepad, "1,2,3", {}}},
      {"place:10,0,5,90", {TapKind::Place, "", {10, 0, 5, 90}}},
      {"place:10,0,5", {TapKind::Gamepad, "10,0,5", {}}},
      {"key:KeyW", {TapKind::Key, "KeyW", {}}},
      {"KeyW", {TapKind::Gamepad, "KeyW", {}}},
      {"pad:south", {TapKind::Gamepad, "south", {}}},
      // The prefix ends at the first colon.
      {"key:a:b", {TapKind::Key, "a:b", {}}},
      {"", {TapKind::Gamepad, "", {}}},
  };
  for (const auto& [text, action] : cases) {
    EXPECT_EQ(read_tap(text), action) << text;
  }
}

TEST(TapWindow, EdgesBelongToOneFrameEach) {
  struct Case {
    float old, now;
    TapWindow window;
  };
  // A tap from 1 to 3 s.
  const std::vector<Case> cases = {
      {0.5f, 0.9f, {false, false, false}},
      {0.9f, 1.0f, {false, true, false}},  // reaching 1 presses it; passing 1 started it
      {1.0f, 1.2f, {true, true, false}},
      {0.9f, 1.1f, {true, true, false}},
      {2.0f, 2.5f, {false, true, false}},
      {2.5f, 3.0f, {false, false, false}},  // 3 reached, not passed
      {3.0f, 3.1f, {false, false, true}},
      {2.9f, 3.1f, {false, false, true}},
      {3.1f, 4.0f, {false, false, false}},
      {0.0f, 5.0f, {true, false, true}},  // the whole tap in one frame
      {1.5f, 1.5f, {false, true, false}},  // a frame of no time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tap_window(c.old, c.now, 1.0f, 3.0f), c.window) << c.old << " to " << c.now;
  }
}

// The effects of frames that end with the run clock at these values, the
// first starting at 0.
std::vector<AutomationEffects> run_frames(const std::vector<float>& clocks, const std::vector<options::UiRun>& ui_runs,
                                          const std::vector<options::Tap>& taps) {
  std::vector<AutomationEffects> frames;
  float old = 0.0f;
  for (float clock : clocks) {
    frames.push_back(automation_effects(old, clock, ui_runs, taps));
    old = clock;
  }
  return frames;
}

TEST(Automation, AHeldTapIsDownInEveryFrameOfItsWindowAndReleasedOnce) {
  // Uneven frames, some of no time at all, over 0 to 4 s.
  const std::vector<float> lengths = {0.3f, 0.25f, 0.0f, 0.45f, 0.1f, 0.7f, 0.0f, 0.4f, 0.33f, 0.2f, 0.37f, 0.5f, 0.6f};
  for (const char* what : {"key:KeyW", "KeyW"}) {
    SCOPED_TRACE(what);
    const InputDevice device = std::string(what) == "KeyW" ? InputDevice::Gamepad : InputDevice::Key;
    std::vector<float> clocks;
    float sum = 0.0f;
    for (float dt : lengths) clocks.push_back(sum += dt);
    const std::vector<AutomationEffects> frames = run_frames(clocks, {}, {{what, 1.0f, 3.0f}});
    int releases = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const float old = i == 0 ? 0.0f : clocks[i - 1], clock = clocks[i];
      const bool down = clock >= 1.0f && clock < 3.0f;
      const bool released = old <= 3.0f && clock > 3.0f;
      releases += released;
      EXPECT_EQ(frames[i].tap_down, down) << i;
      if (down) {
        EXPECT_EQ(frames[i].controls, (std::vector<ControlChange>{{device, "KeyW", 1.0f}})) << i;
      } else if (released) {
        EXPECT_EQ(frames[i].controls, (std::vector<ControlChange>{{device, "KeyW", 0.0f}})) << i;
      } else {
        EXPECT_TRUE(frames[i].controls.empty()) << i;
      }
    }
    EXPECT_EQ(releases, 1);
  }
}

TEST(Automation, ATapInsideOneFrameOnlyReleases) {
  const AutomationEffects frame = automation_effects(0.9f, 1.2f, {}, {{"key:Space", 1.0f, 1.15f}});
  EXPECT_EQ(frame.controls, (std::vector<ControlChange>{{InputDevice::Key, "Space", 0.0f}}));
  EXPECT_FALSE(frame.tap_down);
}

TEST(Automation, OneOffTapsActInTheFrameThatPassesTheirTime) {
  const std::vector<options::Tap> taps = {
      {"quit", 5.0f, 5.15f}, {"shot:day1", 2.0f, 2.15f}, {"mouse:40,0", 1.0f, 1.15f}, {"place:10,0,5,90", 3.0f, 3.15f}};
  // Reaching a time does not pass it: the frame that ends at 5.0 does not
  // quit, the next does.
  const std::vector<AutomationEffects> frames = run_frames({1.0f, 1.1f, 2.05f, 3.05f, 4.9f, 5.0f, 5.02f}, {}, taps);
  ASSERT_EQ(frames.size(), 7u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].quit, i == 6);
    EXPECT_EQ(frames[i].shot, i == 2 ? std::optional<std::string>("day1") : std::nullopt);
    using Motion = std::vector<std::array<float, 2>>;
    EXPECT_EQ(frames[i].mouse, (i == 1 ? Motion{{40, 0}} : Motion{}));
    EXPECT_EQ(frames[i].truck_places.size(), i == 3 ? 1u : 0u);
    // None of them holds a control.
    EXPECT_TRUE(frames[i].controls.empty());
    EXPECT_FALSE(frames[i].tap_down);
  }
}

TEST(Automation, LaterPicturesReplaceAndScriptsRunInOptionOrder) {
  const std::vector<options::UiRun> runs = {{"first()", 2.0f}, {"early()", 0.5f}, {"second()", 2.0f}, {"later()", 2.5f}};
  const std::vector<options::Tap> taps = {{"shot:a", 2.0f, 2.15f}, {"shot:b", 2.05f, 2.2f}, {"shot:c", 3.0f, 3.15f}};
  const AutomationEffects frame = automation_effects(1.9f, 2.1f, runs, taps);
  EXPECT_EQ(frame.scripts, (std::vector<std::string>{"first()", "second()"}));
  EXPECT_EQ(frame.shot, "b");
  // A script at the frame's own end waits for the next frame.
  EXPECT_EQ(automation_effects(2.1f, 2.5f, runs, taps).scripts, std::vector<std::string>{});
  EXPECT_EQ(automation_effects(2.5f, 2.6f, runs, taps).scripts, std::vector<std::string>{"later()"});
}

TEST(Automation, PicturesGoToTheTrialFolderOrSave) {
  EXPECT_EQ(shot_path(std::nullopt, "day1"), std::filesystem::path("save/day1.png"));
  EXPECT_EQ(shot_path(std::filesystem::path("runs/7"), "day1"), std::filesystem::path("runs/7/day1.png"));
}

// The tiny sample scene played without a renderer.
gameplay::play::PlayState sample_play() {
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  std::vector<instances::Matrix> transforms;
  for (const asset::Instance& instance : scene.index.instances) transforms.push_back(instance.transform);
  const instances::testing::FakeInstances listed(std::move(transforms));
  auto made = game::play::Game::create(listed, scene.index.gameplay_files, &*scene.collision_shapes);
  if (!made) ADD_FAILURE() << made.error().front();
  return gameplay::play::PlayState(std::move(made).value());
}

TEST(Automation, EffectsReachThePlayersInputAndTruck) {
  gameplay::play::PlayState play = sample_play();
  ASSERT_EQ(play.game.player_kind(), 1);
  const game::play::Entity truck = *play.game.truck();

  AutomationEffects effects;
  effects.controls = {{InputDevice::Key, "KeyW", 1.0f}, {InputDevice::Gamepad, "south", 1.0f}};
  effects.mouse = {{40.0f, 0.0f}, {-5.0f, 2.0f}};
  effects.truck_places = {{10.0f, 1.0f, 5.0f, 90.0f}};
  apply_to_play(effects, play);
  EXPECT_EQ(play.input.value(InputDevice::Key, "KeyW"), 1.0f);
  EXPECT_TRUE(play.input.is_pressed(InputDevice::Key, "KeyW"));
  EXPECT_EQ(play.input.value(InputDevice::Gamepad, "south"), 1.0f);
  EXPECT_EQ(play.input.value(InputDevice::Mouse, "x"), 35.0f);
  EXPECT_EQ(play.input.value(InputDevice::Mouse, "y"), 2.0f);
  // Set down a little above the point, turned to the heading.
  const auto placed = play.game.transform_of(truck);
  ASSERT_TRUE(placed);
  EXPECT_NEAR(glm::distance(placed->first, glm::vec3(10.0f, 1.08f, 5.0f)), 0.0f, 1e-5f);

  // Without a played truck it stays where it is; the controls are still set.
  play.game.played.reset();
  ASSERT_EQ(play.game.player_kind(), 2);
  AutomationEffects no_player;
  no_player.controls = {{InputDevice::Key, "KeyW", 0.0f}};
  no_player.truck_places = {{-20.0f, 0.0f, -20.0f, 0.0f}};
  apply_to_play(no_player, play);
  EXPECT_EQ(play.game.transform_of(truck)->first, placed->first);
  EXPECT_FALSE(play.input.entry(InputDevice::Key, "KeyW"));
}

}  // namespace
}  // namespace tarnwick::viewer::app
