#pragma once
// Thinning of many small separate parts (leaves, blades, pebbles): keep a
// position-hashed subset up to a triangle budget and enlarge the kept parts
// to cover the area of all of them.

#include <tarnwick/builder/records.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::builder::thin {

using D3 = std::array<double, 3>;

struct PartSplit {
  std::vector<std::vector<std::uint32_t>> parts;
  std::vector<std::uint32_t> rest;
};

struct PartFrame {
  D3 centroid{};
  D3 width_axis{};
  double length = 0.0;
  double width = 0.0;
};

struct ThinnedParts {
  std::vector<BuildTriangle> triangles;
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> sources;
  float max_move = 0.0f;
};

struct PartVertices {
  std::vector<std::uint32_t> indices;  // ascending
  std::vector<D3> points;
};

PartSplit find_parts(std::span<const BuildTriangle> triangles);
// Whether find_parts would find parts, on the data-parallel pool: a whole
// mesh's question. Every corner's position is below position_count.
bool has_parts(std::span<const BuildTriangle> triangles, std::size_t position_count);
// As find_parts, but a part touching a locked position goes to rest.
PartSplit find_free_parts(std::span<const BuildTriangle> triangles, std::span<const std::uint8_t> lock_flags);
void keep_narrow_parts(std::span<const BuildTriangle> triangles, PartSplit& split, std::span<const Vec3> positions);
ThinnedParts thin_parts(std::span<const BuildTriangle> triangles, std::span<const std::vector<std::uint32_t>> parts,
                        std::span<const Vec3> positions, std::span<const VertexAttributes> attributes,
                        std::uint64_t budget);

std::uint64_t part_key(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                       std::span<const Vec3> positions);
double part_width(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                  std::span<const Vec3> positions);
std::optional<double> strand_radius(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                                    std::span<const Vec3> positions);
PartFrame flat_frame(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                     std::span<const Vec3> positions);
PartVertices part_vertices(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                           std::span<const Vec3> positions);

}  // namespace tarnwick::builder::thin
