/*
 * Turns raw device input into named actions. InputState keeps the current value of each control
 * and the presses since the last clearing; Bindings, parsed from lines of text, say which control
 * feeds which action and at what scale; evaluate combines the two into Actions. Values, presses
 * and motion have separate clearing calls, because a held key must outlast a frame while mouse
 * movement must not be counted twice. The built-in binding texts go through the same parser as
 * other text.
 */
#include "tarnwick/game/input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::game::input {

namespace {

// The order must match InputDevice, as device_word and device_from_word cast between an index here
// and the enumerator.
constexpr std::array<std::string_view, 4> DEVICE_WORDS = {"key", "mouse", "gamepad", "touch"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Each line is ACTION DEVICE CONTROL [SCALE]. Lines for one action add up, so KeyW at 1 and KeyS
// at -1 cancel when both are held.
constexpr std::string_view WALKING_TEXT = R"(# Moving: WASD or the arrows, the left stick, or a thumb on the left of the screen.
forward key KeyW
forward key ArrowUp
forward key KeyS -1
forward key ArrowDown -1
forward gamepad left_y -1
forward touch stick_y -1
right key KeyD
right key ArrowRight
right key KeyA -1
right key ArrowLeft -1
right gamepad left_x
right touch stick_x
run key ShiftLeft
run gamepad l3
# Looking, in radians a second: the mouse, the right stick, or dragging on the right.
turn mouse x -0.002
turn gamepad right_x -2.5
turn touch look_x -0.004
look_up mouse y -0.002
look_up gamepad right_y -2
look_up touch look_y -0.004
# Doing.
jump key Space
jump gamepad south
interact key KeyE
interact mouse left
interact gamepad west
interact touch tap
)";

// Appended to the walking bindings by default_bindings, so a key may serve both: KeyW feeds
// forward and throttle at once, and the code using the actions picks what it reads.
constexpr std::string_view DRIVING_TEXT = R"(# Driving: W and S or the arrows for the pedals, A and D to steer; the triggers and the left
# stick; or a thumb on the left of the screen. E and Q, or the bumpers, change gear.
throttle key KeyW
throttle key ArrowUp
throttle gamepad r2
throttle touch stick_y -1
brake key KeyS
brake key ArrowDown
brake gamepad l2
brake touch stick_y
steer key KeyD
steer key ArrowRight
steer key KeyA -1
steer key ArrowLeft -1
steer gamepad left_x
steer touch stick_x
handbrake key Space
handbrake gamepad east
shift_up key KeyE
shift_up gamepad r1
shift_down key KeyQ
shift_down gamepad l1
reset key KeyR
reset gamepad north
camera key KeyC
camera gamepad select
look_back key KeyB
look_back gamepad r3
# The right stick looks round the car, and tips the view up over it or down behind it; so do
# J and L, and I and K.
look_round gamepad right_x
look_round key KeyL
look_round key KeyJ -1
look_over gamepad right_y
look_over key KeyI
look_over key KeyK -1
# The mouse swings the view right round the car, and up over it.
orbit mouse x -0.0032
orbit_up mouse y 0.0026
# P hands the car to a driver of its own, round the circuit, and takes it back.
autopilot key KeyP
autopilot gamepad start
# A four-wheel drive: T moves its transfer case on, from two-wheel drive to four high to four
# low; G locks its differentials, the rear, then both, then neither.
drive_mode key KeyT
drive_mode gamepad west
diff_lock key KeyG
diff_lock gamepad south
# Y lets its tyres down for mud and sand, and pumps them up again for hard ground.
tyres key KeyY
tyres gamepad up
)";

}  // namespace

// The mask keeps the index within the four words whatever value is passed.
std::string_view device_word(InputDevice device) { return DEVICE_WORDS[static_cast<std::size_t>(device) & 3]; }

std::optional<InputDevice> device_from_word(std::string_view word) {
  for (std::size_t i = 0; i < DEVICE_WORDS.size(); ++i) {
    if (DEVICE_WORDS[i] == word) return static_cast<InputDevice>(i);
  }
  return std::nullopt;
}

// Serves both to check a binding's control name and to list the choices in the error. Keys have no
// list, as parse_bindings checks just the form of their codes.
const std::vector<std::string_view>& device_controls(InputDevice device) {
  static const std::vector<std::string_view> none;
  static const std::vector<std::string_view> mouse = {"x", "y", "left", "right", "middle"};
  static const std::vector<std::string_view> gamepad = {
      "left_x", "left_y", "right_x", "right_y", "south", "east", "west", "north", "l1", "r1",
      "l2",     "r2",     "select",  "start",   "l3",    "r3",   "up",   "down",  "left", "right"};
  static const std::vector<std::string_view> touch = {"stick_x", "stick_y", "look_x", "look_y", "tap"};
  switch (device) {
    case InputDevice::Mouse: return mouse;
    case InputDevice::Gamepad: return gamepad;
    case InputDevice::Touch: return touch;
    case InputDevice::Key: return none;
  }
  return none;
}

