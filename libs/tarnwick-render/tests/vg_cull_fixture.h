#pragma once
// A small hand-built cluster scene (records, pool words and hierarchy) and a
// rig that culls, rasterises and builds the depth pyramid for it on the test
// device, with read-backs of every list and target.

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/views.h"
#include "vg_testing.h"

namespace tarnwick::render::vg::testing {

using Triangle = std::array<glm::vec3, 3>;

// Positions are quantised on one grid for every instance: 1/512 units from
// -64, so anything within [-64, 64) on each axis.
inline constexpr float QUANT_ORIGIN = -64.0f;
inline constexpr float QUANT_STEP = 1.0f / 512.0f;

struct MiniScene {
  std::vector<Instance> instances;
  std::vector<Node> nodes;
  std::vector<Cluster> clusters;
  std::vector<std::uint32_t> pool;
  std::uint32_t traversal_depth = 1;
  // The instance count the cull is told, when not the records' (an empty
  // scene keeps one zeroed record).
  int instance_count = -1;

  static std::uint16_t grid(float v) {
    return static_cast<std::uint16_t>(std::lround((v - QUANT_ORIGIN) / QUANT_STEP));
  }

  static std::uint16_t uv_grid(float v) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(v / 64.0f, 0.0f, 1.0f) * 65535.0f));
  }

  // A cluster of separate triangles; its bounds are the points' centroid and
  // farthest distance.
  std::uint32_t add_cluster(std::span<const Triangle> triangles, float lod_error, std::uint32_t extra_counts = 0) {
    Cluster c;
    glm::vec3 centre(0.0f);
    for (const Triangle& t : triangles)
      for (const glm::vec3& p : t) centre += p;
    centre /= std::max<float>(1.0f, 3.0f * static_cast<float>(triangles.size()));
    float radius = 0.0f;
    for (const Triangle& t : triangles)
      for (const glm::vec3& p : t) radius = std::max(radius, glm::length(p - centre));
    c.center = {centre.x, centre.y, centre.z};
    c.radius = radius;
    c.lod_center = c.center;
    c.lod_radius = radius;
    c.lod_error = lod_error;
    c.vertex_offset = static_cast<std::uint32_t>(pool.size());
    for (const Triangle& t : triangles)
      for (const glm::vec3& p : t) {
        // Texture coordinates: the position over 64 (a pixel-space quad spans 0..1).
        const PackedVertex v = PackedVertex::make(grid(p.x), grid(p.y), grid(p.z), 0, uv_grid(p.x), uv_grid(p.y));
        pool.insert(pool.end(), {v.a, v.b, v.c});
      }
    c.triangle_offset = static_cast<std::uint32_t>(pool.size());
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < triangles.size(); ++i)
      for (std::uint32_t k = 0; k < 3; ++k) bytes.push_back(static_cast<std::uint8_t>(3 * i + k));
    while (bytes.size() % 4) bytes.push_back(0);
    for (std::size_t i = 0; i < bytes.size(); i += 4)
      pool.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    const auto n = static_cast<std::uint32_t>(triangles.size());
    c.counts = (3 * n) | n << 8 | extra_counts;
    clusters.push_back(c);
    return static_cast<std::uint32_t>(clusters.size() - 1);
  }

  // A node whose sphere holds the spheres of items[first, first + count),
  // which are clusters for a leaf and nodes for an interior node.
  template <typename Item>
  static Node bounding(const std::vector<Item>& items, std::uint32_t first, std::uint32_t count,
                       float max_parent_error) {
    glm::vec3 lo(1e9f), hi(-1e9f);
    for (std::uint32_t i = first; i < first + count; ++i) {
      const Item& c = items[i];
      const glm::vec3 centre(c.center[0], c.center[1], c.center[2]);
      lo = glm::min(lo, centre - c.radius);
      hi = glm::max(hi, centre + c.radius);
    }
    const glm::vec3 centre = (lo + hi) * 0.5f;
    Node n;
    n.center = {centre.x, centre.y, centre.z};
    n.radius = glm::length(hi - lo) * 0.5f;
    n.lod_center = n.center;
    n.lod_radius = n.radius;
    n.max_parent_error = max_parent_error;
    n.first = first;
    n.count = count;
    return n;
  }

  std::uint32_t add_leaf(std::uint32_t first, std::uint32_t count, std::uint32_t page, bool installed,
                         float max_parent_error) {
    Node n = bounding(clusters, first, count, max_parent_error);
    n.is_leaf = NODE_LEAF | page | (installed ? NODE_INSTALLED : 0);
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  std::uint32_t add_interior(std::uint32_t first, std::uint32_t count, float max_parent_error) {
    Node n = bounding(nodes, first, count, max_parent_error);
    n.is_leaf = 0;
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  static void place(Instance& i, const glm::mat4& m) {
    for (int k = 0; k < 3; ++k) {
      std::array<float, 4>& row = k == 0 ? i.world_0 : k == 1 ? i.world_1 : i.world_2;
      row = {m[0][k], m[1][k], m[2][k], m[3][k]};
    }
    i.prev_world_0 = i.world_0;
    i.prev_world_1 = i.world_1;
    i.prev_world_2 = i.world_2;
    i.max_scale = std::max({glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))});
  }

  std::uint32_t add_instance(std::uint32_t root, const glm::mat4& transform = glm::mat4(1.0f), std::uint32_t flags = 0) {
    Instance i;
    place(i, transform);
    i.quant_origin = {QUANT_ORIGIN, QUANT_ORIGIN, QUANT_ORIGIN};
    i.quant_step = QUANT_STEP;
    i.root_node = root;
    i.material = flags;
    i.uv_step = {1.0f / 65535.0f, 1.0f / 65535.0f};
    i.texture_info = NO_TEXTURE;
    i.glow = 1.0f;
    i.bones = NO_BONES;
    instances.push_back(i);
    return static_cast<std::uint32_t>(instances.size() - 1);
  }
};

