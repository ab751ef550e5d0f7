/*
 * Turns the options' timed scripts and taps into what happens in one step of the run clock, from
 * `old` up to the present time. run_automation gathers the step's effects first, reading each
 * tap's text with read_tap and its times with tap_window, and only then applies them to the
 * overlay, the play state, the App and the view. No record is kept of what has already fired, so
 * the steps must join up: each `old` has to be the time the step before ended at.
 */
#include "timelines.h"

#include <fmt/format.h>

#include <glm/vec3.hpp>

#include <algorithm>

#include "app.h"
#include "scene_view.h"
#include "tarnwick/game/play.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/numbers.h"

namespace tarnwick::viewer::app {

namespace {

using game::input::InputDevice;

// The numbers among the comma-separated pieces; the others are left out.
std::vector<float> numbers_in(std::string_view text) {
  std::vector<float> values;
  while (true) {
    const std::size_t comma = text.find(',');
    // At the last piece `comma` is npos, and substr then takes all that is left. A piece that does
    // not parse leaves no gap: "1,x,2" gives two values.
    if (auto value = text::numbers::parse_f32(text::trim(text.substr(0, comma)))) values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

}  // namespace

TapAction read_tap(std::string_view text) {
  if (text == "quit") return TapAction{TapKind::Quit, {}, {}};
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return TapAction{TapKind::Gamepad, std::string(text), {}};
  const std::string_view prefix = text.substr(0, colon), rest = text.substr(colon + 1);
  // Stays a gamepad control named by the rest of the text unless a branch below changes it, as
  // with an unknown prefix or the wrong count of numbers.
  TapAction action{TapKind::Gamepad, std::string(rest), {}};
  if (prefix == "shot") {
    action.kind = TapKind::Shot;
  } else if (prefix == "key") {
    action.kind = TapKind::Key;
  } else if (prefix == "mouse" || prefix == "place") {
    const TapKind kind = prefix == "mouse" ? TapKind::Mouse : TapKind::Place;
    const std::size_t count = kind == TapKind::Mouse ? 2 : 4;
    const std::vector<float> values = numbers_in(rest);
    if (values.size() == count) {
      action.kind = kind;
      action.name.clear();
      std::copy(values.begin(), values.end(), action.numbers.begin());
    }
  }
  return action;
}

// The step holds `old` but not `now`, so a moment on the border of two steps counts once, in the
// later. For a tap from 1.0 to 1.5, the step 0.9 to 1.1 starts it and has it down; 1.1 to 1.6 ends
// it.
TapWindow tap_window(float old, float now, float from, float to) {
  return TapWindow{old <= from && from < now, from <= now && now < to, old <= to && to < now};
}

AutomationEffects automation_effects(float old, float now, const std::vector<options::UiRun>& ui_runs,
                                     const std::vector<options::Tap>& taps) {
  AutomationEffects effects;
  for (const options::UiRun& run : ui_runs) {
    if (old <= run.at && run.at < now) effects.scripts.push_back(run.script);
  }
  for (const options::Tap& tap : taps) {
    const TapWindow window = tap_window(old, now, tap.from, tap.to);
    if (!window.starts && !window.down && !window.ends) continue;
    TapAction action = read_tap(tap.what);
    switch (action.kind) {
      case TapKind::Quit:
        effects.quit = effects.quit || window.starts;
        break;
      case TapKind::Shot:
        if (window.starts) effects.shot = std::move(action.name);
        break;
      case TapKind::Mouse:
        if (window.starts) effects.mouse.push_back({action.numbers[0], action.numbers[1]});
        break;
      case TapKind::Place:
        if (window.starts) effects.truck_places.push_back(action.numbers);
        break;
      case TapKind::Key:
      case TapKind::Gamepad:
        // A held control is told again at each step, then released with 0 in the step that holds
        // its end; `down` and `ends` are never both true.
        if (!window.down && !window.ends) break;
        effects.controls.push_back(ControlChange{action.kind == TapKind::Key ? InputDevice::Key : InputDevice::Gamepad,
                                                 std::move(action.name), window.down ? 1.0f : 0.0f});
        effects.tap_down = effects.tap_down || window.down;
        break;
    }
  }
  return effects;
}

std::filesystem::path shot_path(const std::optional<std::filesystem::path>& trial, std::string_view name) {
  std::filesystem::path folder = trial ? *trial : std::filesystem::path("save");
  return folder / (std::string(name) + ".png");
}

void apply_to_play(const AutomationEffects& effects, gameplay::play::PlayState& play) {
  for (const ControlChange& change : effects.controls) play.input.set_control(change.device, change.name, change.value);
  for (const auto& [x, y] : effects.mouse) play.input.add_mouse_motion(x, y);
  // Places are dropped, not kept for later, when the player is of another kind or there is no
  // truck.
  if (play.game.player_kind() != 1) return;
  const std::optional<game::play::Entity> truck = play.game.truck();
  if (!truck) return;
  for (const auto& [x, y, z, heading] : effects.truck_places) {
    game::play::place_car(play.game.world, *truck, glm::vec3(x, y, z), heading);
  }
}

// `view.clocks.run` must already be moved on from `old`. Returns whether a key or gamepad tap is
// down now.
bool run_automation(App& app, SceneView& view, gameplay::play::PlayState& play, float old) {
  const AutomationEffects effects = automation_effects(old, view.clocks.run, app.options.ui_runs, app.options.taps);
  if (view.overlay) {
    for (const std::string& script : effects.scripts) view.overlay->eval(script);
  }
  apply_to_play(effects, play);
  if (effects.quit) app.quit = fmt::format("the automation's quit tap at {:.2f} s of the run", view.clocks.run);
  if (effects.shot) view.picture = shot_path(app.options.trial, *effects.shot);
  return effects.tap_down;
}

}  // namespace tarnwick::viewer::app
