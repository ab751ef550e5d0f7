#pragma once
// What the scene upload hands the table of moving instances: one handle per
// scene entry and the local bounding sphere of every placed mesh.

#include <array>
#include <cstdint>

namespace tarnwick::render::scene {

// Whether a scene entry got an instance, and which.
struct InstanceHandle {
  std::uint32_t present = 0;  // 1 when the entry's mesh is present
  std::uint32_t index = 0;    // its instance, when present
  friend bool operator==(const InstanceHandle&, const InstanceHandle&) = default;
};

// Centre x, y, z and radius of a mesh's root node, in mesh units.
using Sphere = std::array<float, 4>;

}  // namespace tarnwick::render::scene
