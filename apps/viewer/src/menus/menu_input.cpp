#include "menu_input.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::menus::shell {

using game::input::Bindings;
using game::input::InputDevice;
using game::input::InputState;
using game::input::Press;
using world::Actions;

namespace {

// The menu bindings of the gamepad alone.
Bindings gamepad_bindings(const Bindings& all) {
  Bindings pad;
  for (const auto& line : all.lines) {
    if (line.device == InputDevice::Gamepad) pad.lines.push_back(line);
  }
  return pad;
}

// The menu bindings less the keys the game has taken this frame.
Bindings without_keys(const Bindings& all, std::span<const std::string_view> taken) {
  Bindings kept;
  for (const auto& line : all.lines) {
    if (line.device == InputDevice::Key && std::ranges::find(taken, line.control) != taken.end()) continue;
    kept.lines.push_back(line);
  }
  return kept;
}

// Whether a press is one of the action's: a line of the action reads the
// control, and the press pushed it that line's way (a stick serves two
// opposite actions; the value that pressed it says which).
bool press_is(const Bindings& bindings, const Press& press, std::string_view action) {
  for (const auto& line : bindings.lines) {
    if (line.action == action && line.device == press.device && line.control == press.name &&
        press.value * line.scale > 0.0f) {
      return true;
    }
  }
  return false;
}

std::string_view cue_for(gameplay::gold::UseAction action) {
  switch (action) {
    case gameplay::gold::UseAction::Dig:
      return "dig";
    case gameplay::gold::UseAction::Chest:
      return "coins";
    default:
      return "nugget";
  }
}

// What a completed enter hold does.
enum class HoldTarget { None, GetIn, GetOut, Place };

// The one rule for getting in and out, with the menus or without: back in
// beside the truck, out of a truck slow enough.
HoldTarget boarding_target(const BoardingView& view, bool laps) {
  if (view.afoot) {
    const float d = std::hypot(view.walker_at.x - view.truck_at.x, view.walker_at.z - view.truck_at.z);
    return d < GET_IN_DISTANCE ? HoldTarget::GetIn : HoldTarget::None;
  }
  return !laps && view.truck_speed < GET_OUT_SPEED ? HoldTarget::GetOut : HoldTarget::None;
}

HoldTarget hold_target(const Shell& shell, bool page_shown) {
  if (shell.enter_latch) return HoldTarget::None;
  if (!shell.afoot && shell.near_place && page_shown) return HoldTarget::Place;
  return boarding_target(BoardingView{shell.afoot, shell.walker_at, shell.truck_at, shell.truck_speed}, shell.laps);
}

void gold_changed(Shell& shell) {
  shell.profile_due = true;
  shell.last_screen = NO_SCREEN;
}

// The enter action's use of the gold where the walker stands.
void use_gold(Shell& shell) {
  const gameplay::gold::UseAction action = shell.gold.use_here(shell.gold_view());
  if (const auto word = gameplay::gold::use_action_word(action)) {
    log::info(TARGET, "gold: {}", *word);
    gold_changed(shell);
    shell.queue(ShellCommand::PlayCue{cue_for(action)});
  }
}

// One press on the drive. A press that pauses does nothing else; the
// presses after it are the pause menu's.
void drive_press(Shell& shell, const Bindings& bindings, const Press& press, bool page_shown) {
  if (press_is(bindings, press, "pause")) {
    if (page_shown) shell.screen = Screen::Pause;
    return;
  }
  if (!shell.afoot) return;

  if (press_is(bindings, press, "enter")) {
    // Beside the truck the press may begin the hold that gets in: what the
    // box on foot names is done only if enter comes up before the hold's
    // time, so that a hold does the getting in alone.
    if (hold_target(shell, page_shown) == HoldTarget::GetIn) {
      shell.short_press = 0.0f;
    } else {
      use_gold(shell);
    }
  }

  if (press_is(bindings, press, "swap") && !shell.gold.held_nugget() && shell.gold.swap_detector()) {
    log::info(TARGET, "gold: the detector is {}", gameplay::gold::state_name(shell.gold.detector));
    gold_changed(shell);
  }

  if (press_is(bindings, press, "drop")) {
    if (const auto word = gameplay::gold::use_action_word(shell.gold.put_down(shell.gold_view()))) {
      log::info(TARGET, "gold: put down, {}", *word);
      gold_changed(shell);
      shell.queue(ShellCommand::PlayCue{"nugget"});
    }
  }
}

// The enter hold of a frame that began on the drive.
void enter_hold(Shell& shell, const Actions& actions, float dt, bool page_shown) {
  const bool enter_held = actions.held("enter");
  if (shell.short_press && enter_held) {
    *shell.short_press += dt;
  } else if (const std::optional<float> down = std::exchange(shell.short_press, std::nullopt)) {
    if (*down < ENTER_HOLD && shell.screen == Screen::Drive && shell.afoot) use_gold(shell);
  }

  // A frame that paused holds nothing towards a target.
  const HoldTarget target = shell.screen == Screen::Drive ? hold_target(shell, page_shown) : HoldTarget::None;
  if (!hold_fires(shell.enter_hold, shell.enter_latch, enter_held, target != HoldTarget::None, dt)) return;
  // The hold alone: a nugget in the hand goes in with the driver.
  shell.short_press.reset();
  if (target == HoldTarget::Place) {
    shell.enter_place(*shell.near_place);
  } else {
    shell.queue(ShellCommand::Walk{});
  }
}

// One press on a menu screen: its navigation words for the page. Without
// the page, accept on the title starts play; the key that did it, still
// down, does not go on to act as the enter key.
void menu_press(Shell& shell, const Bindings& bindings, const Press& press, bool page_shown) {
  if (!page_shown) {
    if (shell.screen == Screen::Title && press_is(bindings, press, "menu_accept")) {
      log::info(TARGET, "no menus: play starts");
      shell.enter_latch = true;
      shell.start_play();
    }
    return;
  }
  for (const NavWord& nav : NAV_WORDS) {
    if (press_is(bindings, press, nav.action)) shell.nav.push_back(nav.word);
  }
}

}  // namespace

