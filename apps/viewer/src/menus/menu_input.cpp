#include "menu_input.h"

#include <cmath>
#include <utility>

#include "tarnwick/base/log.h"

namespace tarnwick::viewer::menus::shell {

using game::input::Bindings;
using game::input::InputDevice;
using game::input::InputState;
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

HoldTarget hold_target(const Shell& shell) {
  if (shell.enter_latch) return HoldTarget::None;
  if (shell.afoot) {
    const float d = std::hypot(shell.walker_at.x - shell.truck_at.x, shell.walker_at.z - shell.truck_at.z);
    return d < GET_IN_DISTANCE ? HoldTarget::GetIn : HoldTarget::None;
  }
  if (shell.near_place) return HoldTarget::Place;
  if (!shell.laps && shell.truck_speed < GET_OUT_SPEED) return HoldTarget::GetOut;
  return HoldTarget::None;
}

void gold_changed(Shell& shell) {
  shell.profile_due = true;
  shell.last_screen = NO_SCREEN;
}

void drive(Shell& shell, const Actions& actions, float dt) {
  if (actions.is_pressed("pause")) shell.screen = Screen::Pause;

  const bool enter_held = actions.held("enter");
  if (!enter_held) shell.enter_latch = false;

  if (shell.afoot && actions.is_pressed("enter")) {
    const gameplay::gold::UseAction action = shell.gold.use_here(shell.gold_view());
    if (const auto word = gameplay::gold::use_action_word(action)) {
      log::info(TARGET, "gold: {}", *word);
      gold_changed(shell);
      shell.queue(ShellCommand::PlayCue{cue_for(action)});
    }
  }

  if (shell.afoot && actions.is_pressed("swap") && !shell.gold.held_nugget() && shell.gold.swap_detector()) {
    log::info(TARGET, "gold: the detector is {}", gameplay::gold::state_name(shell.gold.detector));
    gold_changed(shell);
  }

  if (shell.afoot && actions.is_pressed("drop")) {
    if (const auto word = gameplay::gold::use_action_word(shell.gold.put_down(shell.gold_view()))) {
      log::info(TARGET, "gold: put down, {}", *word);
      gold_changed(shell);
      shell.queue(ShellCommand::PlayCue{"nugget"});
    }
  }

  const HoldTarget target = hold_target(shell);
  if (target == HoldTarget::None || !enter_held) {
    shell.enter_hold = 0.0f;
    return;
  }
  shell.enter_hold += dt;
  if (shell.enter_hold < ENTER_HOLD) return;
  shell.enter_hold = 0.0f;
  shell.enter_latch = true;
  if (target == HoldTarget::Place) {
    shell.enter_place(*shell.near_place);
  } else {
    shell.queue(ShellCommand::Walk{});
  }
}

}  // namespace

MenuFrame menu_input(Shell& shell, InputState& input, float dt) {
  const Actions actions = shell.menu_bindings.evaluate(input, dt);
  const Actions pad_actions = gamepad_bindings(shell.menu_bindings).evaluate(input, 1.0f);
  if (!pad_actions.pressed.empty()) shell.pad = true;

  switch (shell.screen) {
    case Screen::Loading:
      break;
    case Screen::Sleep:
      shell.sleep_timer += dt;
      if (shell.sleep_timer >= SLEEP_TIME) shell.screen = Screen::Drive;
      break;
    case Screen::Drive:
      drive(shell, actions, dt);
      break;
    case Screen::Title:
    case Screen::Pause:
    case Screen::Offer:
    case Screen::Shed:
    case Screen::Buyer:
      for (const NavWord& nav : NAV_WORDS) {
        // A stick axis serves two opposite actions and its press counts for
        // both; the one it is pushed away from reads below zero.
        if (actions.is_pressed(nav.action) && actions.value(nav.action) >= 0.0f) shell.nav.push_back(nav.word);
      }
      break;
  }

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
