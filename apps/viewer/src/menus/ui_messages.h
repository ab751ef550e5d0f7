#pragma once
// The page's text messages to the game: menu choices, touches and pointer
// motion, keys and gamepad state seen by the page, and lines for the log.
// The app hands over every message that arrived since the last frame, in
// arrival order, before the menu input runs.

#include <string_view>

#include "shell.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::menus::shell {

// Interprets one message against the shell and the app's input state. A
// message that fits no known form, or whose numbers do not read, does
// nothing.
void handle_page_message(Shell& shell, std::string_view message, game::input::InputState& input);

// The one message used without a shell: "key NAME V" sets the key control
// NAME to 1 when V is exactly "1", else to 0. Whether it was such a message.
bool handle_key_message(std::string_view message, game::input::InputState& input);

}  // namespace tarnwick::viewer::menus::shell
