/*
 * Chooses the squares of sea to draw around a camera and builds the index grid they share. patches
 * lays a three by three block of root squares around the camera, and add_node splits them
 * recursively so that nearer water gets smaller squares.
 */
#include "tarnwick/render/ocean/grid.h"

#include <algorithm>
#include <cmath>

#include "tarnwick/base/fatal.h"

namespace tarnwick::render::ocean::grid {

// Returns false with nothing added when the square is out of its level's range; the caller must
// then cover that area itself.
bool add_node(std::vector<Patch>& out, glm::vec3 camera, float sea_level, std::uint32_t cells, float x0, float z0,
              std::uint32_t level) {
  const float w = FINEST_WIDTH * static_cast<float>(1u << level);
  const float dx = std::clamp(camera.x, x0, x0 + w) - camera.x;
  const float dz = std::clamp(camera.z, z0, z0 + w) - camera.z;
  const float dy = sea_level - camera.y;
  const float d2 = dx * dx + dy * dy + dz * dz;
  const float range = RANGE_WIDTHS * w;
  if (d2 > range * range) return false;
  // Half this range equals the full range of the next finer level.
  if (level > 0 && d2 <= 0.25f * range * range) {
    const float h = 0.5f * w;
    const float corners[4][2] = {{x0, z0}, {x0 + h, z0}, {x0, z0 + h}, {x0 + h, z0 + h}};
    for (const auto& c : corners) {
      if (!add_node(out, camera, sea_level, cells, c[0], c[1], level - 1)) {
        // A refused child becomes a quarter of this node: half the width with half the cells keeps
        // this level's cell size.
        out.push_back(Patch{c[0], c[1], h, level, cells / 2});
      }
    }
    return true;
  }
  out.push_back(Patch{x0, z0, w, level, cells});
  return true;
}

std::vector<Patch> patches(glm::vec3 camera, float sea_level, std::uint32_t cells) {
  if (cells < 4 || cells % 4 != 0) fatal("patches need a multiple of four cells, not {}", cells);
  std::vector<Patch> out;
  const float cx = std::floor(camera.x / ROOT_WIDTH);
  const float cz = std::floor(camera.z / ROOT_WIDTH);
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) {
      const float x0 = (cx + static_cast<float>(i)) * ROOT_WIDTH;
      const float z0 = (cz + static_cast<float>(j)) * ROOT_WIDTH;
      if (!add_node(out, camera, sea_level, cells, x0, z0, ROOT_LEVEL)) {
        out.push_back(Patch{x0, z0, ROOT_WIDTH, ROOT_LEVEL, cells});
      }
    }
  }
  return out;
}

PatchMesh patch_mesh(std::uint32_t cells) {
  PatchMesh m;
  const std::uint32_t side = cells + 1;
  for (std::uint32_t row = 0; row < side; ++row) {
    for (std::uint32_t column = 0; column < side; ++column) {
      m.vertices.push_back(column);
      m.vertices.push_back(row);
    }
  }
  for (std::uint32_t b = 0; b < cells; ++b) {
    for (std::uint32_t k = 0; k < cells; ++k) {
      // Vertices lie row by row: with 4 cells, side is 5, so b=1, k=2 gives d=7 and e=12.
      const std::uint32_t d = b * side + k;
      const std::uint32_t e = (b + 1) * side + k;
      m.indices.insert(m.indices.end(), {d, e, d + 1, d + 1, e, e + 1});
    }
  }
  return m;
}

}  // namespace tarnwick::render::ocean::grid
