#pragma once
// Records the steps of the cluster builder hand to each other, and the two
// sphere helpers every step uses.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::builder {

using Vec3 = std::array<float, 3>;
using Vec2 = std::array<float, 2>;
// Centre x, y, z, then radius.
using Sphere = std::array<float, 4>;

// A corner index with this bit refers to a position added by thinning.
inline constexpr std::uint32_t NEW_POSITION_BIT = 0x80000000u;

struct SourceVertex {
  Vec2 uv{};
  Vec3 position{};
  Vec3 normal{};
};

struct SourceMesh {
  std::vector<SourceVertex> vertices;
  // Three per triangle; a trailing incomplete triple is ignored.
  std::vector<std::uint32_t> indices;
};

struct BuildOptions {
  std::uint64_t max_triangles = 128;
  std::uint64_t max_vertices = 255;
  float max_kept_ratio = 0.85f;
  float target_ratio = 0.5f;
  std::uint8_t single_level = 1;
};

struct VertexAttributes {
  Vec2 uv{};
  Vec3 normal{};
};

struct Corner {
  std::uint32_t position = 0;
  std::uint32_t attribute = 0;
  friend bool operator==(const Corner&, const Corner&) = default;
};

struct BuildTriangle {
  std::array<Corner, 3> corners{};
  friend bool operator==(const BuildTriangle&, const BuildTriangle&) = default;
};

struct WeldedMesh {
  std::vector<Vec3> positions;
  std::vector<VertexAttributes> attributes;
  std::vector<BuildTriangle> triangles;
  std::optional<std::vector<std::uint64_t>> skin;
  Vec2 uv_origin{};
  Vec2 uv_step{};
  Vec3 quant_origin{};
  float quant_step = 0.0f;
};

struct BuildCluster {
  std::vector<BuildTriangle> triangles;
  Sphere sphere{};
  Sphere lod_sphere{};
  std::uint32_t level = 0;
  float error = 0.0f;
  std::uint8_t grouped = 0;
};

inline constexpr std::uint32_t ROOT_SET_LEVEL = 0xFFFFFFFFu;
inline constexpr float ROOT_SET_ERROR = 1.0e30f;

struct ClusterGroup {
  std::vector<std::uint32_t> members;
  Sphere lod_sphere{};
  std::uint32_t first_parent = 0;
  std::uint32_t end_parent = 0;
  float error = 0.0f;
  std::uint32_t level = 0;
};

struct SiblingSet {
  Sphere sphere{};
  Sphere lod_sphere{};
  std::uint32_t level = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  float parent_error = 0.0f;
};

struct SiblingLinks {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t first_parent = 0;
  std::uint32_t parent_count = 0;
  std::uint32_t level = 0;
  friend bool operator==(const SiblingLinks&, const SiblingLinks&) = default;
};

namespace dag {

// Bounding sphere of a cluster's corners; all zero without triangles.
Sphere cluster_sphere(std::span<const BuildTriangle> triangles, std::span<const Vec3> positions);

// Union of spheres folded in order from `first`.
Sphere merge_spheres(const Sphere& first, std::span<const Sphere> further);
Sphere merge_two(const Sphere& a, const Sphere& b);

}  // namespace dag

}  // namespace tarnwick::builder
