/*
 * Checks how raw device readings become named action values. Readings go into an InputState, which
 * keeps two separate stores: current values by device and control, and the presses made since they
 * were last cleared. Binding texts are parsed into ordered lines, and evaluating those lines
 * against an InputState gives action values and a set of pressed actions. The order of calls
 * matters: a press lasts until clear_pressed, and motion adds up until clear_motion or
 * clear_values, so the tests place these clears as a frame loop would. Many cases feed NaN,
 * infinity or values next to a threshold to fix the edges.
 */
#include "tarnwick/game/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nan.h"
#include "tarnwick/base/fatal.h"

using namespace tarnwick::game;
using namespace tarnwick::game::input;

namespace {

using tarnwick::game::testing::NaN;

constexpr auto Key = InputDevice::Key;
constexpr auto Mouse = InputDevice::Mouse;
constexpr auto Gamepad = InputDevice::Gamepad;
constexpr auto Touch = InputDevice::Touch;
const float Inf = std::numeric_limits<float>::infinity();

// Parses a text the test expects to be good. A parse error is recorded as a test failure with its
// message, and empty Bindings come back, so the calling test runs on without reading a missing
// result.
Bindings bindings(std::string_view text) {
  auto read = parse_bindings(text);
  if (!read) ADD_FAILURE() << read.error();
  return read ? *read : Bindings{};
}

TEST(InputState, PressIsAnEdge) {
  InputState input;
  input.set_control(Key, "KeyW", 1);
  EXPECT_TRUE(input.is_pressed(Key, "KeyW"));
  input.set_control(Key, "KeyW", 1);
  // Clearing the pressed set does not release the key. Its stored value is still 1, so the next
  // set_control with 1 is no rise and adds no press.
  input.clear_pressed();
  input.set_control(Key, "KeyW", 1);
  EXPECT_FALSE(input.is_pressed(Key, "KeyW")) << "it never fell below 0.5";
  EXPECT_EQ(input.value(Key, "KeyW"), 1.0f);

  // Falling to 0 removes the entry; rising again presses again.
  input.set_control(Key, "KeyW", 0);
  EXPECT_EQ(input.entry(Key, "KeyW"), std::nullopt);
  input.set_control(Key, "KeyW", 1);
  EXPECT_TRUE(input.is_pressed(Key, "KeyW"));

  // One control's readings in order. A press needs the magnitude to reach 0.5 from below: in 0.6,
  // 0.3, 0.5 the middle reading releases the control and exactly 0.5 presses it again, while 0.49
  // alone does not.
  struct Case {
    std::vector<float> values;
    bool pressed_last;  // whether the last call pressed it
  };
  const Case cases[] = {
      {{-0.7f}, true},        // magnitude counts
      {{0.4f, 0.6f}, true},   // from below
      {{0.6f, 0.9f}, false},  // already held
      {{0.6f, 0.3f, 0.5f}, true},
      {{0.6f, -0.6f}, false},  // still held by magnitude
      {{0.49f}, false},
      {{NaN, 1.0f}, true},  // a stored NaN is not held
  };
  for (const auto& c : cases) {
    InputState state;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // Presses left by the earlier readings are dropped just before the last one, so the check
      // below sees what that last call did. The stored value survives the clear, which is what
      // lets 0.9 after 0.6 count as already held.
      if (i + 1 == c.values.size()) state.clear_pressed();
      state.set_control(Gamepad, "left_x", c.values[i]);
    }
    EXPECT_EQ(state.is_pressed(Gamepad, "left_x"), c.pressed_last) << c.values.back();
  }
  InputState nan;
  nan.set_control(Key, "KeyA", NaN);
  ASSERT_TRUE(nan.entry(Key, "KeyA"));
  EXPECT_TRUE(std::isnan(*nan.entry(Key, "KeyA"))) << "a NaN value is stored";
  // Negative zero compares equal to zero, so it removes the entry as a plain 0 does, even when the
  // value it replaces is NaN.
  nan.set_control(Key, "KeyA", -0.0f);
  EXPECT_EQ(nan.entry(Key, "KeyA"), std::nullopt);
}

