#include "tarnwick/render/lighting/mod.h"

#include <fmt/format.h>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::lighting {

namespace {

// Where the tile test takes its corner rays: far out, not at infinity.
constexpr float CORNER_DEPTH = 1.0e-5f;
// The rows of pixels one workgroup of the deferred pass lights (eight across).
constexpr std::uint32_t DEFERRED_ROWS = 16;

std::uint32_t groups_of(std::uint32_t size, std::uint32_t side) { return (size + side - 1) / side; }

void run_pass(const webgpu::CommandEncoder& encoder, std::string_view label, const webgpu::ComputePipeline& pipeline,
              const webgpu::BindGroup& group0, const webgpu::BindGroup& group1, std::uint32_t x, std::uint32_t y) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group0.get(), 0, nullptr);
  if (group1.get() != nullptr) wgpuComputePassEncoderSetBindGroup(pass.get(), 1, group1.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// Raised whenever the bake's result changes other than through its shader.
constexpr std::uint32_t MILKY_WAY_BAKE_VERSION = 1;
constexpr std::uint32_t MILKY_WAY_TEXEL_BYTES = 4;

gpu::TextureTarget bake_milky_way(const gpu::GpuContext& context) {
  gpu::TextureTarget map =
      gpu::storage_texture(context, "milky way", MILKY_WAY_WIDTH, MILKY_WAY_HEIGHT, WGPUTextureFormat_RGBA8Unorm,
                           WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst);
  constexpr std::string_view SHADER = "sky/milky_way_bake.wgsl";
  const std::string source = shaders::source(SHADER);
  const std::string size = fmt::format("{}x{} rgba8unorm", MILKY_WAY_WIDTH, MILKY_WAY_HEIGHT);
  const std::array<std::string_view, 2> inputs{source, size};

  bake_cache::Bake bake;
  bake.title = "milky way";
  bake.key = bake_cache::make_key("milky-way", MILKY_WAY_BAKE_VERSION, inputs, bake_cache::device_identity(context.info));
  bake.size = std::size_t{MILKY_WAY_WIDTH} * MILKY_WAY_HEIGHT * MILKY_WAY_TEXEL_BYTES;
  bake.bake = [&] {
    const webgpu::BindGroupLayout layout =
        vg::LayoutEntries(WGPUShaderStage_Compute)
            .storage_texture(WGPUTextureFormat_RGBA8Unorm, WGPUStorageTextureAccess_WriteOnly)
            .finish(context, "milky way bake");
    const webgpu::ShaderModule module = shaders::module(context.device, SHADER);
    const std::array<WGPUBindGroupLayout, 1> layouts{layout.get()};
    const webgpu::ComputePipeline pipeline = gpu::compute_pipeline(context, "milky way bake", module, "main", layouts);
    const std::array<gpu::Resource, 1> resources{gpu::Resource::of(map.view)};
    const webgpu::BindGroup group = gpu::bind_group(context, "milky way bake", layout, resources);

    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    run_pass(encoder, "milky way bake", pipeline, group, webgpu::BindGroup{}, groups_of(MILKY_WAY_WIDTH, 8),
             groups_of(MILKY_WAY_HEIGHT, 8));
    const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(context.queue.get(), 1, &raw);
  };
  bake.read_back = [texture = map.texture](const gpu::GpuContext& later) {
    return bake_cache::read_texture(later, texture.get(), MILKY_WAY_WIDTH, MILKY_WAY_HEIGHT, 1, MILKY_WAY_TEXEL_BYTES);
  };
  bake.restore = [&](std::span<const std::byte> texels) {
    bake_cache::write_texture(context, map.texture.get(), MILKY_WAY_WIDTH, MILKY_WAY_HEIGHT, 1, MILKY_WAY_TEXEL_BYTES,
                              texels);
  };
  bake_cache::bake_or_read(context, bake);
  return map;
}

float square(float x) { return x * x; }

// The distance window shared by the point lights and the lamp.
float range_window(float d, float range) {
  const float r = d / range;
  return square(std::clamp(1.0f - r * r * r * r, 0.0f, 1.0f));
}

glm::vec3 light_position(const vg::Light& light) {
  return {light.position[0], light.position[1], light.position[2]};
}

float smoothstep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The world position at a screen position in pixels (not a pixel centre).
glm::vec3 world_at(const FrameUniform& frame, glm::vec2 position, float depth) {
  const glm::vec2 uv = position * frame.inv_viewport;
  const glm::vec4 h = frame.inv_view_proj * glm::vec4(uv.x * 2.0f - 1.0f, 1.0f - uv.y * 2.0f, depth, 1.0f);
  return glm::vec3(h) / h.w;
}

glm::vec4 side_plane(glm::vec3 camera, glm::vec3 a, glm::vec3 b, glm::vec3 middle) {
  glm::vec3 normal = glm::normalize(glm::cross(a - camera, b - camera));
  if (glm::dot(normal, middle - camera) < 0.0f) normal = -normal;
  return {normal, -glm::dot(normal, camera)};
}

}  // namespace

