#pragma once
// Cutting triangles into clusters by greedy growth across shared edges.

#include <tarnwick/builder/records.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::builder::partition {

using Triangle = std::array<std::uint32_t, 3>;

// Clusters of at most max_triangles triangles and max_vertices distinct vertex
// indices, each a list of triangle numbers in joining order.
std::vector<std::vector<std::uint32_t>> partition_clusters(std::span<const Triangle> triangles,
                                                           std::span<const Vec3> positions,
                                                           std::uint64_t max_triangles,
                                                           std::uint64_t max_vertices);

// Point numbers in Z-curve order of a 10-bit grid over the points' box; equal
// codes keep point order.
std::vector<std::uint32_t> morton_order(std::span<const Vec3> points);

// Distinct vertices used by the triangles named in both lists together.
std::uint64_t distinct_vertex_count(std::span<const Triangle> triangles,
                                    std::span<const std::uint32_t> first,
                                    std::span<const std::uint32_t> second);

// The 30-bit interleave of three 10-bit values, x in bit 0.
std::uint32_t morton_code(std::uint32_t x, std::uint32_t y, std::uint32_t z);

}  // namespace tarnwick::builder::partition