TEST(InputState, PressesKeepTheOrderTheyCameIn) {
  struct Set {
    InputDevice device;
    const char* name;
    float value;
  };
  // Calls to make in order, and the exact list of presses they must leave. The list is a sequence,
  // not a set: a control that is released and pressed again appears twice, each time with the
  // value that pressed it.
  struct Case {
    const char* what;
    std::vector<Set> sets;
    std::vector<Press> presses;
  };
  const Case cases[] = {
      {"two keys, the later first in the alphabet",
       {{Key, "Enter", 1}, {Key, "ArrowUp", 1}},
       {{Key, "Enter", 1}, {Key, "ArrowUp", 1}}},
      {"a second press of one key after a release",
       {{Key, "ArrowDown", 1}, {Key, "ArrowDown", 0}, {Key, "Enter", 1}, {Key, "ArrowDown", 1}},
       {{Key, "ArrowDown", 1}, {Key, "Enter", 1}, {Key, "ArrowDown", 1}}},
      {"a level held across its sign presses once, and again after falling below 0.5",
       {{Gamepad, "left_y", 0.9f}, {Gamepad, "left_y", -0.8f}, {Gamepad, "left_y", 0.3f}, {Gamepad, "left_y", -0.7f}},
       {{Gamepad, "left_y", 0.9f}, {Gamepad, "left_y", -0.7f}}},
      {"the same name on two devices",
       {{Gamepad, "left", 1}, {Mouse, "left", 1}},
       {{Gamepad, "left", 1}, {Mouse, "left", 1}}},
      {"below the threshold is no press", {{Key, "KeyW", 0.4f}, {Key, "Space", NaN}}, {}},
  };
  for (const auto& c : cases) {
    InputState input;
    for (const Set& set : c.sets) input.set_control(set.device, set.name, set.value);
    EXPECT_EQ(input.presses(), c.presses) << c.what;
    // The ordered list and the lookup by name must agree, so each listed press is also asked for
    // on its own.
    for (const Press& press : c.presses) EXPECT_TRUE(input.is_pressed(press.device, press.name)) << c.what;
  }
  // Emptying the pressed set empties the order with it.
  InputState input;
  input.set_control(Key, "Enter", 1);
  // Clearing values leaves the press of Enter in the list; it takes clear_pressed to empty it.
  input.clear_values();
  EXPECT_EQ(input.presses().size(), 1u);
  input.clear_pressed();
  EXPECT_TRUE(input.presses().empty());
}

TEST(InputState, GamepadDeadZoneAndTouchClamp) {
  // A raw axis reading and what is kept of it; nullopt means no entry at all. Beyond the 0.15 dead
  // zone the rest is stretched to the full range and clamped to -1 to 1. The press threshold
  // applies to the stretched value: raw 0.6 gives about 0.53 and presses, raw 0.5 gives about 0.41
  // and does not.
  struct Case {
    float raw;
    std::optional<float> stored;
    bool pressed;
  };
  const Case cases[] = {
      {0.1f, std::nullopt, false}, {-0.149f, std::nullopt, false}, {0.15f, std::nullopt, false},
      {0.6f, (0.6f - 0.15f) / 0.85f, true}, {-1.0f, -1.0f, true}, {1.3f, 1.0f, true}, {-Inf, -1.0f, true},
      {0.5f, (0.5f - 0.15f) / 0.85f, false},
  };
  for (const auto& c : cases) {
    InputState input;
    input.set_gamepad_axis("left_x", c.raw);
    EXPECT_EQ(input.entry(Gamepad, "left_x"), c.stored) << c.raw;
    EXPECT_EQ(input.is_pressed(Gamepad, "left_x"), c.pressed) << c.raw;
  }
  InputState input;
  input.set_gamepad_axis("right_y", 0.9f);
  input.set_gamepad_axis("right_y", 0.1f);
  EXPECT_EQ(input.entry(Gamepad, "right_y"), std::nullopt) << "a reading in the dead zone removes the entry";
  // A NaN axis reading must still leave a finite entry, unlike set_control, which stores NaN as it
  // is.
  input.set_gamepad_axis("right_x", NaN);
  ASSERT_TRUE(input.entry(Gamepad, "right_x"));
  EXPECT_TRUE(std::isfinite(*input.entry(Gamepad, "right_x")));

  input.set_touch_stick(2, -3);
  EXPECT_EQ(input.value(Touch, "stick_x"), 1.0f);
  EXPECT_EQ(input.value(Touch, "stick_y"), -1.0f);
  EXPECT_TRUE(input.is_pressed(Touch, "stick_x"));
  EXPECT_TRUE(input.is_pressed(Touch, "stick_y"));
  // The two stick axes are handled apart: x takes its new 0.25 although y came in as NaN, and y
  // reads a finite -1.
  input.set_touch_stick(0.25f, NaN);
  EXPECT_EQ(input.value(Touch, "stick_x"), 0.25f);
  EXPECT_EQ(input.value(Touch, "stick_y"), -1.0f);
}

