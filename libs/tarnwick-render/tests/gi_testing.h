#pragma once
// What the GI volume's GPU tests share: a small hand-built scene uploaded as
// a GpuScene (records, pool, materials, lights and a colour array), a rig
// that runs the volume's real passes on it one level at a time through the
// auxiliary cull road, read-backs of the per-voxel buffers and the atlas,
// and the host's evaluation of the voxel scan, the flood and the codes.

#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/packing.hpp>
#include <glm/gtc/type_precision.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "environment_testing.h"
#include "gpu_objects.h"
#include "render_gpu_testing.h"
#include "shadow_testing.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gi/volume.h"
#include "tarnwick/render/lighting/brdf.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/vg/materials.h"
#include "tarnwick/webgpu/testing.h"
#include "texel_reads.h"
#include "vg_cull_fixture.h"
#include "vg_testing.h"

namespace tarnwick::render::gi::testing {

using vg::testing::MiniScene;
using vg::testing::Triangle;
using shadow::testing::add_face;
using shadow::testing::box_triangles;

inline constexpr std::uint32_t N = volume::RESOLUTION;
inline constexpr std::uint32_t LEVEL_VOXELS = volume::LEVEL_VOXELS;
// Where the rig puts the levels it does not place: out of every point's reach.
inline constexpr float FAR_CORNER = 1.0e9f;

inline std::uint32_t voxel_index(glm::ivec3 c) {
  return (static_cast<std::uint32_t>(c.z) * N + static_cast<std::uint32_t>(c.y)) * N + static_cast<std::uint32_t>(c.x);
}
inline glm::ivec3 voxel_coords(std::uint32_t index) {
  return glm::ivec3(static_cast<int>(index % N), static_cast<int>((index / N) % N), static_cast<int>(index / (N * N)));
}

// A material without a texture.
inline vg::Material plain_material(glm::vec3 albedo, glm::vec3 emissive = glm::vec3(0.0f), float roughness = 0.8f,
                                   float metallic = 0.0f) {
  vg::Material m;
  m.base_color = {albedo.r, albedo.g, albedo.b, 1.0f};
  m.emissive = {emissive.r, emissive.g, emissive.b};
  m.roughness = roughness;
  m.metallic = metallic;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = -1;
  return m;
}

inline vg::Light point_light(glm::vec3 p, float range, glm::vec3 intensity) {
  vg::Light l;
  l.position = {p.x, p.y, p.z};
  l.range = range;
  l.intensity = {intensity.x, intensity.y, intensity.z};
  return l;
}

// One instance of triangles in one cluster under one leaf.
inline std::uint32_t add_mesh(MiniScene& scene, std::span<const Triangle> triangles, std::uint32_t material,
                              std::uint32_t flags = 0) {
  const std::uint32_t cluster = scene.add_cluster(triangles, 0.0f);
  return scene.add_instance(scene.add_leaf(cluster, 1, 0, true, 1.0e6f), glm::mat4(1.0f), material | flags);
}

// The scene's records on the GPU as a GpuScene: one pool binding, a colour
// array of `layers` 16 x 16 layers (every level) whose texels `texel` gives,
// and the neutral skinning and wind textures.
class GiScene {
 public:
  static constexpr std::uint32_t TEXTURE_EDGE = 16;

  GiScene(const gpu::GpuContext& context, const MiniScene& mini, std::span<const vg::Material> materials,
          std::span<const vg::Light> lights, std::uint32_t layers = 1, glm::u8vec4 texel = glm::u8vec4(255)) {
    scene::GpuScene& g = gpu;
    g.instances = render::testing::storage_with(context, std::as_bytes(std::span(mini.instances)));
    g.nodes = render::testing::storage_with(context, std::as_bytes(std::span(mini.nodes)));
    g.clusters = render::testing::storage_with(context, std::as_bytes(std::span(mini.clusters)));
    g.pool_near = render::testing::storage_with(context, std::as_bytes(std::span(mini.pool)));
    g.pool_middle = g.pool_near;
    g.materials = gpu::material_records_buffer(context, "materials", materials);
    g.lights = gpu::light_records_buffer(context, "lights", lights);
    g.material_sampler = scene::material_sampler(context);
    const std::uint32_t levels = scene::level_count(TEXTURE_EDGE);
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.size = {TEXTURE_EDGE, TEXTURE_EDGE, std::max(layers, 1u)};
    desc.mipLevelCount = levels;
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    g.textures.base.color = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
    for (std::uint32_t level = 0; level < levels; ++level) {
      const std::uint32_t edge = std::max(TEXTURE_EDGE >> level, 1u);
      const std::vector<glm::u8vec4> texels(std::size_t{edge} * edge * desc.size.depthOrArrayLayers, texel);
      WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
      destination.texture = g.textures.base.color.get();
      destination.mipLevel = level;
      WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
      layout.bytesPerRow = edge * 4;
      layout.rowsPerImage = edge;
      const WGPUExtent3D extent{edge, edge, desc.size.depthOrArrayLayers};
      wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * 4, &layout, &extent);
    }
    g.textures.base.color_view = objects::view(g.textures.base.color, WGPUTextureViewDimension_2DArray);
    g.skin = skin::Skin(context, asset::SceneIndex{}, {}, 0);  // nothing posed
    g.wind_field = gpu::storage_texture(context, "wind field", 1, 1, WGPUTextureFormat_RGBA32Float);
    g.instance_count = static_cast<std::uint32_t>(mini.instances.size());
    g.light_count = static_cast<std::uint32_t>(lights.size());
    g.traversal_depth = mini.traversal_depth;
    for (const vg::Instance& i : mini.instances) g.any_masked = g.any_masked || i.has(vg::INSTANCE_MASKED);
  }

