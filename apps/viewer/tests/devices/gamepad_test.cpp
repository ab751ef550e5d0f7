// A gamepad's reading as the gamepad device's controls.

#include <gtest/gtest.h>

#include <algorithm>

#include "gamepad.h"

namespace tarnwick::viewer::devices {
namespace {

using game::input::InputDevice;
using game::input::InputState;

TEST(Gamepad, ButtonsAndSticksBecomeTheGamepadsControls) {
  PadReading pad;
  pad.buttons[0] = 1.0f;   // south
  pad.buttons[7] = 0.75f;  // the right trigger, read from its axis
  pad.buttons[15] = 1.0f;  // d-pad right
  pad.left_x = 0.6f;
  pad.left_y = -1.0f;  // pushed up: SDL's y grows downwards, as the game's does
  pad.right_y = 0.1f;  // within the dead zone
  InputState input;
  write_pad(input, pad);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "r2"), 0.75f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right"), 1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "east"), 0.0f);
  EXPECT_TRUE(input.is_pressed(InputDevice::Gamepad, "south"));
  EXPECT_FLOAT_EQ(input.value(InputDevice::Gamepad, "left_x"), game::input::dead_zone(0.6f));
  EXPECT_FLOAT_EQ(input.value(InputDevice::Gamepad, "left_y"), -1.0f);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "right_y"), 0.0f);
  // Nothing reaches the keys or the mouse.
  EXPECT_EQ(input.value(InputDevice::Key, "south"), 0.0f);

  // A button let go drops to 0.
  pad.buttons[0] = 0.0f;
  write_pad(input, pad);
  EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 0.0f);
}

TEST(Gamepad, TheControlsAreTheSixteenButtonNames) {
  for (std::string_view name : PAD_BUTTONS) {
    const auto& known = game::input::device_controls(InputDevice::Gamepad);
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
  }
}

}  // namespace
}  // namespace tarnwick::viewer::devices
