#pragma once
// The input layer: the current value of every named control of every device
// (InputState), and the bindings that turn those controls into the frame's
// named actions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/file_error.h"
#include "tarnwick/world/input.h"

namespace tarnwick::game::input {

using world::input::Actions;

enum class InputDevice : std::uint8_t { Key = 0, Mouse = 1, Gamepad = 2, Touch = 3 };

// "key", "mouse", "gamepad", "touch".
std::string_view device_word(InputDevice device);
std::optional<InputDevice> device_from_word(std::string_view word);

// The named controls of the mouse, gamepad and touch devices, in their
// documented order (keys are named by their physical code instead).
const std::vector<std::string_view>& device_controls(InputDevice device);

// Mouse x and y, touch look_x and look_y: they hold summed motion.
bool is_motion_control(InputDevice device, std::string_view name);

// A control value's magnitude from which it counts as pressed.
inline constexpr float PRESS_THRESHOLD = 0.5f;
// Gamepad stick readings below this magnitude are 0.
inline constexpr float STICK_DEAD_ZONE = 0.15f;

// The dead-zone mapping of a raw stick reading.
float dead_zone(float raw);

// One press: the control and the value that pressed it (its sign tells a
// stick's direction even when it is let go again within the frame).
struct Press {
  InputDevice device = InputDevice::Key;
  std::string name;
  float value = 0.0f;
  friend bool operator==(const Press&, const Press&) = default;
};

// The current value of every control, and the controls pressed since the
// pressed set was last emptied, both as a set and in the order they came.
// Main thread only.
class InputState {
 public:
  // Sets a level. Reaching a magnitude of 0.5 from below (or from no entry)
  // presses the control; exactly 0 removes the entry; NaN is stored.
  void set_control(InputDevice device, std::string_view name, float value);
  // Adds to a control's value, creating it at 0; never presses or removes.
  void add_control(InputDevice device, std::string_view name, float delta);
  // set_control on the gamepad with the dead-zone mapping.
  void set_gamepad_axis(std::string_view name, float raw);
  // Touch stick_x and stick_y, each clamped to -1..1.
  void set_touch_stick(float x, float y);
  void add_touch_look(float dx, float dy);
  void add_mouse_motion(float dx, float dy);

  void clear_values();
  void clear_pressed();
  // Removes the four motion controls; every other value stays.
  void clear_motion();

  // The control's value, 0 when it has no entry.
  float value(InputDevice device, std::string_view name) const;
  // The stored entry, if any.
  std::optional<float> entry(InputDevice device, std::string_view name) const;
  bool is_pressed(InputDevice device, std::string_view name) const;
  // Every press since the pressed set was last emptied, oldest first; a
  // control pressed twice is here twice. The menus walk it so that keys
  // of one long frame act in the order they were struck.
  const std::vector<Press>& presses() const { return presses_; }
  std::size_t value_count() const { return values_.size(); }
  std::size_t pressed_count() const { return pressed_.size(); }

 private:
  struct Key {
    InputDevice device;
    std::string name;
  };
  struct KeyView {
    InputDevice device;
    std::string_view name;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const {
      return std::hash<std::string_view>{}(k.name) * 31 + static_cast<std::size_t>(k.device);
    }
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.device, k.name}); }
  };
  struct Equal {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.device, k.name}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a), y = view(b);
      return x.device == y.device && x.name == y.name;
    }
  };

  std::unordered_map<Key, float, Hash, Equal> values_;
  std::unordered_set<Key, Hash, Equal> pressed_;
  std::vector<Press> presses_;
};

// One line of a bindings text.
struct Binding {
  std::string action;
  std::string control;
  float scale = 1.0f;
  InputDevice device = InputDevice::Key;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Bindings {
  std::vector<Binding> lines;  // in the order of the text

  // The frame's actions. Levels of an action are summed with their scales
  // and clamped to -1..1 together; its motion controls, divided by
  // `motion_time` (seconds), become a rate added after the clamp. Nothing
  // that is not finite reaches the actions: NaN levels and rates that are
  // not finite count as 0.
  Actions evaluate(const InputState& input, float motion_time) const;

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

// Reads a bindings text: lines of ACTION DEVICE CONTROL [SCALE].
Expected<Bindings, FileError> parse_bindings(std::string_view text);

// The built-in texts (each ends with a line feed).
std::string_view walking_bindings_text();
std::string_view driving_bindings_text();

// The built-in bindings: walking, then driving when `with_driving`.
Bindings default_bindings(bool with_driving);

// Reads a text that is part of the program; a failure is a broken rule and
// ends the run with "the built-in actions read: " and the error.
Bindings read_built_in(std::string_view text);

}  // namespace tarnwick::game::input
