#pragma once
// The pieces of the window's frame that stand on their own: the fly
// camera's motion, the key that moves the day on by an hour, the sky of a
// frame and whether the scene counts as dark, and the script files looked
// at for changes.

#include <glm/vec2.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "scene_view.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/sky/mod.h"
#include "window.h"

namespace tarnwick::viewer::app {

inline constexpr float FLY_PITCH_LIMIT = 1.5f;  // radians
inline constexpr float FLY_FAST = 5.0f;         // with left Shift held
inline constexpr float FLY_EASING = 10.0f;      // per second
inline constexpr float SCRIPT_RELOAD_PERIOD = 0.5f;
// A trial's clock is its frames' (a sixtieth of a second each), so its play
// runs as fast as the machine allows it when most of them are not drawn: of
// the frames that take no picture, after the first second of the run clock
// (they show the game has begun), it draws one in this many.
inline constexpr std::uint32_t TRIAL_DRAWS_ONE_IN = 4;
inline constexpr float TRIAL_DRAWN_START = 1.0f;

// The keys the fly camera reads: forward, back, right, left, up, down, fast.
// While it flies they are its own: the menus take none of them (W would
// otherwise also move the title's focus).
inline constexpr std::array<std::string_view, 7> FLY_KEYS{"KeyW", "KeyS", "KeyD", "KeyA",
                                                          "KeyE", "KeyQ", "ShiftLeft"};

// What the held keys ask of the fly camera: forward (W less S), right (D
// less A), up (E less Q), and left Shift.
struct FlyKeys {
  float forward = 0.0f, right = 0.0f, up = 0.0f;
  bool fast = false;
};
FlyKeys fly_keys(const std::unordered_set<devices::KeyCode>& held);

// One frame of the free camera: the look turns it (pitch held within
// ±1.5 rad), the velocity eases towards what the keys ask for, and the
// camera moves by it.
void fly(FlyCamera& fly, glm::vec2 look, const FlyKeys& keys, float dt);

// The day-clock key: an hour later on the running clock, or, without one, a
// standing clock at 10:00 on day 172 made from the fixed sky; hours past
// midnight roll into the next day (day 365 into day 1). Logs "time H:00".
void step_hour(std::optional<options::TimeOfDay>& clock, const render::sky::SkyLighting& fixed_sky);

// The frame's sky and the two illuminances that decide darkness.
struct FrameSky {
  render::sky::SkyLighting sky;  // as handed to the renderer
  float light = 0.0f;            // the light's illuminance
  float daylight = 0.0f;         // before the night-eyes adjustment
};
// The day clock advanced by dt (or the fixed sky without one), with the
// eye's night adjustment when asked for.
FrameSky frame_sky(std::optional<options::TimeOfDay>& clock, const render::sky::SkyLighting& fixed_sky, bool night_eyes,
                   float dt);

// The scene is dark when the light is under 5% of the daylight (of itself
// when there is no daylight).
bool is_dark(float light, float daylight);

// The script files whose time changed since they were last looked at, each
// with its text; the new times are remembered before reading, so a file
// that can't be read is tried again only when it changes again. Files that
// can't be looked at are passed over, unreadable ones logged.
struct ChangedScript {
  std::string name;
  std::filesystem::path path;
  std::string text;
};
std::vector<ChangedScript> changed_scripts(std::vector<WatchedScript>& scripts);

// Whether this frame is drawn: the time the renderer is to step, which is
// this frame's and that of the frames left undrawn before it; none when it
// is left undrawn (only in a trial, see TRIAL_DRAWS_ONE_IN). `clocks.run`
// is the run clock with this frame's time.
std::optional<float> drawn_time(FrameClocks& clocks, bool trial, bool picture, float dt);

}  // namespace tarnwick::viewer::app
