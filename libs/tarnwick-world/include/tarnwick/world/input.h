#pragma once
// The player's actions for one frame, and the input markers of entities.

#include <functional>
#include <glm/vec3.hpp>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::world::input {

// What the input bindings make of the controls once a frame. Names order
// byte by byte.
struct Actions {
  // An action whose value is exactly 0 has no entry.
  std::map<std::string, float, std::less<>> values;
  // Actions one of whose controls was pressed since the input's pressed set
  // was last emptied.
  std::set<std::string, std::less<>> pressed;
  // The viewer's position, set by the play frame.
  glm::vec3 viewer{0.0f};
  // Whether the player is flying the camera.
  bool flying = false;

  // The action's value, 0 when it has no entry.
  float value(std::string_view action) const {
    auto it = values.find(action);
    return it == values.end() ? 0.0f : it->second;
  }
  // Held: a value of 0.5 or more (an action at -1 is not held).
  bool held(std::string_view action) const { return value(action) >= 0.5f; }
  bool is_pressed(std::string_view action) const { return pressed.find(action) != pressed.end(); }

  friend bool operator==(const Actions&, const Actions&) = default;
};

// Marker: the entity hears no player input.
struct Idle {};
// Marker: the actor that the player plays.
struct Played {};

}  // namespace tarnwick::world::input

namespace tarnwick::world {
using input::Actions;
}
