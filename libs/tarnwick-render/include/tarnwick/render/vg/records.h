#pragma once
// The scene's GPU records, as the shaders of "common/scene.wgsl" and
// "common/pool.wgsl" declare them. The byte layout is a contract with the
// WGSL side: a field changes on both sides together.
//
// Cluster, Node, Material, Light and PackedVertex are uploaded as the scene
// file stores them, so the file's records are used directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/asset/scene.h"

namespace tarnwick::render::vg {

using Cluster = asset::Cluster;
using Node = asset::Node;
using PackedVertex = asset::PackedVertex;
using Material = asset::Material;
using Light = asset::Light;

inline constexpr std::uint32_t MAX_CLUSTER_TRIANGLES = 128;
inline constexpr std::uint32_t CLUSTER_CHILDREN_MISSING = asset::CLUSTER_CHILDREN_MISSING;

// Leaf page word of Node::is_leaf.
inline constexpr std::uint32_t NODE_PAGE_MASK = asset::NODE_PAGE_MASK;
inline constexpr std::uint32_t NODE_INSTALLED = asset::NODE_INSTALLED;
inline constexpr std::uint32_t NODE_LEAF = asset::NODE_LEAF;

// Bits of Instance::material above the material index.
inline constexpr std::uint32_t INSTANCE_MATERIAL_MASK = 0x007FFFFF;
inline constexpr std::uint32_t INSTANCE_TWO_SIDED = 0x80000000;
inline constexpr std::uint32_t INSTANCE_MOVABLE = 0x40000000;
inline constexpr std::uint32_t INSTANCE_HIDDEN = 0x20000000;
inline constexpr std::uint32_t INSTANCE_STAYS_IN_GI = 0x10000000;
inline constexpr std::uint32_t INSTANCE_MASKED = 0x08000000;
inline constexpr std::uint32_t INSTANCE_SWAYS = 0x04000000;
inline constexpr std::uint32_t INSTANCE_TREE = 0x02000000;
inline constexpr std::uint32_t INSTANCE_FLUTTERS = 0x01000000;
inline constexpr std::uint32_t INSTANCE_BLENDS = 0x00800000;

inline constexpr std::uint32_t NO_TEXTURE = 0xFFFFFFFF;
inline constexpr std::uint32_t NO_BONES = 0xFFFFFFFF;

// Material::texture_tier.
inline constexpr std::uint32_t TIER_BASE = 0;
inline constexpr std::uint32_t TIER_MIDDLE = 1;
inline constexpr std::uint32_t TIER_TOP = 2;

// A glow map sample is divided by this: `emissive` holds the map's average.
inline constexpr float MATERIAL_GLOW_AVERAGE = 0.1f;

// Page pool: 128 KiB slots; an address is band << 29 | slot << 15 | word.
inline constexpr std::uint32_t SLOT_BYTES = 131072;
inline constexpr std::uint32_t SLOT_WORDS = SLOT_BYTES / 4;
inline constexpr std::uint32_t POOL_BAND_SHIFT = 29;
inline constexpr std::uint32_t POOL_SLOT_SHIFT = 15;
inline constexpr std::uint32_t POOL_WORD_MASK = (1u << POOL_BAND_SHIFT) - 1;

constexpr std::uint32_t pool_address(std::uint32_t band, std::uint32_t slot, std::uint32_t word) {
  return band << POOL_BAND_SHIFT | slot << POOL_SLOT_SHIFT | word;
}

// One placed mesh.
struct Instance {
  std::array<float, 4> world_0{};
  std::array<float, 4> world_1{};
  std::array<float, 4> world_2{};
  std::array<float, 4> prev_world_0{};
  std::array<float, 4> prev_world_1{};
  std::array<float, 4> prev_world_2{};
  std::array<float, 4> normal_0{};
  std::array<float, 4> normal_1{};
  std::array<float, 4> normal_2{};
  std::array<float, 3> quant_origin{};
  float quant_step = 0;
  std::array<float, 2> uv_origin{};
  std::array<float, 2> uv_step{};
  std::uint32_t root_node = 0;
  std::uint32_t material = 0;  // index | INSTANCE_ flags
  float max_scale = 0;
  std::uint32_t texture_info = 0;
  float glow = 0;
  std::uint32_t bones = 0;
  std::int32_t bone_lists = 0;
  float lod_margin = 0;

  std::uint32_t material_index() const { return material & INSTANCE_MATERIAL_MASK; }
  bool has(std::uint32_t flag) const { return (material & flag) != 0; }
  friend bool operator==(const Instance&, const Instance&) = default;
};
static_assert(sizeof(Instance) == 208);
static_assert(offsetof(Instance, prev_world_0) == 48);
static_assert(offsetof(Instance, normal_0) == 96);
static_assert(offsetof(Instance, quant_origin) == 144);
static_assert(offsetof(Instance, quant_step) == 156);
static_assert(offsetof(Instance, uv_origin) == 160);
static_assert(offsetof(Instance, uv_step) == 168);
static_assert(offsetof(Instance, root_node) == 176);
static_assert(offsetof(Instance, material) == 180);
static_assert(offsetof(Instance, max_scale) == 184);
static_assert(offsetof(Instance, texture_info) == 188);
static_assert(offsetof(Instance, glow) == 192);
static_assert(offsetof(Instance, bones) == 196);
static_assert(offsetof(Instance, bone_lists) == 200);
static_assert(offsetof(Instance, lod_margin) == 204);

// One selected cluster. The visibility id of a pixel is
// (entry index) << 7 | triangle, so a frame holds at most 2^25 entries.
struct VisibleCluster {
  std::uint32_t instance = 0;
  std::uint32_t cluster = 0;
  friend bool operator==(const VisibleCluster&, const VisibleCluster&) = default;
};
static_assert(sizeof(VisibleCluster) == 8);

inline constexpr std::uint32_t VISIBILITY_TRIANGLE_BITS = 7;
constexpr std::uint32_t visibility_id(std::uint32_t entry, std::uint32_t triangle) {
  return entry << VISIBILITY_TRIANGLE_BITS | triangle;
}

// ---- Host twins of the shader decoders, for building and checking data ----

// The INSTANCE_ flags a material's MATERIAL_ flags give.
std::uint32_t instance_flags(std::uint32_t material_flags);

// log2(uv_scale) + 128 in 1/256 steps, clamped to 0..65535 and truncated.
std::uint32_t uv_scale_code(float uv_scale);

// layer << 16 | uv-scale code for a textured material, else NO_TEXTURE.
std::uint32_t texture_info(const Material& material);

// Position in mesh units: quant_origin + grid * quant_step.
std::array<float, 3> decode_position(const Instance& instance, const PackedVertex& vertex);

// The octahedral normal of a vertex (normalised).
std::array<float, 3> decode_normal(const PackedVertex& vertex);

// Texture coordinates: uv_origin + grid * uv_step.
std::array<float, 2> decode_uv(const Instance& instance, const PackedVertex& vertex);

// Triangle `index` of the bit stream that starts at word `first` of `words`:
// its three corners, first corner in x. Reads past the end are broken rules.
std::array<std::uint32_t, 3> triangle_corners(std::span<const std::uint32_t> words, std::uint32_t first,
                                             std::uint32_t index);

// The point and normal transforms of the shaders.
std::array<float, 3> transform_point(const Instance& instance, const std::array<float, 3>& p);
std::array<float, 3> transform_prev_point(const Instance& instance, const std::array<float, 3>& p);
std::array<float, 3> transform_normal(const Instance& instance, const std::array<float, 3>& n);

}  // namespace tarnwick::render::vg