  scene::GpuScene gpu;
};

// The frame constants of a sun (or none) over a black sky: nothing but the
// sun and the lights brings light.
inline FrameUniform sun_frame(glm::vec3 sun_direction, float illuminance) {
  FrameUniform f;
  f.sun_direction = glm::normalize(sun_direction);
  f.sun_illuminance = illuminance;
  f.sun_color = glm::vec3(1.0f);
  f.sky_intensity = 1.0f;
  f.gi_intensity = 1.0f;
  f.camera_position = glm::vec3(0.0f, 1.0f, 0.0f);
  f.sea_level = -1.0e30f;
  f.frame_seconds = 1.0f / 60.0f;
  f.near = 0.1f;
  return f;
}

// The volume over a GiScene with the cull road, the light shadow maps and an
// environment group over the volume's own parameters and atlas; the sky's
// tables are single texels (transmittance 1, a black sky, no clouds).
class GiRig {
 public:
  GiRig(const gpu::GpuContext& context, GiScene scene, const FrameUniform& frame = sun_frame({0, 1, 0}, 0.0f))
      : context_(context), scene_(std::move(scene)) {
    cull_ = vg::culling::build(context, false, false);
    slots_ = vg::ViewSlots(context, 8);
    const std::vector<std::byte> zeros(4 * 64);
    page_requests_ = render::testing::storage_with(context, zeros);
    aux_ = vg::culling::create_stats(context, cull_, "aux cull", {262144, 131072, 0}, page_requests_);
    no_hzb_ = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
    bindings_ = vg::scene_bindings(scene_.gpu);
    aux_scene_ = vg::culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, no_hzb_.view);
    environment_layout_ = environment::bind_group_layout(context);
    light_shadows_ = lighting::build_light_shadows(context, environment_layout_, scene_.gpu);
    volume_ = volume::build(context, scene_.gpu, aux_, environment_layout_, light_shadows_);

