#pragma once
// The sea's patches: square pieces of a grid fixed in the world, chosen
// each frame by a quadtree over the calm sea, finer near the camera. Each
// patch is one instance of a small grid mesh.

#include <glm/vec3.hpp>

#include <cstdint>
#include <vector>

namespace tarnwick::render::ocean::grid {

// The finest patch's width, metres, and each level's range in its
// patches' widths.
inline constexpr float FINEST_WIDTH = 4.0f;
inline constexpr float RANGE_WIDTHS = 2.8f;
inline constexpr std::uint32_t ROOT_LEVEL = 13;
inline constexpr float ROOT_WIDTH = FINEST_WIDTH * static_cast<float>(1u << ROOT_LEVEL);  // 32768 m
inline constexpr std::size_t MOST_PATCHES = 1024;

// One instance of the patch draw, uploaded as written.
struct Patch {
  float x0 = 0.0f;  // world (x, z) of the corner with the smallest coordinates
  float z0 = 0.0f;
  float size = 0.0f;  // width, metres
  std::uint32_t level = 0;
  std::uint32_t cells = 0;  // grid cells along each side

  friend bool operator==(const Patch&, const Patch&) = default;
};
static_assert(sizeof(Patch) == 20);

// The patches around the camera, depth first. `cells` must be a positive
// multiple of 4; any other ends the run.
std::vector<Patch> patches(glm::vec3 camera, float sea_level, std::uint32_t cells);

// Visits one node; false when it lies beyond its range and adds nothing.
bool add_node(std::vector<Patch>& out, glm::vec3 camera, float sea_level, std::uint32_t cells, float x0, float z0,
              std::uint32_t level);

// The patch mesh of n cells a side: (n + 1)^2 vertices (column, row) row by
// row, and two triangles a cell.
struct PatchMesh {
  std::vector<std::uint32_t> vertices;  // pairs
  std::vector<std::uint32_t> indices;
};
PatchMesh patch_mesh(std::uint32_t cells);

}  // namespace tarnwick::render::ocean::grid
