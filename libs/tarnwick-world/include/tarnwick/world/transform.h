#pragma once
// Local transforms, the world matrices made from them at the end of every
// fixed step, and the small components several subsystems share.

#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/ecs/entity.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::world::transform {

// An entity's local pose. The local matrix is translation x rotation x scale.
struct Transform {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // glm's constructor takes w first
  glm::vec3 translation{0.0f};
  glm::vec3 scale{1.0f};

  glm::mat4 local_matrix() const;

  friend bool operator==(const Transform&, const Transform&) = default;
};

// This step's world matrix and the step before's, for blending while drawing.
struct GlobalTransform {
  glm::mat4 current{1.0f};
  glm::mat4 previous{1.0f};

  // The matrix between previous (t = 0) and current (t = 1).
  glm::mat4 interpolate(float t) const;
};

// Makes the entity's world matrix its parent's world matrix times its own.
struct Parent {
  ecs::Entity entity;
};

// Marker: at the next propagation the previous matrix jumps with the current
// one (no blending across a teleport); propagation then removes the marker.
struct Snap {};

// An actor's walking vector, written by scripts and input, read by the
// character controller.
struct Walk {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  friend bool operator==(const Walk&, const Walk&) = default;
};

// Propagation's lists, kept in the World so their capacity is reused.
struct Scratch {
  struct Record {
    glm::mat4 local;
    ecs::Entity entity;
    std::optional<ecs::Entity> parent;
  };
  std::vector<Record> records;
  std::vector<std::int32_t> slot_of_index;
  std::vector<std::int32_t> parent_slots;
  std::vector<glm::mat4> world_matrices;
  std::vector<std::uint8_t> marks;
  std::vector<std::uint32_t> stack;
  std::vector<ecs::Entity> snaps_to_remove;
  std::vector<ecs::Entity> globals_to_remove;
  std::vector<std::pair<ecs::Entity, glm::mat4>> globals_to_add;
};

// Turns every local Transform into a world matrix and rolls each entity's
// GlobalTransform forward. Run by the step after its last stage.
void propagate_transforms(World& world);

}  // namespace tarnwick::world::transform
