#pragma once
// Laying cluster DAGs out into the pages of a scene held in memory, so built
// geometry streams, draws and joins exactly like a scene file's own.

#include <tarnwick/asset/collision.h>
#include <tarnwick/asset/file.h>
#include <tarnwick/asset/scene.h>
#include <tarnwick/builder/dag.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::builder {

// How an instance collides (one byte per instance; missing entries are auto).
enum class CollisionMode : std::uint8_t { Auto = 0, None = 1, Hull = 2, Coarse = 3 };

// Scene sections the layout copies unchanged.
struct OtherSections {
  std::vector<asset::SceneEntity> entities;
  std::vector<asset::Skeleton> skeletons;
  std::vector<std::uint32_t> skins;
  std::vector<std::uint32_t> instance_skins;
  std::vector<asset::Clip> clips;
  asset::GlowMaps glow;
  asset::Cards cards;
  std::optional<asset::Sea> sea;
  std::optional<asset::Ponds> ponds;
  std::optional<asset::StartingView> starting_view;
};

struct SceneInput {
  std::vector<ClusterDag> meshes;
  std::vector<asset::Material> materials;
  std::vector<asset::Instance> instances;
  std::vector<asset::Light> lights;
  // Per texture layer its three level chains, largest level first.
  std::vector<asset::TextureLevels> textures;
  std::vector<asset::GameplayFile> gameplay_files;
  std::vector<std::uint8_t> collision_modes;
  std::optional<asset::HeightField> height_field;
  std::uint32_t top_texture_size = 0;
  bool texture_flag = false;
  OtherSections other;
};

namespace paging {

inline constexpr std::uint64_t PAGE_CAPACITY = 131072;
inline constexpr std::uint64_t MAX_PAGE_CLUSTERS = 2730;
inline constexpr std::size_t LOOK_AHEAD = 12;
inline constexpr std::uint64_t LOOK_AHEAD_MIN_FREE = 512;
inline constexpr std::uint32_t ROOT_LEVEL_KEY = 0xFFFFFFFFu;
inline constexpr std::uint32_t RESIDENT_TEXTURE_EDGE = 128;

struct PagingSet {
  std::uint32_t first_cluster = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t first_parent = 0;
  std::uint32_t parent_count = 0;
  std::uint32_t level_key = 0;
  std::uint32_t leaf_node = 0;
  std::uint32_t mesh = 0;
  std::uint32_t morton = 0;
  std::uint32_t cluster_base = 0;
};

struct PageBuilder {
  std::vector<asset::PackedVertex> vertex_units;
  std::vector<std::uint32_t> triangle_words;
  std::unordered_map<std::string, std::uint32_t> vertex_map;
  std::unordered_map<std::string, std::uint32_t> triangle_map;
  std::uint64_t clusters_in_page = 0;
  struct ScratchCluster {
    std::size_t vertex_start, vertex_end, triangle_start, triangle_end;
    std::uint32_t global;
  };
  std::vector<asset::PackedVertex> scratch_vertices;
  std::vector<std::uint32_t> scratch_triangles;
  std::vector<ScratchCluster> scratch_clusters;
  asset::PageEntry committed;
};

asset::SceneFile lay_out_pages(const SceneInput& input);

// Per sibling set, the mesh-local leaf node that covers it.
std::vector<std::uint32_t> leaves_of_sets(const ClusterDag& mesh);

// Per sibling set, the Morton code of its leaf node's centre.
std::vector<std::uint32_t> set_order_keys(const ClusterDag& mesh, const std::vector<std::uint32_t>& leaves);

std::uint64_t set_bytes(const SceneInput& input, const PagingSet& set);

bool add_set(PageBuilder& builder, const SceneInput& input, const PagingSet& set, asset::SceneFile& scene);

void close_page(asset::SceneFile& scene, PageBuilder& builder, bool open, std::uint32_t level_key);

}  // namespace paging

}  // namespace tarnwick::builder