    frame_ = objects::uniform_of(context, "frame", frame);
    const render::testing::EnvironmentData sky;
    transmittance_ = sky.transmittance.upload(context, "sky transmittance");
    sky_view_ = sky.sky_view.upload(context, "sky view");
    cloud_sky_ = sky.cloud_sky.upload(context, "cloud panorama");
    shadow_ = sky.shadow_map.upload(context, "cloud shadow");
    shadow_mean_ = sky.shadow_mean.upload(context, "cloud shadow mean");
    views_ = {objects::view(transmittance_, WGPUTextureViewDimension_2D), objects::view(sky_view_, WGPUTextureViewDimension_2D),
              objects::view(cloud_sky_, WGPUTextureViewDimension_2D), objects::view(shadow_, WGPUTextureViewDimension_2D),
              objects::view(shadow_mean_, WGPUTextureViewDimension_2D)};
    clouds_ = objects::uniform_of(context, "cloud params", sky.clouds);
    clamp_ = render::testing::environment_test_sampler(context, WGPUAddressMode_ClampToEdge);
    repeat_ = render::testing::environment_test_sampler(context, WGPUAddressMode_Repeat);
    EnvironmentInputs inputs;
    inputs.frame = frame_.get();
    inputs.volume_params = volume_.params.get();
    inputs.volume_atlas = volume_.atlas_view.get();
    inputs.clamp_sampler = clamp_.get();
    inputs.transmittance = views_[0].get();
    inputs.sky_view = views_[1].get();
    inputs.repeat_sampler = repeat_.get();
    inputs.cloud_sky = views_[2].get();
    inputs.cloud_shadow_map = views_[3].get();
    inputs.cloud_params = clouds_.get();
    inputs.cloud_shadow_mean = views_[4].get();
    environment_ = make_environment_bind_group(context, environment_layout_, inputs);
  }

  void set_frame(const FrameUniform& frame) { objects::write(context_, frame_, frame); }

  // Level `level` placed with its corner at `origin` (cells) and the others
  // out of reach, as the uniform "gi volume" says; the host state follows.
  void place(std::uint32_t level, glm::ivec3 origin) {
    volume::VolumeState& s = volume_.state;
    s.levels[level].valid = true;
    s.levels[level].grid_origin = origin;
    volume_.host = volume::volume_params(s);
    for (std::uint32_t i = 0; i < volume::VOLUME_LEVELS; ++i) {
      if (i != level) volume_.host.levels[i] = glm::vec4(glm::vec3(FAR_CORNER), s.levels[i].voxel);
    }
    objects::write(context_, volume_.params, volume_.host);
    objects::write(context_, volume_.levels[level].write_params, volume::write_params(s, level));
  }

  // A whole rebuild of a level at `origin`, as the first frame builds it:
  // its view and parameters written, then cull, voxelize, seed, the 18
  // flood passes, the copy into the seeds and the atlas slab.
  void build_level(std::uint32_t level, glm::ivec3 origin, float speck_texels = 0.0f) {
    place(level, origin);
    volume::VolumeState& s = volume_.state;
    s.new_origin = origin;
    const volume::RebuildStep step{0, volume::FLOOD_PASSES, level, true, volume::StepStatus::Finishes};
    volume::write_level_view(context_.queue, slots_, vg::SLOT_FIRST_GI + level, origin, s.levels[level].voxel,
                             speck_texels);
    objects::write(context_, volume_.levels[level].voxelize_params, volume::voxelize_params(s, level, step));
    const auto encoder = render::testing::encoder(context_);
    volume::rebuild_level(volume_, encoder, road(), vg::SLOT_FIRST_GI + level, step, nullptr);
    render::testing::submit(context_, encoder);
  }

  // `updates` radiance updates of a built level, each followed by its atlas
  // slab as the frame writes it (near the surfaces), with the light
  // schedule's frame count going on from where it was.
  void light(std::uint32_t level, std::uint32_t updates, bool with_light_shadows = false) {
    volume::VolumeState& s = volume_.state;
    for (std::uint32_t i = 0; i < updates; ++i) {
      s.levels[level].light_frames += 1;
      objects::write(context_, volume_.levels[level].light_params, volume::light_params(s, level));
      const auto encoder = render::testing::encoder(context_);
      if (with_light_shadows) lighting::encode_light_shadows(light_shadows_, encoder, environment_);
      volume::encode_light(volume_, encoder, environment_, level);
      volume::encode_volume_write(volume_, encoder, level, volume::SlabTexels::NearSurfaces);
      render::testing::submit(context_, encoder);
    }
  }

  // The whole atlas slab of a level written again.
  void write_slab(std::uint32_t level) {
    const auto encoder = render::testing::encoder(context_);
    volume::encode_volume_write(volume_, encoder, level);
    render::testing::submit(context_, encoder);
  }

  void trace_light_shadows() {
    const auto encoder = render::testing::encoder(context_);
    lighting::encode_light_shadows(light_shadows_, encoder, environment_);
    render::testing::submit(context_, encoder);
  }

  // The three words of every voxel of a level.
  std::vector<std::uint32_t> voxel_words(std::uint32_t level) const {
    return render::testing::read_storage_words(context_, volume_.voxels.get(), 3 * level * LEVEL_VOXELS, 3 * LEVEL_VOXELS);
  }
  std::vector<std::uint32_t> seeds(std::uint32_t level) const {
    return render::testing::read_storage_words(context_, volume_.seeds.get(), level * LEVEL_VOXELS, LEVEL_VOXELS);
  }
  std::vector<std::uint32_t> radiance_words(std::uint32_t level) const {
    return render::testing::read_storage_words(context_, volume_.radiance.get(), 2 * level * LEVEL_VOXELS,
                                               2 * LEVEL_VOXELS);
  }
  // A level's atlas slab, x fastest.
  std::vector<glm::vec4> atlas_slab(std::uint32_t level) const {
    return render::testing::read_texels(context_, volume_.atlas_view.get(), render::testing::TexelKind::Float3D,
                                        glm::uvec3(N), glm::uvec3(0, 0, level * N));
  }

  volume::CullRoad road() { return volume::CullRoad{cull_, aux_scene_, bindings_, aux_}; }
  volume::GiVolume& volume() { return volume_; }
  const lighting::LightShadows& light_shadows() const { return light_shadows_; }
  const webgpu::BindGroup& environment() const { return environment_; }
  const gpu::GpuContext& context() const { return context_; }
  vg::culling::CullResources& aux() { return aux_; }

 private:
  gpu::GpuContext context_;
  GiScene scene_;
  vg::culling::CullPipelines cull_;
  vg::ViewSlots slots_;
  webgpu::Buffer page_requests_;
  vg::culling::CullResources aux_;
  gpu::TextureTarget no_hzb_;
  vg::SceneBindings bindings_;
  webgpu::BindGroup aux_scene_;
  webgpu::BindGroupLayout environment_layout_;
  lighting::LightShadows light_shadows_;
  volume::GiVolume volume_;
  webgpu::Buffer frame_, clouds_;
  webgpu::Texture transmittance_, sky_view_, cloud_sky_, shadow_, shadow_mean_;
  std::array<webgpu::TextureView, 5> views_;
  webgpu::Sampler clamp_, repeat_;
  webgpu::BindGroup environment_;
};