// ---- Tile layout ----

std::uint32_t tiles_across(std::uint32_t width) { return groups_of(width, TILE_SIZE); }
std::uint32_t tiles_down(std::uint32_t height) { return groups_of(height, TILE_SIZE); }

std::uint32_t light_tile_base(glm::uvec2 tile, glm::uvec2 viewport) {
  return (tile.y * tiles_across(viewport.x) + tile.x) * TILE_WORDS;
}

std::uint64_t tile_buffer_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t bytes = std::uint64_t{tiles_across(width)} * tiles_down(height) * TILE_WORDS * 4;
  return std::max<std::uint64_t>(bytes, 16);
}

// ---- Light tiles ----

LightTilesPipeline build_light_tiles_pipeline(const gpu::GpuContext& context,
                                              const webgpu::BindGroupLayout& environment_layout) {
  LightTilesPipeline out;
  out.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                   .texture(WGPUTextureSampleType_UnfilterableFloat)  // 0 "gbuffer depth"
                   .storage(true)                                     // 1 lights
                   .storage(false)                                    // 2 tiles
                   .finish(context, "light tiles");
  const webgpu::ShaderModule module = shaders::module(context.device, "lighting/light_tiles.wgsl");
  const std::array<WGPUBindGroupLayout, 2> layouts{out.layout.get(), environment_layout.get()};
  out.pipeline = gpu::compute_pipeline(context, "light tiles", module, "main", layouts);
  return out;
}

LightTiles create_light_tiles(const gpu::GpuContext& context, const LightTilesPipeline& pipeline,
                              const webgpu::TextureView& depth, const webgpu::Buffer& lights, std::uint32_t width,
                              std::uint32_t height) {
  LightTiles out;
  out.width = width;
  out.height = height;
  out.buffer = objects::buffer(context, "light tiles", tile_buffer_size(width, height), WGPUBufferUsage_Storage);
  const std::array<gpu::Resource, 3> resources{gpu::Resource::of(depth), gpu::Resource::of(lights),
                                               gpu::Resource::of(out.buffer)};
  out.group = gpu::bind_group(context, "light tiles", pipeline.layout, resources);
  return out;
}

void encode_light_tiles(const LightTilesPipeline& pipeline, const webgpu::CommandEncoder& encoder,
                        const webgpu::BindGroup& tiles, const webgpu::BindGroup& environment, std::uint32_t width,
                        std::uint32_t height) {
  run_pass(encoder, "light tiles", pipeline.pipeline, tiles, environment, tiles_across(width), tiles_down(height));
}

// ---- Deferred lighting ----