// These controls gather distance moved, which evaluate turns into a rate; the others hold a level.
bool is_motion_control(InputDevice device, std::string_view name) {
  if (device == InputDevice::Mouse) return name == "x" || name == "y";
  if (device == InputDevice::Touch) return name == "look_x" || name == "look_y";
  return false;
}

// What lies beyond the dead zone is stretched back over 0 to 1, so the value starts from 0 at its
// edge instead of jumping. With a dead zone of 0.2, a reading of 0.6 gives 0.4 / 0.8 = 0.5, with
// its sign kept.
float dead_zone(float raw) {
  const float a = std::fabs(raw);
  if (a < STICK_DEAD_ZONE) return 0.0f;
  // fmin keeps 1 for a NaN reading, so the stored value is finite.
  return std::copysign(std::fmin(1.0f, (a - STICK_DEAD_ZONE) / (1.0f - STICK_DEAD_ZONE)), raw);
}

// --- InputState -------------------------------------------------------------

void InputState::set_control(InputDevice device, std::string_view name, float value) {
  const KeyView key{device, name};
  const auto found = values_.find(key);
  // Taken from the old value before it is overwritten: a press is the step from below the
  // threshold to it or above, so a key reported down again while held adds no second press.
  const bool held = found != values_.end() && std::fabs(found->second) >= PRESS_THRESHOLD;
  if (std::fabs(value) >= PRESS_THRESHOLD && !held) {
    pressed_.insert(Key{device, std::string(name)});
    presses_.push_back(Press{device, std::string(name), value});
  }
  // A control at 0 is not stored, so a missing entry and a released control read the same through
  // value().
  if (value == 0.0f) {
    if (found != values_.end()) values_.erase(found);
  } else if (found != values_.end()) {
    found->second = value;
  } else {
    values_.emplace(Key{device, std::string(name)}, value);
  }
}

void InputState::add_control(InputDevice device, std::string_view name, float delta) {
  // Movement adds up between clearings and records no press, however large it grows.
  const auto found = values_.find(KeyView{device, name});
  if (found != values_.end()) {
    found->second += delta;
  } else {
    values_.emplace(Key{device, std::string(name)}, 0.0f + delta);
  }
}

void InputState::set_gamepad_axis(std::string_view name, float raw) {
  set_control(InputDevice::Gamepad, name, dead_zone(raw));
}

void InputState::set_touch_stick(float x, float y) {
  // Raised to -1, then lowered to 1 (a NaN ends at -1).
  set_control(InputDevice::Touch, "stick_x", std::fmin(std::fmax(x, -1.0f), 1.0f));
  set_control(InputDevice::Touch, "stick_y", std::fmin(std::fmax(y, -1.0f), 1.0f));
}

void InputState::add_touch_look(float dx, float dy) {
  add_control(InputDevice::Touch, "look_x", dx);
  add_control(InputDevice::Touch, "look_y", dy);
}

void InputState::add_mouse_motion(float dx, float dy) {
  add_control(InputDevice::Mouse, "x", dx);
  add_control(InputDevice::Mouse, "y", dy);
}

// Leaves recorded presses alone, so a key pressed and let go before the next evaluation still
// counts.
void InputState::clear_values() { values_.clear(); }

void InputState::clear_pressed() {
  pressed_.clear();
  presses_.clear();
}

void InputState::clear_motion() {
  for (auto it = values_.begin(); it != values_.end();) {
    // erase returns the next entry, as the erased iterator can no longer be stepped.
    if (is_motion_control(it->first.device, it->first.name)) it = values_.erase(it);
    else ++it;
  }
}

float InputState::value(InputDevice device, std::string_view name) const {
  return entry(device, name).value_or(0.0f);
}

