#pragma once
// The actor file: one kind of actor, with its name, mesh, script and the
// properties that script declares, camera offset, body, animation graph and,
// for a drivable actor, its vehicle file.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/game/file_error.h"
#include "tarnwick/script/value.h"

namespace tarnwick::game {
// Property defaults are kept values, which the script host defines.
using script::value::KeptMap;
using script::value::KeptValue;
}  // namespace tarnwick::game

namespace tarnwick::game::actor {

struct ActorMesh {
  std::string path;               // as written
  std::optional<std::string> part;
  float scale = 1.0f;             // above 0
  float yaw = 0.0f;               // degrees as written
  friend bool operator==(const ActorMesh&, const ActorMesh&) = default;
};

enum class PropertyKind : std::uint8_t { Bool = 0, Int = 1, Float = 2, Text = 3, Vec3 = 4 };

// "bool", "int", "float", "text", "vec3".
std::string_view kind_word(PropertyKind kind);
std::optional<PropertyKind> kind_from_word(std::string_view word);

struct ActorProperty {
  std::string name;
  PropertyKind kind = PropertyKind::Bool;
  KeptValue value;  // the default, of the kind's own sort
  friend bool operator==(const ActorProperty&, const ActorProperty&) = default;
};

struct BoxShape {
  float sx = 0, sy = 0, sz = 0;  // full lengths
  friend bool operator==(const BoxShape&, const BoxShape&) = default;
};
struct CapsuleShape {
  float radius = 0, height = 0;
  friend bool operator==(const CapsuleShape&, const CapsuleShape&) = default;
};
using ColliderShape = std::variant<BoxShape, CapsuleShape>;

struct PlainBody {
  friend bool operator==(const PlainBody&, const PlainBody&) = default;
};
struct SensorBody {
  friend bool operator==(const SensorBody&, const SensorBody&) = default;
};
struct DynamicBody {
  float mass = 0;  // kilograms
  friend bool operator==(const DynamicBody&, const DynamicBody&) = default;
};
using ColliderBody = std::variant<PlainBody, SensorBody, DynamicBody>;

struct ColliderSpec {
  ColliderShape shape;
  std::array<float, 3> at{};  // the collider's offset
  ColliderBody body;
  friend bool operator==(const ColliderSpec&, const ColliderSpec&) = default;
};

struct Character {
  float radius = 0, height = 0;
  friend bool operator==(const Character&, const Character&) = default;
};

struct VehicleRef {
  std::string path;
  bool manual = false;
  friend bool operator==(const VehicleRef&, const VehicleRef&) = default;
};

struct ActorFile {
  std::string name;
  std::optional<ActorMesh> mesh;
  std::optional<std::string> script;
  std::vector<ActorProperty> properties;  // in file order
  std::optional<std::array<float, 3>> camera;
  std::optional<ColliderSpec> collider;
  std::optional<Character> character;
  std::optional<std::string> animation;
  std::optional<VehicleRef> vehicle;
  bool carried = false;
  friend bool operator==(const ActorFile&, const ActorFile&) = default;
};

Expected<ActorFile, FileError> parse(std::string_view text);

// The value words of a property of the given kind.
Expected<KeptValue, std::string> parse_property_value(PropertyKind kind, std::span<const std::string_view> words);

// The VALUE of a gameplay file's NAME=VALUE word for a declared property: a
// vec3 is split at every `,`, any other kind is one word.
Expected<KeptValue, std::string> parse_property_text(PropertyKind kind, std::string_view text);

}  // namespace tarnwick::game::actor