DeferredPipeline build_deferred_pipeline(const gpu::GpuContext& context,
                                         const webgpu::BindGroupLayout& environment_layout, bool milky_way_now) {
  DeferredPipeline out;
  vg::LayoutEntries entries(WGPUShaderStage_Compute);
  entries.texture(WGPUTextureSampleType_Float)              // 0 albedo
      .texture(WGPUTextureSampleType_Float)                 // 1 normal
      .texture(WGPUTextureSampleType_Float)                 // 2 emissive
      .texture(WGPUTextureSampleType_UnfilterableFloat)     // 3 depth
      .texture(WGPUTextureSampleType_Float)                 // 4 screen GI
      .texture(WGPUTextureSampleType_Float)                 // 5 reflections
      .storage_texture(WGPUTextureFormat_RGBA16Float, WGPUStorageTextureAccess_WriteOnly);  // 6 hdr
  shadow::append_sun_shadow_bindings(entries);              // 7 to 9
  entries.storage(true)                                     // 10 lights
      .texture(WGPUTextureSampleType_Float)                 // 11 clouds on screen
      .texture(WGPUTextureSampleType_Float)                 // 12 milky way
      .storage(true)                                        // 13 tiles
      .texture(WGPUTextureSampleType_UnfilterableFloat, WGPUTextureViewDimension_2DArray);  // 14 light shadows
  out.layout = entries.finish(context, "deferred");
  const webgpu::ShaderModule module = shaders::module(context.device, "lighting/deferred.wgsl");
  const std::array<WGPUBindGroupLayout, 2> layouts{out.layout.get(), environment_layout.get()};
  const std::array<std::pair<std::string, double>, 1> spread{gpu::spread_runs(context)};
  out.pipeline = gpu::compute_pipeline(context, "deferred", module, "main", layouts, spread);
  if (milky_way_now) {
    make_milky_way(out, context);
  } else {
    out.milky_way = gpu::storage_texture(context, "no milky way", 1, 1, WGPUTextureFormat_RGBA8Unorm);
  }
  return out;
}

bool make_milky_way(DeferredPipeline& pipeline, const gpu::GpuContext& context) {
  if (pipeline.milky_way_baked) return false;
  pipeline.milky_way = bake_milky_way(context);
  pipeline.milky_way_baked = true;
  return true;
}

std::array<webgpu::BindGroup, 2> create_deferred_bind_groups(const gpu::GpuContext& context,
                                                             const DeferredPipeline& pipeline,
                                                             const DeferredInputs& inputs) {
  std::array<webgpu::BindGroup, 2> groups;
  const auto view = [](WGPUTextureView v) { return gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, v, nullptr}; };
  const auto buffer = [](WGPUBuffer b) { return gpu::Resource{b, 0, WGPU_WHOLE_SIZE, nullptr, nullptr}; };
  const gbuffer::GBuffer& g = *inputs.gbuffer;
  for (std::size_t c = 0; c < 2; ++c) {
    const std::array<gpu::Resource, 15> resources{
        view(g.albedo.view.get()),
        view(g.normal.view.get()),
        view(g.emissive.view.get()),
        view(g.depth.view.get()),
        view(inputs.gi_diffuse[c]),
        view(inputs.gi_reflections[c]),
        view(inputs.hdr),
        buffer(inputs.sun_shadows),
        view(inputs.sun_shadow_maps),
        gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, nullptr, inputs.sun_shadow_sampler},
        buffer(inputs.lights),
        view(inputs.clouds[c]),
        view(pipeline.milky_way.view.get()),
        buffer(inputs.tiles),
        view(inputs.light_shadows),
    };
    groups[c] = gpu::bind_group(context, "deferred", pipeline.layout, resources);
  }
  return groups;
}

void encode_deferred(const DeferredPipeline& pipeline, const webgpu::CommandEncoder& encoder,
                     const webgpu::BindGroup& deferred, const webgpu::BindGroup& environment, std::uint32_t width,
                     std::uint32_t height) {
  run_pass(encoder, "deferred", pipeline.pipeline, deferred, environment, groups_of(width, 8),
           groups_of(height, DEFERRED_ROWS));
}

// ---- Host evaluation ----

glm::vec3 reconstruct_world(const FrameUniform& frame, glm::vec2 pixel_centre, float depth) {
  return world_at(frame, pixel_centre, depth);
}