TEST(InputState, MotionAccumulatesAndClears) {
  InputState input;
  input.set_control(Key, "KeyW", 1);
  input.add_mouse_motion(3, 0);
  input.add_mouse_motion(3, 0);
  input.add_touch_look(-1, 2);
  EXPECT_EQ(input.value(Mouse, "x"), 6.0f);
  EXPECT_EQ(input.entry(Mouse, "y"), 0.0f) << "an entry holding 0 stays";
  EXPECT_EQ(input.value(Touch, "look_y"), 2.0f);
  // Drops the press of KeyW but not its value, which is counted again after the motion is cleared.
  input.clear_pressed();
  input.add_control(Gamepad, "south", 0.7f);
  input.add_control(Gamepad, "south", 0.7f);
  EXPECT_FALSE(input.is_pressed(Gamepad, "south")) << "adding never presses";
  EXPECT_FLOAT_EQ(input.value(Gamepad, "south"), 1.4f);
  // Brings the sum of 0.7 and 0.7 back to about 0. Setting a control to 0 would remove its entry,
  // but adding keeps it, so it still counts in value_count below.
  input.add_control(Gamepad, "south", -1.4f);
  EXPECT_TRUE(input.entry(Gamepad, "south")) << "adding never removes";

  input.clear_motion();
  EXPECT_EQ(input.entry(Mouse, "x"), std::nullopt);
  EXPECT_EQ(input.entry(Mouse, "y"), std::nullopt);
  EXPECT_EQ(input.entry(Touch, "look_x"), std::nullopt);
  EXPECT_EQ(input.entry(Touch, "look_y"), std::nullopt);
  EXPECT_EQ(input.value(Key, "KeyW"), 1.0f);
  // The two left are KeyW and the gamepad's south: clear_motion takes out the mouse and look
  // entries and leaves the levels.
  EXPECT_EQ(input.value_count(), 2u);

  input.set_control(Key, "KeyA", 1);
  input.clear_values();
  EXPECT_EQ(input.value_count(), 0u);
  EXPECT_TRUE(input.is_pressed(Key, "KeyA")) << "values and presses clear separately";
  input.clear_pressed();
  EXPECT_EQ(input.pressed_count(), 0u);
  // Devices keep their controls apart.
  input.set_control(Mouse, "left", 1);
  // The mouse's left is down, but the gamepad control of the same name has no entry, and a missing
  // entry reads as 0.
  EXPECT_EQ(input.value(Gamepad, "left"), 0.0f);
}