// Tells an absent control from a stored one, where value() gives 0 for both.
std::optional<float> InputState::entry(InputDevice device, std::string_view name) const {
  const auto found = values_.find(KeyView{device, name});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool InputState::is_pressed(InputDevice device, std::string_view name) const {
  return pressed_.find(KeyView{device, name}) != pressed_.end();
}

// --- Bindings ---------------------------------------------------------------

Actions Bindings::evaluate(const InputState& input, float motion_time) const {
  // The keys are views of the action names in lines, which outlive this call, so no strings are
  // copied while adding up.
  std::unordered_map<std::string_view, float> sums;
  std::unordered_map<std::string_view, float> rates;
  Actions actions;
  for (const Binding& binding : lines) {
    float v = input.value(binding.device, binding.control);
    if (std::isnan(v)) v = 0.0f;
    if (is_motion_control(binding.device, binding.control)) {
      // With no time passed there is no rate to work out, and the movement is left out instead of
      // being divided by 0.
      if (motion_time > 0.0f) {
        // A mouse move of 10 in 0.02 s at scale -0.002 gives 500 * -0.002 = -1 radian a second.
        float rate = v / motion_time * binding.scale;
        if (!std::isfinite(rate)) rate = 0.0f;
        rates[binding.action] += rate;
      }
    } else {
      sums[binding.action] += v * binding.scale;
    }
    // Looked up apart from the value, so a tap that is already over still reaches the action.
    if (input.is_pressed(binding.device, binding.control)) actions.pressed.emplace(binding.action);
  }
  const auto finite_or_zero = [](float x) { return std::isfinite(x) ? x : 0.0f; };
  for (const auto& [action, s] : sums) {
    // An infinite level clamps to 1 or -1; opposite infinities cancel.
    const float level = std::isnan(s) ? 0.0f : std::min(1.0f, std::max(-1.0f, s));
    float r = 0.0f;
    if (const auto rate = rates.find(action); rate != rates.end()) {
      r = finite_or_zero(rate->second);
      // Removed once used, so the loop after this one meets only actions fed by motion alone.
      rates.erase(rate);
    }
    // The level is held to -1..1 but the rate is not, so a quick flick of the mouse can turn
    // faster than a full stick.
    const float value = level + r;
    if (value != 0.0f) actions.values.emplace(std::string(action), value);
  }
  for (const auto& [action, r] : rates) {
    const float value = finite_or_zero(r);
    if (value != 0.0f) actions.values.emplace(std::string(action), value);
  }
  return actions;
}

// Stops at the first bad line and gives its number and the reason; blank and comment-only lines
// are skipped.
Expected<Bindings, FileError> parse_bindings(std::string_view text) {
  Bindings bindings;
  const auto lines = text::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    auto line = text::line_words(index, lines[index]);
    if (!line) continue;
    const auto fail = [&](std::string message) {
      return Expected<Bindings, FileError>(unexpected(FileError{line->number, std::move(message)}));
    };
    const auto& words = line->words;
    if (words.size() != 3 && words.size() != 4) return fail("expected `ACTION DEVICE CONTROL [SCALE]`");
    const std::string_view action = words[0];
    if (!text::is_name(action)) {
      return fail(fmt::format("`{}` can't be an action's name: use letters, digits and _", excerpt(action)));
    }
    const auto device = device_from_word(words[1]);
    if (!device) return fail(fmt::format("`{}` is not a device: use key, mouse, gamepad or touch", excerpt(words[1])));
    const std::string_view control = words[2];
    if (*device == InputDevice::Key) {
      // Only the form is checked, so a misspelt code such as KeyWW is accepted and simply never
      // matches.
      if (!std::all_of(control.begin(), control.end(), is_ascii_alnum)) {
        return fail(fmt::format("`{}` is not a key's code, such as KeyW or Space", excerpt(control)));
      }
    } else {
      const auto& controls = device_controls(*device);
      if (std::find(controls.begin(), controls.end(), control) == controls.end()) {
        return fail(fmt::format("a {} has no `{}`: it has {}", words[1], excerpt(control), fmt::join(controls, ", ")));
      }
    }
    // A line without a fourth word passes its control on unchanged.
    float scale = 1.0f;
    if (words.size() == 4) {
      auto n = text::parse_number(words[3]);
      if (!n) return fail(n.error());
      scale = *n;
    }
    bindings.lines.push_back({std::string(action), std::string(control), scale, *device});
  }
  return bindings;
}

std::string_view walking_bindings_text() { return WALKING_TEXT; }
std::string_view driving_bindings_text() { return DRIVING_TEXT; }

Bindings read_built_in(std::string_view text) {
  auto bindings = parse_bindings(text);
  if (!bindings) {
    std::ostringstream error;
    error << bindings.error();
    // The text is part of the program, so a failure here is a mistake in the program and there are
    // no other bindings to fall back on.
    fatal("the built-in actions read: {}", error.str());
  }
  return std::move(*bindings);
}

Bindings default_bindings(bool with_driving) {
  if (!with_driving) return read_built_in(WALKING_TEXT);
  std::string both(WALKING_TEXT);
  // The walking text ends in a newline, which keeps its last binding and the driving text's first
  // comment on separate lines.
  both += DRIVING_TEXT;
  return read_built_in(both);
}

}  // namespace tarnwick::game::input