std::vector<std::uint32_t> tile_lights(const FrameUniform& frame, std::span<const vg::Light> lights,
                                       std::span<const float> depths, glm::uvec2 tile) {
  const glm::uvec2 viewport(frame.viewport);
  float nearest = 0.0f;
  float farthest = 0.0f;
  bool any = false;
  for (std::uint32_t y = tile.y * TILE_SIZE; y < std::min((tile.y + 1) * TILE_SIZE, viewport.y); ++y) {
    for (std::uint32_t x = tile.x * TILE_SIZE; x < std::min((tile.x + 1) * TILE_SIZE, viewport.x); ++x) {
      const float d = depths[std::size_t{y} * viewport.x + x];
      if (!(d > 0.0f)) continue;
      nearest = any ? std::max(nearest, d) : d;
      farthest = any ? std::min(farthest, d) : d;
      any = true;
    }
  }
  std::vector<std::uint32_t> out;
  if (!any) return out;

  const glm::vec2 corner(tile * TILE_SIZE);
  const auto size = static_cast<float>(TILE_SIZE);
  const glm::vec3 c00 = world_at(frame, corner, CORNER_DEPTH);
  const glm::vec3 c10 = world_at(frame, corner + glm::vec2(size, 0.0f), CORNER_DEPTH);
  const glm::vec3 c11 = world_at(frame, corner + glm::vec2(size, size), CORNER_DEPTH);
  const glm::vec3 c01 = world_at(frame, corner + glm::vec2(0.0f, size), CORNER_DEPTH);
  const glm::vec3 middle = (c00 + c11) * 0.5f;
  const glm::vec3 camera = frame.camera_position;
  const std::array<glm::vec4, 4> planes{side_plane(camera, c00, c10, middle), side_plane(camera, c10, c11, middle),
                                        side_plane(camera, c11, c01, middle), side_plane(camera, c01, c00, middle)};
  const glm::vec3 forward = -glm::vec3(frame.view[0].z, frame.view[1].z, frame.view[2].z);
  const glm::vec2 centre = corner + size * 0.5f + 0.5f;
  const float near_along = glm::dot(world_at(frame, centre, nearest) - camera, forward);
  const float far_along = glm::dot(world_at(frame, centre, farthest) - camera, forward);

  const std::size_t count = std::min<std::size_t>(frame.light_count, lights.size());
  for (std::uint32_t i = 0; i < count && out.size() < TILE_MAX_LIGHTS; ++i) {
    const glm::vec3 position = light_position(lights[i]);
    const float range = lights[i].range;
    const float along = glm::dot(position - camera, forward);
    bool reaches = along + range >= near_along && along - range <= far_along;
    for (std::size_t k = 0; k < planes.size() && reaches; ++k) {
      reaches = glm::dot(glm::vec3(planes[k]), position) + planes[k].w >= -range;
    }
    if (reaches) out.push_back(i);
  }
  return out;
}

glm::vec3 local_light(const Surface& surface, glm::vec3 view, glm::vec3 world, const vg::Light& light) {
  const glm::vec3 to_light = light_position(light) - world;
  const float d = glm::length(to_light);
  if (d >= light.range || glm::dot(surface.normal, to_light / d) <= 0.0f) return glm::vec3(0.0f);
  const float falloff = range_window(d, light.range) / std::max(d * d, 0.04f);
  const glm::vec3 intensity(light.intensity[0], light.intensity[1], light.intensity[2]);
  return shade_light(surface, view, to_light / d) * intensity * falloff;
}

glm::vec3 lamp_light(const Surface& surface, glm::vec3 view, glm::vec3 world, const FrameUniform& frame) {
  if (!(frame.lamp_range > 0.0f)) return glm::vec3(0.0f);
  const glm::vec3 to_lamp = frame.lamp_position - world;
  const float d = glm::length(to_lamp);
  if (d >= frame.lamp_range) return glm::vec3(0.0f);
  const glm::vec3 direction = to_lamp / d;
  if (glm::dot(surface.normal, direction) <= 0.0f) return glm::vec3(0.0f);
  const float along = glm::dot(-direction, frame.lamp_direction);
  const float beam = smoothstep(frame.lamp_spread, frame.lamp_spread + (1.0f - frame.lamp_spread) * 0.85f, along);
  if (beam <= 0.0f) return glm::vec3(0.0f);
  // Two lamps a little apart, each with a reflector, are not a point.
  const float falloff = range_window(d, frame.lamp_range) / (d * d + 55.0f);
  return shade_light(surface, view, direction) * frame.lamp_intensity * falloff * beam;
}

}  // namespace tarnwick::render::lighting
