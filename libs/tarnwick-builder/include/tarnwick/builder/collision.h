#pragma once
// Collision shapes of a laid-out scene: per mesh and kind a triangle mesh cut
// from the cluster DAG, or a convex hull's points.

#include <tarnwick/asset/collision.h>
#include <tarnwick/builder/dag.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::builder {
struct SceneInput;
}

namespace tarnwick::builder::collision {

inline constexpr std::size_t MAX_HULL_POINTS = 512;

struct Cut {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Nothing when the input has no gameplay files.
std::optional<asset::SceneCollision> build_scene_collision(const SceneInput& input);

// The mesh's level-of-detail cut at `error`, corners welded by grid position.
Cut cut_mesh(const ClusterDag& mesh, float error);

// At most 512 points, keeping the extreme point of 256 even directions.
std::vector<std::array<float, 3>> thin_hull(const std::vector<std::array<float, 3>>& points);

}  // namespace tarnwick::builder::collision
