#pragma once
// The automation of windowed runs: page scripts at given times (--ui-run)
// and timed taps (--tap) that press controls, move the mouse, place the
// truck, name a picture or quit. Both run on the view's run clock, the sum
// of the frame times since the scene was shown, so a run replays alike at
// any frame rate. What a frame must do is decided from the clock's value
// before and after the frame alone; the frame carries it out.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "play.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::app {

// What a tap text asks for.
enum class TapKind {
  Quit,     // "quit": the run ends after the frame
  Shot,     // "shot:NAME": the frame's picture is NAME.png
  Mouse,    // "mouse:X,Y": mouse motion
  Place,    // "place:X,Y,Z,HEADING": the truck put there, turned to HEADING degrees
  Key,      // "key:NAME": the key control NAME held
  Gamepad,  // "PREFIX:NAME" of any other prefix, or a plain "NAME": the gamepad control NAME held
};

struct TapAction {
  TapKind kind = TapKind::Gamepad;
  std::string name;                 // the picture's or the control's name
  std::array<float, 4> numbers{};  // Mouse: x, y; Place: x, y, z, heading
  friend bool operator==(const TapAction&, const TapAction&) = default;
};

// Reads a tap's text. The numbers of "mouse:" and "place:" are the text
// after the colon split at commas, each piece trimmed; pieces that are no
// number are left out, and a count other than two (mouse) or four (place)
// makes the tap a gamepad control named by the text after the colon.
TapAction read_tap(std::string_view text);

// Where a frame that moves the run clock from `old` to `now` stands to a
// tap held from `from` to `to`: it starts when old <= from < now, is down
// when from <= now < to, and ends when old <= to < now. A tap that lies
// wholly inside one frame only ends.
struct TapWindow {
  bool starts = false, down = false, ends = false;
  friend bool operator==(const TapWindow&, const TapWindow&) = default;
};
TapWindow tap_window(float old, float now, float from, float to);

// A control set by a tap: 1 while it is down, 0 in the frame it ends.
struct ControlChange {
  game::input::InputDevice device = game::input::InputDevice::Key;
  std::string name;
  float value = 0.0f;
  friend bool operator==(const ControlChange&, const ControlChange&) = default;
};

// What the automation asks of one frame.
struct AutomationEffects {
  std::vector<std::string> scripts;  // page scripts to run, in option order
  bool quit = false;
  std::optional<std::string> shot;                 // the picture's name; a later tap replaces it
  std::vector<std::array<float, 2>> mouse;         // mouse motion (x, y), in option order
  std::vector<std::array<float, 4>> truck_places;  // x, y, z, heading in degrees, in option order
  std::vector<ControlChange> controls;             // in option order
  // A control tap is down: the frame reads no gamepad or PlayStation
  // controller.
  bool tap_down = false;
  friend bool operator==(const AutomationEffects&, const AutomationEffects&) = default;
};

// The frame's automation as the run clock moves from `old` to `now`: the
// --ui-run entries with old <= time < now, and every tap by its window.
AutomationEffects automation_effects(float old, float now, const std::vector<options::UiRun>& ui_runs,
                                     const std::vector<options::Tap>& taps);

// Where a "shot:" picture is written: NAME.png in the trial folder, or in
// "save" without one.
std::filesystem::path shot_path(const std::optional<std::filesystem::path>& trial, std::string_view name);

// The effects on the play state: the controls set, the mouse moved and,
// when the player has the truck, the truck placed.
void apply_to_play(const AutomationEffects& effects, gameplay::play::PlayState& play);

class App;
struct SceneView;

// The window frame's automation step, after the run clock moved on from
// `old`: the page scripts run when the view has a web view, the play state
// takes the taps, a "quit" ends the loop after the frame and a "shot:" names
// the picture this frame's render writes. True while a tap holds a control
// down: the frame then reads no gamepad or PlayStation controller.
bool run_automation(App& app, SceneView& view, gameplay::play::PlayState& play, float old);

}  // namespace tarnwick::viewer::app
