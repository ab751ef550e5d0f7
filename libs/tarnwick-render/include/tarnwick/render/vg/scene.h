#pragma once
// The scene on the GPU: the record buffers of instances, nodes, clusters,
// materials and lights, the page pool that streaming fills, the material
// texture arrays, the glow maps and the "material" sampler, the wind field,
// the skinning textures, and the table of moving instances.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/cards.h"
#include "tarnwick/render/vg/instance_handle.h"
#include "tarnwick/render/vg/materials.h"
#include "tarnwick/render/vg/motion.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/skin.h"
#include "tarnwick/render/vg/texture_budget.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::scene {

// How much of the scene one view's walk can reach: every node and cluster
// of every instance's hierarchy, counted once an instance.
struct HierarchyReach {
  std::uint64_t nodes = 0;
  std::uint64_t clusters = 0;
  friend bool operator==(const HierarchyReach&, const HierarchyReach&) = default;
};
HierarchyReach hierarchy_reach(std::span<const vg::Instance> instances, std::span<const vg::Node> nodes);

struct GpuScene {
  webgpu::Buffer instances;   // "instances"
  webgpu::Buffer nodes;       // "nodes"
  webgpu::Buffer clusters;    // "clusters": all records, or the first binding's share
  std::optional<webgpu::Buffer> clusters_more;  // "clusters, more" with a banded pool
  webgpu::Buffer pool_near;   // "page pool, near", or the single "page pool"
  webgpu::Buffer pool_middle; // "page pool, middle"; the single pool again without bands
  std::optional<webgpu::Buffer> pool_far;       // "page pool, far" with bands only
  std::vector<webgpu::Buffer> pool_spares;      // "page pool, spare", bands 3 on
  std::optional<regions::RegionPlan> region_plan;
  webgpu::Buffer materials;   // "materials"
  webgpu::Buffer lights;      // "lights"
  webgpu::Sampler material_sampler;  // "material"
  MaterialTextures textures;         // base, middle and top tiers
  std::string texture_summary;       // "1 x 1, RGBA8 + RG8, 0 MB"
  std::optional<GlowArray> glow_maps;  // "glow maps", when the scene has any the device can hold
  gpu::TextureTarget wind_field;  // "wind field"
  std::optional<vg::cards::Cards> cards;  // absent when there is nothing to draw
  skin::Skin skin;  // the bone texture and the cluster bone lists
  // Host copies of the instances (as uploaded, then as moved), the handles
  // and local spheres, and the movable-instance table.
  motion::Motion motion;

  std::uint32_t instance_count = 0;
  std::uint32_t light_count = 0;
  std::uint32_t traversal_depth = 0;
  HierarchyReach reach;
  std::uint32_t total_slots = 0;  // page slots over all bands
  bool any_masked = false;
  bool any_skinned = false;
  bool any_sways = false;
  // Some textured material is ground of three kinds (`MATERIAL_BLENDS`):
  // the resolve is built with the layered ground only then.
  bool any_layered = false;
};

// Builds the GPU scene of an opened scene (its index is enough). `slot_count`
// is the pool's size in 128 KiB slots when it is one binding; `upper` the
// texture levels above the index's own of a scene shown whole (null for a
// streamed scene); `texture_plan` the tiers of a streamed scene under a
// texture budget; `plan` the band plan of a pool split into bands (none: one
// pool).
GpuScene upload(const gpu::GpuContext& context, const asset::SceneIndex& scene, std::uint32_t slot_count,
                const std::vector<asset::TextureLevels>* upper,
                const std::optional<textures::TexturePlan>& texture_plan,
                const std::optional<regions::RegionPlan>& plan = std::nullopt);
// The same without upper levels or a texture plan.
GpuScene upload(const gpu::GpuContext& context, const asset::SceneIndex& scene, std::uint32_t slot_count,
                const std::optional<regions::RegionPlan>& plan = std::nullopt);

// The pool's slot count for a streamed scene under a geometry budget:
// min(pages, max(budget / 131072, pinned)); with the one-binding fallback
// the budget's share is first capped at the largest storage binding.
std::uint32_t budget_slots(std::uint32_t page_count, std::uint32_t pinned, std::uint64_t budget_bytes,
                           const gpu::GpuContext& context);
std::uint32_t budget_slots(std::uint32_t page_count, std::uint32_t pinned, std::uint64_t budget_bytes,
                           std::optional<std::uint64_t> binding_cap_bytes);

// The instance records of the scene's entries and one handle per entry.
struct PlacedInstances {
  std::vector<vg::Instance> instances;
  std::vector<InstanceHandle> handles;
};
PlacedInstances build_instances(const asset::SceneIndex& scene);

// The scene's materials as uploaded: tier 0, slot max(layer, 0); one grey
// default material for a scene without any.
std::vector<vg::Material> gpu_materials(const asset::SceneIndex& scene);

// Writes world_0..2, normal_0..2 and max_scale from a column-major affine
// transform (prev_world is left alone).
void place_instance(vg::Instance& instance, const std::array<float, 16>& transform);

// For each entry with a present mesh, in entry order, the mesh's root-node sphere.
std::vector<Sphere> collect_present(std::span<const asset::Instance> entries, std::span<const asset::Mesh> meshes,
                                    std::span<const vg::Node> nodes);

}  // namespace tarnwick::render::scene