// A clip mapping where world x, y are pixels of a 64 x 64 target (y down)
// and z is depth 0..1.
inline glm::mat4 pixel_projection(float size = 64.0f) {
  glm::mat4 m(1.0f);
  m[0] = {2.0f / size, 0, 0, 0};
  m[1] = {0, -2.0f / size, 0, 0};
  m[2] = {0, 0, 1, 0};
  m[3] = {-1, 1, 0, 1};
  return m;
}

// A triangle in pixel space at depth z, corners ordered to face the viewer of
// pixel_projection (clockwise with y down); `back` reverses it.
inline Triangle facing(glm::vec2 a, glm::vec2 b, glm::vec2 c, float z, bool back = false) {
  const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if ((area > 0) != back) std::swap(b, c);
  return {glm::vec3(a, z), glm::vec3(b, z), glm::vec3(c, z)};
}

template <class T>
std::vector<T> read_buffer(const gpu::GpuContext& context, const webgpu::Buffer& buffer, std::size_t count) {
  return render::testing::read_records<T>(context, buffer.get(), 0, count);
}

class Rig {
 public:
  static constexpr std::uint32_t SIZE = 64;

  // `masked`: with the cut-out paths, over one material whose 16 x 16
  // colour map is solid in its left half (u < 0.5) only.
  Rig(const gpu::GpuContext& context, const MiniScene& scene, culling::Capacities capacities = {4096, 1024, 0},
      bool masked = false)
      : context_(context), scene_(scene) {
    cull_ = culling::build(context, false, false);
    raster_ = raster::build(context, masked, false, false);
    raster::MaskedBindings masked_bindings;
    if (masked) make_cutout_material(masked_bindings);
    slots_ = ViewSlots(context, 8);
    const std::vector<std::byte> zeros(4 * 64);
    page_requests_ = render::testing::storage_with(context, zeros);
    resources_ = culling::create_stats(context, cull_, "main cull", capacities, page_requests_);
    visibility_ = raster::visibility_targets(context, raster_, SIZE, SIZE);
    hzb_ = hzb::build(context, visibility_);
    no_hzb_ = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
    bones_ = gpu::storage_texture(context, "bones", 1, 1, WGPUTextureFormat_RGBA32Float);
    wind_ = gpu::storage_texture(context, "wind field", 1, 1, WGPUTextureFormat_RGBA32Float);
    bone_lists_ = gpu::storage_texture(context, "bone lists", 1, 1, WGPUTextureFormat_RGBA32Uint);
    instances_ = render::testing::storage_with(context, std::as_bytes(std::span(scene.instances)));
    nodes_ = render::testing::storage_with(context, std::as_bytes(std::span(scene.nodes)));
    clusters_ = render::testing::storage_with(context, std::as_bytes(std::span(scene.clusters)));
    pool_ = render::testing::storage_with(context, std::as_bytes(std::span(scene.pool)));
    bindings_.instances = instances_.get();
    bindings_.nodes = nodes_.get();
    bindings_.clusters = clusters_.get();
    bindings_.pool = pool_.get();
    bindings_.bones = bones_.view.get();
    bindings_.bone_lists = bone_lists_.view.get();
    bindings_.wind_field = wind_.view.get();
    bindings_.instance_count = static_cast<std::uint32_t>(scene.instance_count >= 0 ? scene.instance_count : static_cast<int>(scene.instances.size()));
    bindings_.traversal_depth = scene.traversal_depth;
    main_scene_ = culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, hzb_.chain);
    aux_scene_ = culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, no_hzb_.view);
    raster_groups_ = raster::bind_groups(raster_, context, slots_.buffer(), bindings_, resources_, masked_bindings);
  }

  void set_instances(std::span<const Instance> instances) {
    wgpuQueueWriteBuffer(context_.queue.get(), instances_.get(), 0, instances.data(), instances.size_bytes());
  }

  // One view without occlusion, in `slot`: cull, raster (depth cleared first).
  void draw_view(std::uint32_t slot, const PassView& view, bool clear = true) {
    slots_.write(context_.queue, slot, view);
    const auto encoder = render::testing::encoder(context_);
    if (clear) raster::clear_depth(encoder, visibility_);
    culling::run_view(cull_, encoder, aux_scene_, bindings_, slot, resources_, false);
    raster::dispatch(raster_, encoder, raster_groups_, slot, resources_, visibility_);
    render::testing::submit(context_, encoder);
  }

  // The main view's frame: both phases, each followed by the pyramid.
  void main_frame(const MainViewInput& input, MainViewHistory& history) {
    main_view_fill(context_.queue, slots_, input, history);
    const auto encoder = render::testing::encoder(context_);
    raster::clear_depth(encoder, visibility_);
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
      culling::run_view(cull_, encoder, main_scene_, bindings_, phase, resources_, phase == 1);
      if (phase == 0) first_phase_state_copy(encoder);
      raster::dispatch(raster_, encoder, raster_groups_, phase, resources_, visibility_);
      hzb::dispatch(hzb_, encoder);
    }
    render::testing::submit(context_, encoder);
  }

  culling::CullState state() const { return read_buffer<culling::CullState>(context_, resources_.state, 1).at(0); }
  culling::CullState first_phase_state() const {
    return read_buffer<culling::CullState>(context_, phase0_state_, 1).at(0);
  }
  std::vector<VisibleCluster> visible() const {
    return read_buffer<VisibleCluster>(context_, resources_.visible,
                                       resources_.capacities.opaque + resources_.capacities.masked);
  }
  // The software entries from the front and the hardware ones from the back.
  std::vector<VisibleCluster> software_list() const {
    const auto s = state();
    const auto all = visible();
    return {all.begin(), all.begin() + s.sw_count};
  }
  std::vector<VisibleCluster> hardware_list() const {
    const auto s = state();
    const auto all = visible();
    std::vector<VisibleCluster> out;
    for (std::uint32_t i = 0; i < s.hw_count; ++i) out.push_back(all[s.opaque_end - 1 - i]);
    return out;
  }
  std::vector<std::uint32_t> depth_words() const {
    return read_buffer<std::uint32_t>(context_, visibility_.depth, SIZE * SIZE);
  }
  std::vector<std::uint32_t> id_words() const { return read_buffer<std::uint32_t>(context_, visibility_.ids, SIZE * SIZE); }
  std::vector<std::uint32_t> page_requests() const { return read_buffer<std::uint32_t>(context_, page_requests_, 64); }
  culling::Args args() const { return read_buffer<culling::Args>(context_, resources_.arguments, 1).at(0); }

  void write_depth(std::span<const float> depth) {
    wgpuQueueWriteBuffer(context_.queue.get(), visibility_.depth.get(), 0, depth.data(), depth.size_bytes());
  }

  const gpu::GpuContext& context() const { return context_; }
  culling::CullResources& resources() { return resources_; }
  const culling::CullPipelines& cull() const { return cull_; }
  const raster::RasterPipelines& raster() const { return raster_; }
  const raster::RasterBindGroups& raster_groups() const { return raster_groups_; }
  const raster::VisibilityBuffer& visibility() const { return visibility_; }
  const hzb::Hzb& pyramid() const { return hzb_; }
  const ViewSlots& slots() const { return slots_; }
  const webgpu::BindGroup& aux_scene() const { return aux_scene_; }
  const SceneBindings& bindings() const { return bindings_; }

 private:
  void make_cutout_material(raster::MaskedBindings& out) {
    Material material;
    material.flags = asset::MATERIAL_MASKED;
    material.uv_scale = 1.0f;
    const std::vector<Material> materials = {material};
    materials_ = render::testing::storage_with(context_, std::as_bytes(std::span(materials)));
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.size = {16, 16, 1};
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    colors_ = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context_.device.get(), &desc));
    std::vector<std::uint8_t> texels(16 * 16 * 4, 255);
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 8; x < 16; ++x) texels[(y * 16 + x) * 4 + 3] = 0;
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = colors_.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.bytesPerRow = 64;
    layout.rowsPerImage = 16;
    const WGPUExtent3D size = {16, 16, 1};
    wgpuQueueWriteTexture(context_.queue.get(), &destination, texels.data(), texels.size(), &layout, &size);
    WGPUTextureViewDescriptor view = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    view.dimension = WGPUTextureViewDimension_2DArray;
    color_view_ = webgpu::TextureView::adopt(wgpuTextureCreateView(colors_.get(), &view));
    WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sampler_ = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context_.device.get(), &sampler));  // nearest
    out = {materials_.get(), color_view_.get(), color_view_.get(), color_view_.get(), sampler_.get()};
  }

  void first_phase_state_copy(const webgpu::CommandEncoder& encoder) {
    if (!phase0_state_) {
      const std::vector<std::byte> zeros(sizeof(culling::CullState));
      phase0_state_ = render::testing::storage_with(context_, zeros);
    }
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), resources_.state.get(), 0, phase0_state_.get(), 0,
                                         sizeof(culling::CullState));
  }

  gpu::GpuContext context_;
  MiniScene scene_;
  culling::CullPipelines cull_;
  raster::RasterPipelines raster_;
  ViewSlots slots_;
  webgpu::Buffer page_requests_;
  culling::CullResources resources_;
  raster::VisibilityBuffer visibility_;
  hzb::Hzb hzb_;
  gpu::TextureTarget no_hzb_, bones_, wind_, bone_lists_;
  webgpu::Buffer instances_, nodes_, clusters_, pool_, phase0_state_, materials_;
  webgpu::Texture colors_;
  webgpu::TextureView color_view_;
  webgpu::Sampler sampler_;
  SceneBindings bindings_;
  webgpu::BindGroup main_scene_, aux_scene_;
  raster::RasterBindGroups raster_groups_;
};

}  // namespace tarnwick::render::vg::testing
