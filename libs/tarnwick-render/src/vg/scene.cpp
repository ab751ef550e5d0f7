#include "tarnwick/render/vg/scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/vg/lists.h"

namespace tarnwick::render::scene {

namespace {

constexpr std::string_view LOG_TARGET = "tarnwick_render::scene";

using Vec3 = std::array<float, 3>;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

webgpu::Buffer pool_buffer(const gpu::GpuContext& context, std::string_view label, std::uint32_t slots) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  const std::string name(label);
  desc.label = webgpu::view(name);
  desc.size = std::uint64_t{std::max<std::uint32_t>(slots, 1)} * vg::SLOT_BYTES;
  desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  return gpu::create_buffer(context, desc);
}

}  // namespace

void place_instance(vg::Instance& instance, const std::array<float, 16>& m) {
  const Vec3 a0 = {m[0], m[1], m[2]};
  const Vec3 a1 = {m[4], m[5], m[6]};
  const Vec3 a2 = {m[8], m[9], m[10]};
  for (int r = 0; r < 3; ++r) {
    std::array<float, 4>& row = r == 0 ? instance.world_0 : (r == 1 ? instance.world_1 : instance.world_2);
    row = {m[r], m[4 + r], m[8 + r], m[12 + r]};
  }
  // Inverse transpose = cofactor matrix / determinant. A singular transform
  // keeps the cofactors undivided, so no record holds infinities (normals
  // are normalised where they are used).
  const Vec3 c0 = cross(a1, a2), c1 = cross(a2, a0), c2 = cross(a0, a1);
  const float det = dot(a0, c0);
  const float inv = (det != 0.0f && std::isfinite(1.0f / det)) ? 1.0f / det : 1.0f;
  instance.normal_0 = {c0[0] * inv, c1[0] * inv, c2[0] * inv, 0};
  instance.normal_1 = {c0[1] * inv, c1[1] * inv, c2[1] * inv, 0};
  instance.normal_2 = {c0[2] * inv, c1[2] * inv, c2[2] * inv, 0};
  instance.max_scale = std::max({std::sqrt(dot(a0, a0)), std::sqrt(dot(a1, a1)), std::sqrt(dot(a2, a2))});
}

std::vector<vg::Material> gpu_materials(const asset::SceneIndex& scene) {
  std::vector<vg::Material> out = scene.materials;
  if (out.empty()) {
    vg::Material m;
    m.base_color = {0.8f, 0.8f, 0.8f, 1.0f};
    m.roughness = 0.7f;
    m.uv_scale = 1.0f;
    m.normal_strength = 1.0f;
    m.texture_layer = -1;
    out.push_back(m);
  }
  for (vg::Material& m : out) {
    m.texture_tier = vg::TIER_BASE;
    m.texture_slot = static_cast<std::uint32_t>(std::max(m.texture_layer, 0));
  }
  return out;
}

PlacedInstances build_instances(const asset::SceneIndex& scene) {
  PlacedInstances out;
  out.handles.reserve(scene.instances.size());
  // Posed skins lie end to end in the bone texture, in list order.
  const std::vector<std::uint32_t> first_texel = skin::first_texels(scene).first;
  for (std::size_t e = 0; e < scene.instances.size(); ++e) {
    const asset::Instance& entry = scene.instances[e];
    if (entry.mesh >= scene.meshes.size()) fatal("instance {} names mesh {} of {}", e, entry.mesh, scene.meshes.size());
    const asset::Mesh& mesh = scene.meshes[entry.mesh];
    if (!mesh.root_node) {
      out.handles.push_back({0, 0});
      continue;
    }
    vg::Instance inst;
    place_instance(inst, entry.transform);
    inst.prev_world_0 = inst.world_0;
    inst.prev_world_1 = inst.world_1;
    inst.prev_world_2 = inst.world_2;
    inst.quant_origin = mesh.quant_origin;
    inst.quant_step = mesh.quant_step;
    inst.uv_origin = mesh.uv_origin;
    inst.uv_step = mesh.uv_step;
    inst.root_node = *mesh.root_node;
    inst.material = entry.material;
    inst.texture_info = vg::NO_TEXTURE;
    if (entry.material < scene.materials.size()) {
      const vg::Material& material = scene.materials[entry.material];
      inst.material |= vg::instance_flags(material.flags);
      inst.texture_info = vg::texture_info(material);
    }
    inst.glow = 1.0f;
    inst.bones = vg::NO_BONES;
    inst.bone_lists = 0;
    inst.lod_margin = 0.0f;
    const std::uint32_t skin = e < scene.instance_skins.size() ? scene.instance_skins[e] : asset::NO_SKIN;
    if (skin != asset::NO_SKIN && skin < first_texel.size() && mesh.skin_offset) {
      inst.bones = first_texel[skin];
      inst.bone_lists = *mesh.skin_offset;
      inst.material |= vg::INSTANCE_MOVABLE;
    }
    out.handles.push_back({1, static_cast<std::uint32_t>(out.instances.size())});
    out.instances.push_back(inst);
  }
  return out;
}