// ---- The host's evaluation ----

// The voxel scan of one triangle in grid space, step for step as the
// voxelization does it; `write` gets every voxel it writes (unbounded).
template <class Write>
void scan_triangle(glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, Write&& write) {
  const glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
  const glm::vec3 an = glm::abs(n);
  int u = 0, v = 1, w = 2;
  if (an.x >= an.y && an.x >= an.z) {
    u = 1, v = 2, w = 0;
  } else if (an.y >= an.z) {
    u = 0, v = 2, w = 1;
  }
  if (std::abs(n[w]) < 1.0e-8f) return;
  const glm::vec2 a(p0[u], p0[v]), b(p1[u], p1[v]), c(p2[u], p2[v]);
  const float res = static_cast<float>(N);
  const glm::vec2 lo = glm::min(a, glm::min(b, c)), hi = glm::max(a, glm::max(b, c));
  const float w_lo = std::min({p0[w], p1[w], p2[w]}), w_hi = std::max({p0[w], p1[w], p2[w]});
  if (hi.x < -1.0f || hi.y < -1.0f || lo.x > res + 1.0f || lo.y > res + 1.0f || w_hi < -1.0f || w_lo > res + 1.0f) return;
  const int last = static_cast<int>(N) - 1;
  const glm::ivec2 first_cell = glm::clamp(glm::ivec2(glm::floor(lo)), glm::ivec2(0), glm::ivec2(last));
  const glm::ivec2 last_cell = glm::clamp(glm::ivec2(glm::floor(hi)), glm::ivec2(0), glm::ivec2(last));
  const auto cross2 = [](glm::vec2 x, glm::vec2 y) { return x.x * y.y - x.y * y.x; };
  const float orientation = cross2(b - a, c - a) >= 0.0f ? 1.0f : -1.0f;
  const glm::vec2 e[3] = {glm::vec2(a.y - b.y, b.x - a.x) * orientation, glm::vec2(b.y - c.y, c.x - b.x) * orientation,
                          glm::vec2(c.y - a.y, a.x - c.x) * orientation};
  const glm::vec2 starts[3] = {a, b, c};
  float bias[3];
  for (int k = 0; k < 3; ++k) bias[k] = -glm::dot(e[k], starts[k]) + (std::abs(e[k].x) + std::abs(e[k].y)) * 0.5f;
  const float dw_du = -n[u] / n[w], dw_dv = -n[v] / n[w];
  const float w0 = p0[w] - dw_du * a.x - dw_dv * a.y;
  const float spread = 0.5f * (std::abs(dw_du) + std::abs(dw_dv));
  for (int y = first_cell.y; y <= last_cell.y; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    glm::vec2 span(static_cast<float>(first_cell.x) + 0.5f, static_cast<float>(last_cell.x) + 0.5f);
    for (int k = 0; k < 3; ++k) {
      const float slope = e[k].x, offset = e[k].y * py + bias[k];
      if (slope > 0.0f) {
        span.x = std::max(span.x, -offset / slope);
      } else if (slope < 0.0f) {
        span.y = std::min(span.y, -offset / slope);
      } else if (offset < 0.0f) {
        span = glm::vec2(1.0f, 0.0f);
      }
    }
    if (span.x > span.y) continue;
    for (int x = static_cast<int>(std::ceil(span.x - 0.5f)); x <= static_cast<int>(std::floor(span.y - 0.5f)); ++x) {
      const float depth = w0 + dw_du * (static_cast<float>(x) + 0.5f) + dw_dv * py;
      for (int z = static_cast<int>(std::floor(depth - spread)); z <= static_cast<int>(std::floor(depth + spread)); ++z) {
        glm::ivec3 cell(0);
        cell[u] = x, cell[v] = y, cell[w] = z;
        write(cell);
      }
    }
  }
}

