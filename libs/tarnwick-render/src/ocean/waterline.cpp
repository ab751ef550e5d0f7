#include "tarnwick/render/ocean/waterline.h"

#include <cmath>
#include <utility>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waves.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::ocean::waterline {

namespace {

constexpr std::uint32_t GROUPS = MAP_TEXELS / 8;
// Seconds in which the remembered height above the present water halves.
constexpr float DRYING_HALF_LIFE = 30.0f;

// This frame's and last frame's window both far away: no spot of a scene
// lies in the map, so readers take the calm sea's level.
WaterlineUniform far_uniform() {
  WaterlineUniform u;
  u.window = glm::vec4(FAR_WINDOW);
  u.grid = glm::vec4(METRES_PER_TEXEL, static_cast<float>(MAP_TEXELS), 1.0f, 0.0f);
  return u;
}

// The two maps, whole or 1 x 1, and the readers' groups.
void make_map_pair(Waterline& w, const gpu::GpuContext& context, bool full) {
  const std::uint32_t texels = full ? MAP_TEXELS : 1;
  w.maps[0] = gpu::storage_texture(context, "water line a", texels, texels, MAP_FORMAT);
  w.maps[1] = gpu::storage_texture(context, "water line b", texels, texels, MAP_FORMAT);
  w.full_maps = full;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(w.uniform), gpu::Resource::of(w.maps[i].view)};
    w.resolve_groups[i] = gpu::bind_group(context, "water line for resolve", w.resolve_layout, resources);
  }
}

}  // namespace

webgpu::BindGroupLayout resolve_layout(const gpu::GpuContext& context) {
  return vg::LayoutEntries(WGPUShaderStage_Compute | WGPUShaderStage_Fragment)
      .uniform()
      .texture(WGPUTextureSampleType_UnfilterableFloat)
      .finish(context, "water line for resolve");
}

Waterline build(const gpu::GpuContext& context, bool full_maps, webgpu::BindGroupLayout readers) {
  Waterline w;
  w.uniform = objects::uniform_of(context, "water line", far_uniform());
  w.resolve_layout = readers ? std::move(readers) : resolve_layout(context);
  make_map_pair(w, context, full_maps);
  w.update_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                        .uniform()
                        .uniform()
                        .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray)
                        .sampler(WGPUSamplerBindingType_Filtering)
                        .texture(WGPUTextureSampleType_Depth)
                        .texture(WGPUTextureSampleType_UnfilterableFloat)
                        .storage_texture(MAP_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                        .finish(context, "water line update");
  const std::array<WGPUBindGroupLayout, 1> layouts = {w.update_layout.get()};
  w.update = gpu::compute_pipeline(context, "water line update",
                                   shaders::module(context.device, "ocean/waterline.wgsl"), "main", layouts);
  return w;
}

void make_maps(Waterline& waterline, const gpu::GpuContext& context) {
  make_map_pair(waterline, context, true);
  waterline.update_groups = {};
}

WaterlineUniform advance(Waterline& w, glm::vec3 camera_position, float dt) {
  w.current = 1 - w.current;
  const glm::vec2 first(std::floor(camera_position.x / METRES_PER_TEXEL) - static_cast<float>(MAP_TEXELS / 2),
                        std::floor(camera_position.z / METRES_PER_TEXEL) - static_cast<float>(MAP_TEXELS / 2));
  WaterlineUniform u;
  u.grid = glm::vec4(METRES_PER_TEXEL, static_cast<float>(MAP_TEXELS),
                     std::exp2(-std::max(dt, 0.0f) / DRYING_HALF_LIFE), w.keep ? 1.0f : 0.0f);
  u.window = glm::vec4(first, w.keep ? w.last_first : first);
  w.keep = true;
  w.last_first = first;
  return u;
}

void write_params(Waterline& waterline, const gpu::GpuContext& context, glm::vec3 camera_position, float dt,
                  bool has_sea) {
  if (!has_sea) {
    waterline.keep = false;
    return;
  }
  objects::write(context, waterline.uniform, advance(waterline, camera_position, dt));
}

void encode(Waterline& waterline, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::OceanSurface& surface, const waves::Waves& waves) {
  if (!waterline.update_groups[0] || waterline.groups_waves != waves.generation ||
      waterline.groups_surface != surface.generation) {
    for (std::size_t i = 0; i < 2; ++i) {
      using R = gpu::Resource;
      const std::array<R, 7> resources = {R::of(surface.uniform),        R::of(waterline.uniform),
                                          R::of(waves.displacement.view), R::of(surface.sampler),
                                          R::of(surface.seabed.depth_view), R::of(waterline.maps[1 - i].view),
                                          R::of(waterline.maps[i].view)};
      waterline.update_groups[i] = gpu::bind_group(context, "water line update", waterline.update_layout, resources);
    }
    waterline.groups_waves = waves.generation;
    waterline.groups_surface = surface.generation;
  }
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("water line");
  const auto p = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(p.get(), waterline.update.get());
  wgpuComputePassEncoderSetBindGroup(p.get(), 0, waterline.update_groups[waterline.current].get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(p.get(), GROUPS, GROUPS, 1);
  wgpuComputePassEncoderEnd(p.get());
}

}  // namespace tarnwick::render::ocean::waterline
