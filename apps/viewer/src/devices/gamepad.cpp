#include "gamepad.h"

#include <SDL.h>

#include <algorithm>
#include <utility>

namespace tarnwick::viewer::devices {

using game::input::InputDevice;

namespace {

constexpr float AXIS_SCALE = 1.0f / 32767.0f;

float axis(SDL_GameController* pad, SDL_GameControllerAxis which) {
  return std::max(-1.0f, static_cast<float>(SDL_GameControllerGetAxis(pad, which)) * AXIS_SCALE);
}

float button(SDL_GameController* pad, SDL_GameControllerButton which) {
  return SDL_GameControllerGetButton(pad, which) != 0 ? 1.0f : 0.0f;
}

PadReading read(SDL_GameController* pad) {
  PadReading r;
  r.buttons = {button(pad, SDL_CONTROLLER_BUTTON_A),
               button(pad, SDL_CONTROLLER_BUTTON_B),
               button(pad, SDL_CONTROLLER_BUTTON_X),
               button(pad, SDL_CONTROLLER_BUTTON_Y),
               button(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER),
               button(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER),
               std::max(0.0f, axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT)),
               std::max(0.0f, axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)),
               button(pad, SDL_CONTROLLER_BUTTON_BACK),
               button(pad, SDL_CONTROLLER_BUTTON_START),
               button(pad, SDL_CONTROLLER_BUTTON_LEFTSTICK),
               button(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK),
               button(pad, SDL_CONTROLLER_BUTTON_DPAD_UP),
               button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN),
               button(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT),
               button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT)};
  r.left_x = axis(pad, SDL_CONTROLLER_AXIS_LEFTX);
  r.left_y = axis(pad, SDL_CONTROLLER_AXIS_LEFTY);
  r.right_x = axis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
  r.right_y = axis(pad, SDL_CONTROLLER_AXIS_RIGHTY);
  return r;
}

}  // namespace

void write_pad(game::input::InputState& input, const PadReading& pad) {
  for (std::size_t i = 0; i < PAD_BUTTONS.size(); ++i) input.set_control(InputDevice::Gamepad, PAD_BUTTONS[i], pad.buttons[i]);
  input.set_gamepad_axis("left_x", pad.left_x);
  input.set_gamepad_axis("left_y", pad.left_y);
  input.set_gamepad_axis("right_x", pad.right_x);
  input.set_gamepad_axis("right_y", pad.right_y);
}

Expected<Gamepads, std::string> Gamepads::open() {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return unexpected(std::string(SDL_GetError()));
  Gamepads pads;
  pads.open_ = true;
  return pads;
}

Gamepads::Gamepads(Gamepads&& other) noexcept
    : open_(std::exchange(other.open_, false)), pad_(std::exchange(other.pad_, nullptr)) {}

Gamepads::~Gamepads() {
  if (pad_ != nullptr) SDL_GameControllerClose(pad_);
  if (open_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

void Gamepads::read_into(game::input::InputState& input) {
  SDL_GameControllerUpdate();
  if (pad_ != nullptr && SDL_GameControllerGetAttached(pad_) != SDL_TRUE) {
    SDL_GameControllerClose(pad_);
    pad_ = nullptr;
  }
  for (int i = 0; pad_ == nullptr && i < SDL_NumJoysticks(); ++i) {
    if (SDL_IsGameController(i) == SDL_TRUE) pad_ = SDL_GameControllerOpen(i);
  }
  if (pad_ != nullptr) write_pad(input, read(pad_));
}

}  // namespace tarnwick::viewer::devices