// The world corners of every triangle of a MiniScene, as the shaders place them.
inline std::vector<std::array<glm::vec3, 3>> world_triangles(const MiniScene& scene, std::uint32_t instance) {
  const vg::Instance& record = scene.instances[instance];
  const vg::Node& leaf = scene.nodes[record.root_node];
  std::vector<std::array<glm::vec3, 3>> out;
  for (std::uint32_t c = leaf.first; c < leaf.first + leaf.count; ++c) {
    const vg::Cluster& cluster = scene.clusters[c];
    const std::uint32_t triangles = (cluster.counts >> 8) & 0xFF;
    for (std::uint32_t t = 0; t < triangles; ++t) {
      const auto corners = vg::triangle_corners(scene.pool, cluster.triangle_offset, t);
      std::array<glm::vec3, 3> tri;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t at = cluster.vertex_offset + 3 * corners[k];
        const vg::PackedVertex pv{scene.pool[at], scene.pool[at + 1], scene.pool[at + 2]};
        const auto p = vg::transform_point(record, vg::decode_position(record, pv));
        tri[k] = glm::vec3(p[0], p[1], p[2]);
      }
      out.push_back(tri);
    }
  }
  return out;
}

// The voxels the scan occupies for the instances' triangles in a level with
// its corner at `origin` (cells) and voxels of `voxel` metres.
inline std::vector<bool> scanned_voxels(const MiniScene& scene, std::span<const std::uint32_t> instances,
                                        glm::ivec3 origin, float voxel) {
  std::vector<bool> occupied(LEVEL_VOXELS, false);
  const glm::vec3 corner = glm::vec3(origin) * voxel;
  for (const std::uint32_t i : instances) {
    for (const auto& t : world_triangles(scene, i)) {
      scan_triangle((t[0] - corner) / voxel, (t[1] - corner) / voxel, (t[2] - corner) / voxel, [&](glm::ivec3 c) {
        if (glm::all(glm::greaterThanEqual(c, glm::ivec3(0))) && glm::all(glm::lessThan(c, glm::ivec3(N)))) {
          occupied[voxel_index(c)] = true;
        }
      });
    }
  }
  return occupied;
}

inline bool occupied_word(std::uint32_t albedo_word) { return (albedo_word & 0xFF000000u) != 0; }

// The emission code: RGB over the peak (at most 128), the peak in A.
inline glm::vec3 decode_emission(std::uint32_t word) {
  const glm::vec4 e = glm::unpackUnorm4x8(word);
  return glm::vec3(e) * e.a * 128.0f;
}

// The radiance code: the square root of each channel's share of 512 in 16 bits.
inline glm::vec3 decode_radiance(std::uint32_t w0, std::uint32_t w1) {
  const glm::vec2 rg = glm::unpackUnorm2x16(w0);
  const glm::vec3 e(rg.x, rg.y, glm::unpackUnorm2x16(w1).x);
  return e * e * 512.0f;
}
inline std::array<std::uint32_t, 2> encode_radiance(glm::vec3 c) {
  const glm::vec3 e = glm::sqrt(glm::clamp(c / 512.0f, glm::vec3(0.0f), glm::vec3(1.0f)));
  return {glm::packUnorm2x16(glm::vec2(e.r, e.g)), glm::packUnorm2x16(glm::vec2(e.b, 0.0f))};
}

// A voxel's radiance slot: its world cell wrapped round the grid.
inline std::uint32_t radiance_slot(glm::ivec3 cell, glm::ivec3 origin) {
  const glm::ivec3 world = cell + origin;
  const int n = static_cast<int>(N);
  const glm::ivec3 wrapped = ((world % n) + n) % n;
  return voxel_index(wrapped);
}

}  // namespace tarnwick::render::gi::testing
