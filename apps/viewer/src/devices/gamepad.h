#pragma once
// Gamepads through SDL's game-controller layer: each frame the first
// connected pad's buttons and sticks become the gamepad device's controls.

#include <SDL_gamecontroller.h>

#include <array>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::devices {

// The gamepad controls of the buttons, in SDL's order of the same buttons
// (the triggers, which SDL reads as axes, at their place after the
// shoulders).
inline constexpr std::array<std::string_view, 16> PAD_BUTTONS = {
    "south", "east", "west", "north", "l1", "r1", "l2", "r2",
    "select", "start", "l3", "r3", "up", "down", "left", "right"};

// One reading of a pad: each button's value (0 to 1) in PAD_BUTTONS order,
// and the sticks as SDL gives them (-1 to 1, y down).
struct PadReading {
  std::array<float, 16> buttons{};
  float left_x = 0.0f, left_y = 0.0f, right_x = 0.0f, right_y = 0.0f;
};

// Sets the gamepad device's controls from a reading. SDL's stick y grows
// downwards, which is already the game's y: pushed up reads below zero.
void write_pad(game::input::InputState& input, const PadReading& pad);

// The game-controller layer, open while this lives.
class Gamepads {
 public:
  // The error is SDL's text.
  static Expected<Gamepads, std::string> open();
  Gamepads(Gamepads&& other) noexcept;
  Gamepads& operator=(Gamepads&&) = delete;
  ~Gamepads();

  // Brings SDL's state up to date, then writes the first connected pad, if
  // any, into the input.
  void read_into(game::input::InputState& input);

 private:
  Gamepads() = default;
  bool open_ = false;
  SDL_GameController* pad_ = nullptr;
};

}  // namespace tarnwick::viewer::devices
