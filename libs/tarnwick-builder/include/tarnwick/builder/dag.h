#pragma once
// The cluster DAG build: welding, leaf clusters, coarser levels group by group
// on the data-parallel pool, and the output records with their hierarchy.

#include <tarnwick/asset/scene.h>
#include <tarnwick/builder/records.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::builder {

struct ClusterDag {
  std::vector<asset::Cluster> clusters;
  std::vector<asset::Node> nodes;
  std::vector<asset::PackedVertex> vertices;
  std::vector<std::uint32_t> triangles;
  std::vector<SiblingLinks> sibling_links;
  std::vector<std::uint32_t> parents;
  std::vector<asset::BoneList> bone_lists;
  Vec2 uv_origin{};
  Vec2 uv_step{};
  std::uint64_t source_triangles = 0;
  std::uint32_t root_node = 0;
  std::uint32_t depth = 0;
  Vec3 quant_origin{};
  float quant_step = 0.0f;
  Sphere bounds{};
};

namespace dag {

// The group job's result; `accepted` false carries nothing.
struct GroupOutcome {
  bool accepted = false;
  std::vector<std::uint32_t> members;
  std::vector<BuildTriangle> triangles;
  std::vector<Vec3> added_positions;
  std::vector<std::uint32_t> added_sources;
  Sphere lod_sphere{};
  float error = 0.0f;
};

// Read-only for every job of a pass.
struct JobContext {
  std::span<const std::uint32_t> level;
  std::span<const BuildCluster> clusters;
  const BuildOptions* options = nullptr;
  std::span<const std::uint8_t> shared;
  const WeldedMesh* welded = nullptr;
};

// The state of one build that the output writer reads.
struct BuildState {
  const WeldedMesh* welded = nullptr;
  std::span<const BuildCluster> clusters;
  std::span<const ClusterGroup> groups;
  bool skinned = false;
};

// Builds the DAG of a mesh. `skin` holds one word per source vertex when given.
// Broken input (an index beyond the vertices, a non-finite position, limits
// outside what the records can hold) ends the run with the rule's message.
ClusterDag build_cluster_dag(const SourceMesh& mesh, std::optional<std::span<const std::uint64_t>> skin,
                             const BuildOptions& options);

WeldedMesh weld_mesh(const SourceMesh& mesh, std::optional<std::span<const std::uint64_t>> skin, float margin);

// Partitions the triangles and halves any cluster whose distinct corners
// exceed max_vertices, first half first.
std::vector<std::vector<BuildTriangle>> partition_into_clusters(std::span<const BuildTriangle> triangles,
                                                                std::span<const Vec3> positions,
                                                                const BuildOptions& options);

GroupOutcome process_cluster_group(const JobContext& context, std::span<const std::uint32_t> group);

ClusterDag write_cluster_dag(const BuildState& state);

asset::PackedVertex pack_vertex(const Corner& corner, const WeldedMesh& welded);

// Grid coordinate of a value: rounded half away from zero, clamped to 0..max.
std::uint32_t grid_coordinate(float value, float origin, float step, std::uint32_t max);

}  // namespace dag

}  // namespace tarnwick::builder