TEST(InputBindings, ReadsLines) {
  // One text holds a whole-line comment, a blank line, a comment after a binding and a carriage
  // return before the last newline. None of them may leak into a control's name or a scale.
  auto read = parse_bindings("# comment\n\njump key Space  # after\norbit mouse x -0.0032\n_x gamepad right_y 2\r\n");
  ASSERT_TRUE(read) << read.error();
  // Lines keep the order of the text, and a binding without a scale gets 1, as jump does here.
  EXPECT_EQ(read->lines, (std::vector<Binding>{{"jump", "Space", 1.0f, Key},
                                               {"orbit", "x", -0.0032f, Mouse},
                                               {"_x", "right_y", 2.0f, Gamepad}}));
  // Key codes are taken by their form, letters and digits, so F13 passes, while touch controls
  // come from a fixed list. The last line needs no newline at its end.
  EXPECT_TRUE(parse_bindings("a key F13\nb key Digit1\nc touch tap")->lines.size() == 3);
  EXPECT_TRUE(parse_bindings("")->lines.empty());
}

TEST(InputBindings, BadLinesReportTheirLine) {
  struct Case {
    const char* text;
    FileError error;
  };
  const Case cases[] = {
      {"jump key", {1, "expected `ACTION DEVICE CONTROL [SCALE]`"}},
      {"jump key Space 1 2", {1, "expected `ACTION DEVICE CONTROL [SCALE]`"}},
      {"# a\n# b\n2fast key KeyW", {3, "`2fast` can't be an action's name: use letters, digits and _"}},
      {"fast-2 key KeyW", {1, "`fast-2` can't be an action's name: use letters, digits and _"}},
      {"jump keyboard Space", {1, "`keyboard` is not a device: use key, mouse, gamepad or touch"}},
      {"jump Key Space", {1, "`Key` is not a device: use key, mouse, gamepad or touch"}},
      {"jump key Key_W", {1, "`Key_W` is not a key's code, such as KeyW or Space"}},
      {"jump key Kéy", {1, "`Kéy` is not a key's code, such as KeyW or Space"}},
      {"turn mouse wheel", {1, "a mouse has no `wheel`: it has x, y, left, right, middle"}},
      {"turn gamepad x",
       {1, "a gamepad has no `x`: it has left_x, left_y, right_x, right_y, south, east, west, north, l1, r1, l2, "
           "r2, select, start, l3, r3, up, down, left, right"}},
      {"turn touch stick", {1, "a touch has no `stick`: it has stick_x, stick_y, look_x, look_y, tap"}},
      {"turn mouse x fast", {1, "`fast` is not a number"}},
      {"turn mouse x inf", {1, "`inf` is not a number"}},
      {"turn mouse x NaN", {1, "`NaN` is not a number"}},
  };
  for (const auto& c : cases) {
    auto read = parse_bindings(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  EXPECT_EQ(parse_bindings("jump key").error().to_string(), "line 1: expected `ACTION DEVICE CONTROL [SCALE]`");
}

TEST(InputBindings, BuiltInTexts) {
  // The exact byte lengths are pinned, so any edit to a built-in text has to change these numbers
  // too.
  EXPECT_EQ(walking_bindings_text().size(), 725u);
  EXPECT_EQ(driving_bindings_text().size(), 1542u);
  EXPECT_EQ(walking_bindings_text().back(), '\n');
  EXPECT_EQ(driving_bindings_text().back(), '\n');
  EXPECT_TRUE(walking_bindings_text().starts_with(
      "# Moving: WASD or the arrows, the left stick, or a thumb on the left of the screen.\nforward key KeyW\n"));

  const Bindings walking = default_bindings(false);
  const Bindings both = default_bindings(true);
  ASSERT_EQ(walking.lines.size(), 26u);
  // With driving on, its 42 lines follow the 26 walking ones. This assertion must come before the
  // comparison below, which reads 26 lines from the longer list without checking its length.
  ASSERT_EQ(both.lines.size(), 26u + 42u);
  EXPECT_TRUE(std::equal(walking.lines.begin(), walking.lines.end(), both.lines.begin()));
  EXPECT_EQ(walking.lines[2], (Binding{"forward", "KeyS", -1.0f, Key}));
  EXPECT_EQ(walking.lines[14], (Binding{"turn", "x", -0.002f, Mouse}));
  EXPECT_EQ(both.lines[26], (Binding{"throttle", "KeyW", 1.0f, Key}));
  EXPECT_EQ(both.lines.back(), (Binding{"tyres", "up", 1.0f, Gamepad}));
  const auto orbit = std::find_if(both.lines.begin(), both.lines.end(), [](const Binding& b) { return b.action == "orbit_up"; });
  // Stops the test here if no line has the action, since the next check reads through the
  // iterator.
  ASSERT_NE(orbit, both.lines.end());
  EXPECT_EQ(orbit->scale, 0.0026f);

  // A built-in text that does not read ends the run.
  try {
    read_built_in("jump key\n");
    // Reached when read_built_in returns normally, which would mean the bad text was accepted.
    ADD_FAILURE() << "no fatal error";
  } catch (const tarnwick::FatalError& error) {
    EXPECT_STREQ(error.what(),
                 "the built-in actions read: FileError { line: 1, message: \"expected `ACTION DEVICE CONTROL [SCALE]`\" }");
  }
}

TEST(InputBindings, EvaluateLevelsAndPresses) {
  const Bindings walking = default_bindings(false);
  InputState input;
  input.set_control(Key, "KeyW", 1);
  // The second argument is the time in seconds that motion is divided by; held levels such as KeyW
  // do not depend on it.
  auto actions = walking.evaluate(input, 1.0f / 60);
  EXPECT_EQ(actions.value("forward"), 1.0f);
  EXPECT_TRUE(actions.is_pressed("forward"));
  EXPECT_FALSE(actions.values.contains("right")) << "an action at 0 has no entry";
  EXPECT_EQ(actions.viewer, glm::vec3(0.0f));
  EXPECT_FALSE(actions.flying);

  input.clear_pressed();
  // KeyW is still held at 1, and KeyS is bound to forward with -1, so the sum is 0 and the entry
  // goes. The press is kept apart from the value and still shows.
  input.set_control(Key, "KeyS", 1);
  actions = walking.evaluate(input, 1.0f / 60);
  EXPECT_FALSE(actions.values.contains("forward")) << "opposite keys cancel";
  EXPECT_TRUE(actions.is_pressed("forward")) << "KeyS went down this frame";

  // Every action bound to a pressed control is pressed.
  const Bindings both = default_bindings(true);
  InputState buttons;
  buttons.set_control(Key, "Space", 1);
  buttons.set_control(Gamepad, "south", 1);
  actions = both.evaluate(buttons, 0.0f);
  // Space and south are bound to several actions between them, and each of those is reported. Both
  // feed jump, so its level is 1 + 1, clamped to 1.
  EXPECT_EQ(actions.pressed, (std::set<std::string, std::less<>>{"diff_lock", "handbrake", "jump"}));
  EXPECT_EQ(actions.value("jump"), 1.0f) << "two levels clamp together";
}

TEST(InputBindings, EvaluateMotionAsRates) {
  const Bindings turn = bindings("turn gamepad right_x -2.5\nturn mouse x -0.002\nlook mouse y 1\n");
  InputState input;
  input.set_control(Gamepad, "right_x", 0.5f);
  // The level is 0.5 x -2.5 = -1.25, clamped to -1.
  auto actions = turn.evaluate(input, 0.5f);
  EXPECT_FLOAT_EQ(actions.value("turn"), -1.0f) << "clamped";
  input.add_mouse_motion(100, 0);
  // The mouse adds -0.002 x 100 / 0.5 = -0.4 to the clamped -1, giving -1.4. Clamping after the
  // sum would lose the mouse's part whenever the stick is pushed far over.
  actions = turn.evaluate(input, 0.5f);
  EXPECT_FLOAT_EQ(actions.value("turn"), -1.4f) << "rate added after the clamp";
  EXPECT_FALSE(actions.values.contains("look")) << "a rate of 0 has no entry";

  // A motion time of 0, negative or NaN ignores motion entirely.
  InputState motion_only;
  motion_only.add_mouse_motion(50, 10);
  for (float t : {0.0f, -1.0f, NaN}) {
    actions = turn.evaluate(motion_only, t);
    EXPECT_TRUE(actions.values.empty()) << t;
  }
  actions = turn.evaluate(motion_only, 0.25f);
  EXPECT_FLOAT_EQ(actions.value("turn"), -0.002f * 50 / 0.25f);
  // The value is 10 / 0.25 = 40; a limit of 1 on motion would cap how fast the mouse can turn the
  // view.
  EXPECT_FLOAT_EQ(actions.value("look"), 40.0f) << "rates are not clamped";

  // The walking text's mouse turn: -0.002 x dx / t radians a second.
  const Bindings walking = default_bindings(false);
  InputState mouse;
  mouse.add_mouse_motion(30, -12);
  actions = walking.evaluate(mouse, 0.1f);
  EXPECT_FLOAT_EQ(actions.value("turn"), -0.002f * 30 / 0.1f);
  EXPECT_FLOAT_EQ(actions.value("look_up"), -0.002f * -12 / 0.1f);
}

TEST(InputBindings, NothingNonFiniteReachesTheActions) {
  // One action for each way a bad number could get through: a NaN level, infinities that oppose,
  // an infinite level, a rate that overflows, a good level beside such a rate, and infinity times
  // a scale of 0, which is NaN.
  const Bindings b = bindings(
      "a key KeyW\n"
      "b key KeyS\nb key KeyX -1\n"
      "c gamepad left_x 2\n"
      "d mouse x\n"
      "e key KeyQ\ne mouse y\n"
      "f key KeyZ 0\n");
  InputState input;
  input.set_control(Key, "KeyW", NaN);
  input.set_control(Key, "KeyS", Inf);
  input.set_control(Key, "KeyX", Inf);
  input.set_control(Gamepad, "left_x", -Inf);
  // 3e38 still fits in a float, so the stored motion is finite. Dividing it by the tiny but
  // positive time passed to evaluate overflows to infinity.
  input.add_mouse_motion(3e38f, 3e38f);
  input.set_control(Key, "KeyQ", Inf);
  input.set_control(Key, "KeyZ", Inf);
  const auto actions = b.evaluate(input, 1e-30f);
  for (const auto& [name, value] : actions.values) EXPECT_TRUE(std::isfinite(value)) << name;
  EXPECT_FALSE(actions.values.contains("a")) << "a NaN level counts as 0";
  EXPECT_FALSE(actions.values.contains("b")) << "opposite infinite levels cancel";
  EXPECT_EQ(actions.value("c"), -1.0f) << "an infinite level clamps";
  EXPECT_FALSE(actions.values.contains("d")) << "an infinite rate counts as 0";
  // KeyQ's infinite level clamps to 1, and the overflowing mouse rate adds 0 to it, so one bad
  // source does not wipe out the whole action.
  EXPECT_EQ(actions.value("e"), 1.0f);
  EXPECT_FALSE(actions.values.contains("f"));
}

TEST(InputDevices, WordsAndControls) {
  // Turning a device into its word and back must give the same device, so the words used in
  // binding texts and the enum stay in step.
  for (auto device : {Key, Mouse, Gamepad, Touch}) EXPECT_EQ(device_from_word(device_word(device)), device);
  EXPECT_EQ(device_from_word("keyboard"), std::nullopt);
  EXPECT_EQ(device_controls(Gamepad).size(), 20u);
  EXPECT_TRUE(is_motion_control(Mouse, "x"));
  EXPECT_TRUE(is_motion_control(Touch, "look_y"));
  // The stick is a level that is held, while the look controls are motion that adds up. Motion
  // also depends on the device: a gamepad has no x, so the mouse's name does not count there.
  EXPECT_FALSE(is_motion_control(Touch, "stick_x"));
  EXPECT_FALSE(is_motion_control(Gamepad, "x"));
  // Pins the enum's number, so reordering the devices or adding one before Touch fails here.
  EXPECT_EQ(static_cast<int>(Touch), 3);
}

}  // namespace
