#include "ui_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "loading.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::menus::shell {

using game::input::InputDevice;
using game::input::InputState;

namespace {

using Words = std::vector<std::string_view>;

// Both words as numbers, or none.
std::optional<std::pair<float, float>> two_numbers(std::string_view a, std::string_view b) {
  const auto x = text::read_f32(a);
  const auto y = text::read_f32(b);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// "walk" and "leave" at the shed and the Gold Buyer. The latch keeps an
// enter key still down from getting the player straight back in.
void walk_or_leave(Shell& shell, std::string_view action) {
  if (action == "walk") {
    shell.enter_latch = true;
    shell.screen = Screen::Drive;
    shell.queue(ShellCommand::Walk{});
  } else if (action == "leave") {
    shell.screen = Screen::Drive;
  }
}

// "do ACTION": what the action means depends on the screen.
void menu_action(Shell& shell, std::string_view action) {
  log::info(TARGET, "menu: {}", action);
  switch (shell.screen) {
    case Screen::Title:
      if (action == "start") {
        shell.start_play();
      } else if (action == "quit") {
        shell.queue(ShellCommand::Quit{});
      }
      break;
    case Screen::Drive:
      if (action == "pause") {
        shell.screen = Screen::Pause;
      } else if (action == "enter" && shell.near_place) {
        shell.enter_place(*shell.near_place);
      }
      break;
    case Screen::Pause:
      if (action == "resume") {
        shell.screen = Screen::Drive;
      } else if (action == "title") {
        shell.screen = Screen::Title;
      } else if (action == "hub") {
        if (shell.current_map != shell.hub) shell.start_map(std::string(shell.hub), false);
      } else if (action == "restart") {
        shell.start_map(std::string(shell.current_map), shell.laps);
      } else if (action == "quit") {
        shell.queue(ShellCommand::Quit{});
      }
      break;
    case Screen::Offer:
      if (action == "roam" || action == "laps") {
        if (shell.offered_place && *shell.offered_place < shell.places.size()) {
          const std::string name = shell.places[*shell.offered_place].name;
          // A map not yet here is no choice the player could make: it is
          // said on the page, and the offer stays.
          if (const MapEntry* map = shell.find_map(name); map && !map_here(*map)) {
            shell.alert = fmt::format("{} is not here yet: its map is not on this computer.", map->title);
          } else {
            shell.start_map(name, action == "laps");
          }
        }
      } else if (action == "leave") {
        shell.offered_place.reset();
        shell.screen = Screen::Drive;
      }
      break;
    case Screen::Shed:
      if (action == "sleep") {
        if (shell.day < UINT32_MAX) ++shell.day;
        shell.profile_due = true;
        shell.sleep_timer = 0.0f;
        shell.queue(ShellCommand::Sleep{});
        shell.screen = Screen::Sleep;
      } else {
        walk_or_leave(shell, action);
      }
      break;
    case Screen::Buyer:
      if (action == "sell") {
        shell.sell();
      } else {
        walk_or_leave(shell, action);
      }
      break;
    case Screen::Loading:
    case Screen::Sleep:
      break;
  }
}

// "key NAME V": only the exact text "1" presses.
void set_key(InputState& input, std::string_view name, std::string_view value) {
  input.set_control(InputDevice::Key, name, value == "1" ? 1.0f : 0.0f);
}

void set_choice(std::uint64_t& choice, std::string_view word) {
  const auto n = text::read_unsigned(word);
  if (n && *n < 4) choice = *n;
}

// The text after the message's first three characters (the word "log").
std::string_view after_three_characters(std::string_view message) {
  std::size_t at = 0;
  for (int characters = 0; characters < 3 && at < message.size(); ++characters) {
    ++at;
    while (at < message.size() && (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80) ++at;
  }
  return message.substr(at);
}

// Whether a row of the table took the message.
bool known_message(Shell& shell, const Words& w, InputState& input) {
  switch (w.size()) {
    case 1:
      if (w[0] == "grab") {
        if (shell.screen == Screen::Drive) shell.queue(ShellCommand::GrabMouse{});
      } else if (w[0] == "blur") {
        input.clear_values();
        input.clear_pressed();
      } else if (w[0] == "hello") {
        shell.last_screen = NO_SCREEN;
      } else if (w[0] == "touched") {
        shell.pad = false;
      } else {
        return false;
      }
      return true;
    case 2:
      if (w[0] == "do") {
        menu_action(shell, w[1]);
      } else if (w[0] == "pad" && w[1] == "here") {
        shell.pad = true;
      } else if (w[0] == "pad" && w[1] == "gone") {
        shell.pad = false;
        input.clear_values();
        input.clear_pressed();
      } else {
        return false;
      }
      return true;
    case 3:
      if (w[0] == "touch") {
        if (const auto xy = two_numbers(w[1], w[2])) {
          input.set_touch_stick(xy->first, xy->second);
          shell.pad = false;
        }
      } else if (w[0] == "mouse") {
        if (const auto xy = two_numbers(w[1], w[2])) input.add_mouse_motion(xy->first, xy->second);
      } else if (w[0] == "look") {
        if (const auto xy = two_numbers(w[1], w[2])) input.add_touch_look(xy->first, xy->second);
      } else if (w[0] == "key") {
        set_key(input, w[1], w[2]);
        shell.pad = false;
      } else if (w[0] == "set" && w[1] == "weather") {
        set_choice(shell.weather_choice, w[2]);
      } else if (w[0] == "set" && w[1] == "time") {
        set_choice(shell.time_choice, w[2]);
      } else {
        return false;
      }
      return true;
    case 4:
      if (w[0] == "pad" && w[1] == "axis") {
        if (const auto v = text::read_f32(w[3])) {
          input.set_gamepad_axis(w[2], *v);
          if (std::fabs(*v) > 0.5f) shell.pad = true;
        }
      } else if (w[0] == "pad" && w[1] == "button") {
        if (const auto v = text::read_f32(w[3])) {
          input.set_control(InputDevice::Gamepad, w[2], *v);
          if (*v > 0.5f) shell.pad = true;
        }
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

void handle_page_message(Shell& shell, std::string_view message, InputState& input) {
  const Words words = text::split_words(message);
  if (words.empty()) return;
  if (known_message(shell, words, input)) return;
  if (words[0] == "log") log::info(TARGET, "page: {}", text::trim(after_three_characters(message)));
}

bool handle_key_message(std::string_view message, InputState& input) {
  const Words words = text::split_words(message);
  if (words.size() != 3 || words[0] != "key") return false;
  set_key(input, words[1], words[2]);
  return true;
}

}  // namespace tarnwick::viewer::menus::shell