std::vector<Sphere> collect_present(std::span<const asset::Instance> entries, std::span<const asset::Mesh> meshes,
                                    std::span<const vg::Node> nodes) {
  std::vector<Sphere> out;
  for (const asset::Instance& entry : entries) {
    if (entry.mesh >= meshes.size() || !meshes[entry.mesh].root_node) continue;
    const std::uint32_t root = *meshes[entry.mesh].root_node;
    if (root >= nodes.size()) fatal("a mesh's root node {} lies outside the {} nodes", root, nodes.size());
    const vg::Node& n = nodes[root];
    out.push_back({n.center[0], n.center[1], n.center[2], n.radius});
  }
  return out;
}

std::uint32_t budget_slots(std::uint32_t page_count, std::uint32_t pinned, std::uint64_t budget_bytes,
                           std::optional<std::uint64_t> binding_cap_bytes) {
  std::uint64_t slots = std::min<std::uint64_t>(budget_bytes / vg::SLOT_BYTES, 0xFFFFFFFFu);
  if (binding_cap_bytes) slots = std::min(slots, *binding_cap_bytes / vg::SLOT_BYTES);
  slots = std::max<std::uint64_t>(slots, pinned);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, page_count));
}

std::uint32_t budget_slots(std::uint32_t page_count, std::uint32_t pinned, std::uint64_t budget_bytes,
                           const gpu::GpuContext& context) {
  std::optional<std::uint64_t> cap;
  if (context.fallbacks.pool_in_one_binding)
    cap = std::min({context.limits.maxStorageBufferBindingSize, context.limits.maxBufferSize,
                    std::uint64_t{1} << 31});
  return budget_slots(page_count, pinned, budget_bytes, cap);
}

GpuScene upload(const gpu::GpuContext& context, const asset::SceneIndex& scene, std::uint32_t slot_count,
                const std::optional<regions::RegionPlan>& plan) {
  return upload(context, scene, slot_count, nullptr, std::nullopt, plan);
}

HierarchyReach hierarchy_reach(std::span<const vg::Instance> instances, std::span<const vg::Node> nodes) {
  // Hierarchies are trees; the guards keep a damaged one that loops or
  // shares its subtrees from walking forever (the lists' own limits are far
  // below the count where it stops).
  constexpr std::uint32_t MOST_DEPTH = 64;
  constexpr std::uint64_t MOST_COUNTED = std::uint64_t{1} << 28;
  std::map<std::uint32_t, HierarchyReach> by_root;
  HierarchyReach total;
  for (const vg::Instance& instance : instances) {
    auto [at, fresh] = by_root.try_emplace(instance.root_node);
    HierarchyReach& reach = at->second;
    if (fresh) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> stack = {{instance.root_node, 0}};
      while (!stack.empty() && reach.nodes + reach.clusters < MOST_COUNTED) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        ++reach.nodes;
        if (index >= nodes.size()) continue;
        const vg::Node& node = nodes[index];
        if (node.is_leaf != 0) {
          reach.clusters += node.count;
        } else if (depth < MOST_DEPTH) {
          const std::uint64_t end = std::uint64_t{node.first} + node.count;
          for (std::uint64_t child = node.first; child < end; ++child) {
            stack.emplace_back(static_cast<std::uint32_t>(child), depth + 1);
          }
        }
      }
    }
    total.nodes += reach.nodes;
    total.clusters += reach.clusters;
  }
  return total;
}

