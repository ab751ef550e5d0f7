#pragma once
// The keyboard and gamepads in the menus and on foot: navigation words for
// the page, pausing, entering places by holding the enter action, getting
// out of the truck and back in, the gold actions, and the sleep and title
// screens. Runs once a frame after the page's messages and before the play
// frame, and says how the play frame is to run.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <glm/vec3.hpp>

#include "shell.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::menus::shell {

// The menu actions that become navigation words for the page.
struct NavWord {
  std::string_view action;
  std::string_view word;
};
inline constexpr std::array<NavWord, 6> NAV_WORDS{{
    {"menu_up", "up"},
    {"menu_down", "down"},
    {"menu_left", "left"},
    {"menu_right", "right"},
    {"menu_accept", "accept"},
    {"menu_back", "back"},
}};

inline constexpr float ENTER_HOLD = 0.45f;       // seconds enter is held to act
inline constexpr float GET_IN_DISTANCE = 4.2f;   // walker to truck, horizontal
inline constexpr float GET_OUT_SPEED = 1.5f;     // m/s
inline constexpr float SLEEP_TIME = 3.4f;        // seconds
inline constexpr float TITLE_TURN_RATE = 26.0f;  // mouse-x pixels per second

// How the play frame runs this frame.
enum class MenuRun : std::uint8_t {
  Play = 0,   // with the player's input; the number is dt
  Orbit = 1,  // with the number as the only input, a mouse-x turn
  Hold = 2,   // not at all: the menus hold the game; the number is dt
};

struct MenuFrame {
  MenuRun run = MenuRun::Play;
  float number = 0.0f;
  friend bool operator==(const MenuFrame&, const MenuFrame&) = default;
};

// One frame of the menu input with the frame time in seconds. The presses
// act in the order they came; a press that changes the screen (pausing)
// leaves the presses after it to the new screen. `taken_keys` are keys the
// game takes this frame (the free camera's while it flies): they are no
// menu keys then, neither pressed nor held. Without the page
// (`page_shown` false) nobody sees the menus: accept on the title starts
// play, and no screen is entered that only the page can leave (pause, the
// places): Escape only frees the mouse, and enter held in a place gets out
// of the truck as it does elsewhere.
MenuFrame menu_input(Shell& shell, game::input::InputState& input, float dt,
                     std::span<const std::string_view> taken_keys = {}, bool page_shown = true);

// One frame of holding the enter action towards a target: the hold gathers
// while enter is held and there is something to hold for, and fires once it
// reaches ENTER_HOLD; then enter must come up (the latch) before another
// hold begins. True in the frame it fires.
bool hold_fires(float& hold, bool& latch, bool held, bool target, float dt);

// A scene played on its own, with no world and so no menus: holding the
// enter action gets the player out of the truck stopped anywhere, and back
// in beside it, as on the drive.
struct BareBoarding {
  float hold = 0.0f;
  bool latch = false;
};
// What that hold reads of the game's last readout.
struct BoardingView {
  bool afoot = false;
  glm::vec3 walker_at{0.0f};
  glm::vec3 truck_at{0.0f};
  float truck_speed = 0.0f;  // m/s
};
// One frame of it: true when the hold fired, and the app is to get the
// player out or in. Without a view (nobody played, or the camera flies)
// nothing is held for.
bool bare_boarding(BareBoarding& boarding, const game::input::InputState& input,
                   const std::optional<BoardingView>& view, float dt);

}  // namespace tarnwick::viewer::menus::shell
