#pragma once
// The document that tells the page what to show: the screen, what the
// player carries, the detector's signal, the map on offer, the chart with
// its places, the Gold Buyer's offer, the truck's instruments, the lap
// times and the nearest place. Built once a frame after the menus and the
// play frame, and sent on the Drive screen once 1/24 s has gathered, on
// other screens only when the screen changes or a navigation word waits.
// The app hands the text unchanged to the page's `window.ui.receive`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell.h"

namespace tarnwick::viewer::menus::shell {

// The truck's instruments as the game reads them between frames.
struct CarReadout {
  float speed = 0.0f;  // m/s
  float rpm = 0.0f;
  std::int32_t gear = 0;  // -1 reverse, 0 neutral
  float rev_limit = 0.0f;
  float throttle = 0.0f;  // 0 to 1
  float brake = 0.0f;     // 0 to 1
  bool abs = false;
  bool traction = false;
  std::uint8_t drive_mode = 0;  // 0 2H, 1 4H, 2 4L
  bool four_wheel_drive = false;
  bool front_locked = false;
  bool rear_locked = false;
  bool aired_down = false;
  bool descent = false;
  float pitch = 0.0f;  // degrees
  float roll = 0.0f;   // degrees
};

// The game of the shown scene: what the shell's per-frame update reads, and
// the car's instruments.
struct PageGame {
  const PlayReadout& play;
  CarReadout car;
};

// Horizontal distance at which the walker counts as beside the truck.
inline constexpr float BY_TRUCK_DISTANCE = 4.2f;
// Seconds between documents on the Drive screen.
inline constexpr float STREAM_INTERVAL = 1.0f / 24.0f;
// Seconds of sent documents on the Drive screen between profile saves.
inline constexpr float PROFILE_INTERVAL = 5.0f;

// What the player is told while the progress can't be saved, `why` being
// the save's failure: "Your progress is not being saved (WHY)".
std::string unsaved_words(std::string_view why);

// The document for this frame, or none when nothing is to be sent. `game`
// is none while the app has no game. Sending empties `nav`.
std::optional<std::string> ui_state_json(Shell& shell, const PageGame* game, float dt);

}  // namespace tarnwick::viewer::menus::shell