bool hold_fires(float& hold, bool& latch, bool held, bool target, float dt) {
  if (!held) latch = false;
  if (latch || !target || !held) {
    hold = 0.0f;
    return false;
  }
  hold += dt;
  if (hold < ENTER_HOLD) return false;
  hold = 0.0f;
  latch = true;
  return true;
}

bool bare_boarding(BareBoarding& boarding, const InputState& input, const std::optional<BoardingView>& view, float dt) {
  static const Bindings enter = [] {
    auto all = game::input::parse_bindings(MENU_BINDINGS);
    if (!all) fatal("the menu's actions read");
    Bindings lines;
    for (const auto& line : all->lines) {
      if (line.action == "enter") lines.lines.push_back(line);
    }
    return lines;
  }();
  const bool held = enter.evaluate(input, dt).held("enter");
  const bool target = view && boarding_target(*view, false) != HoldTarget::None;
  return hold_fires(boarding.hold, boarding.latch, held, target, dt);
}

MenuFrame menu_input(Shell& shell, InputState& input, float dt, std::span<const std::string_view> taken_keys,
                     bool page_shown) {
  const Bindings kept = taken_keys.empty() ? Bindings{} : without_keys(shell.menu_bindings, taken_keys);
  const Bindings& bindings = taken_keys.empty() ? shell.menu_bindings : kept;
  const Actions actions = bindings.evaluate(input, dt);
  const Actions pad_actions = gamepad_bindings(shell.menu_bindings).evaluate(input, 1.0f);
  if (!pad_actions.pressed.empty()) shell.pad = true;

  // The presses in the order they came, each on the screen that its
  // forerunners left: keys struck within one long frame act as struck.
  // Sleep and loading take no keys, also in the frame that sleep ends.
  const Screen began = shell.screen;
  if (began == Screen::Sleep) {
    shell.sleep_timer += dt;
    if (shell.sleep_timer >= SLEEP_TIME) shell.screen = Screen::Drive;
  }
  if (began != Screen::Loading && began != Screen::Sleep) {
    for (const Press& press : input.presses()) {
      switch (shell.screen) {
        case Screen::Drive:
          drive_press(shell, bindings, press, page_shown);
          break;
        case Screen::Title:
        case Screen::Pause:
        case Screen::Offer:
        case Screen::Shed:
        case Screen::Buyer:
          menu_press(shell, bindings, press, page_shown);
          break;
        case Screen::Loading:
        case Screen::Sleep:
          break;
      }
    }
  }
  if (began == Screen::Drive) enter_hold(shell, actions, dt, page_shown);
  // A press that the menus took over does nothing on the drive.
  if (shell.screen != Screen::Drive) shell.short_press.reset();

  switch (shell.screen) {
    case Screen::Title: {
      // The title's play frame uses none of the player's input, so nothing
      // else empties the pressed set: without this, one press would repeat
      // its navigation word every frame.
      input.clear_pressed();
      const float turn = TITLE_TURN_RATE * dt;
      shell.title_orbit += turn;
      return {MenuRun::Orbit, turn};
    }
    case Screen::Drive: {
      const float turn = std::exchange(shell.camera_turn, 0.0f);
      if (turn != 0.0f) {
        input.add_control(InputDevice::Mouse, "x", turn);
        input.add_control(InputDevice::Mouse, "y", 0.0f);
      }
      return {MenuRun::Play, dt};
    }
    default:
      input.clear_pressed();
      input.clear_motion();
      return {MenuRun::Hold, dt};
  }
}

}  // namespace tarnwick::viewer::menus::shell