GpuScene upload(const gpu::GpuContext& context, const asset::SceneIndex& scene, std::uint32_t slot_count,
                const std::vector<asset::TextureLevels>* upper,
                const std::optional<textures::TexturePlan>& texture_plan,
                const std::optional<regions::RegionPlan>& plan) {
  GpuScene g;
  PlacedInstances placed = build_instances(scene);
  g.skin = skin::Skin(context, scene, placed.handles, static_cast<std::uint32_t>(scene.instances.size()));
  const std::vector<vg::Material> materials = gpu_materials(scene);
  g.textures = upload_textures(context, scene, upper, texture_plan);
  g.texture_summary = g.textures.summary;
  g.material_sampler = material_sampler(context);

  // Page pool.
  g.region_plan = plan;
  if (plan) {
    const auto& sizes = plan->sizes;
    g.pool_near = pool_buffer(context, "page pool, near", sizes[0]);
    g.pool_middle = pool_buffer(context, "page pool, middle", sizes[1]);
    g.pool_far = pool_buffer(context, "page pool, far", sizes[2]);
    std::uint32_t end = regions::FIRST_SPARE_BAND;
    for (std::uint32_t b = regions::FIRST_SPARE_BAND; b < regions::BAND_COUNT; ++b)
      if (sizes[b] != 0) end = b + 1;
    g.pool_spares = spare_pools(context, sizes, regions::FIRST_SPARE_BAND, end);
    g.total_slots = plan->total_slots();
  } else {
    g.pool_near = pool_buffer(context, "page pool", slot_count);
    g.pool_middle = g.pool_near;
    g.total_slots = slot_count;
  }

  // Clusters: one binding, or the plan's first share and the rest.
  const std::span<const vg::Cluster> clusters(scene.clusters);
  if (plan) {
    const std::size_t chunk = std::min<std::size_t>(plan->cluster_chunk, clusters.size());
    g.clusters = gpu::cluster_records_buffer(context, "clusters", clusters.first(chunk));
    g.clusters_more = gpu::cluster_records_buffer(context, "clusters, more", clusters.subspan(chunk));
  } else {
    g.clusters = gpu::cluster_records_buffer(context, "clusters", clusters);
  }

  g.instances = gpu::instance_records_buffer(context, "instances", std::span<const vg::Instance>(placed.instances));
  g.nodes = gpu::cluster_records_buffer(context, "nodes", std::span<const vg::Node>(scene.nodes));
  g.materials = gpu::material_records_buffer(context, "materials", std::span<const vg::Material>(materials));
  g.lights = gpu::light_records_buffer(context, "lights", std::span<const vg::Light>(scene.lights));
  g.glow_maps = upload_glow_maps(context, scene.glow);
  g.cards = vg::cards::create(context, scene.cards);

  // Neither a textured material nor its flags change later: a material
  // change leaves a textured one alone.
  g.any_layered = std::any_of(materials.begin(), materials.end(), [](const vg::Material& m) {
    return (m.flags & asset::MATERIAL_BLENDS) != 0 && m.texture_layer >= 0;
  });
  for (const vg::Instance& inst : placed.instances) {
    g.any_masked = g.any_masked || inst.has(vg::INSTANCE_MASKED);
    g.any_skinned = g.any_skinned || inst.bones != vg::NO_BONES;
    g.any_sways = g.any_sways || inst.has(vg::INSTANCE_SWAYS);
  }
  // 128 x 128 texels of wind and one row of parameters below them.
  g.wind_field = gpu::storage_texture(context, "wind field", g.any_sways ? 128 : 1, g.any_sways ? 129 : 1,
                                      WGPUTextureFormat_RGBA32Float, WGPUTextureUsage_CopySrc);

  g.instance_count = static_cast<std::uint32_t>(placed.instances.size());
  g.light_count = static_cast<std::uint32_t>(scene.lights.size());
  g.traversal_depth = scene.hierarchy_depth;
  g.reach = hierarchy_reach(placed.instances, scene.nodes);
  g.motion = motion::Motion(std::move(placed.instances), std::move(placed.handles),
                            collect_present(scene.instances, scene.meshes, scene.nodes));
  log::debug(LOG_TARGET, "scene on the GPU: {} instances, {} clusters, {} page slots", g.instance_count,
             scene.clusters.size(), g.total_slots);
  return g;
}

}  // namespace tarnwick::render::scene
