#include "tarnwick/render/rain/mod.h"

#include <algorithm>

#include "gpu_objects.h"
#include "vg/layout_entries.h"

namespace tarnwick::render::rain {

bool RainPasses::has_draws() const {
  return std::any_of(instance_counts.begin(), instance_counts.end(), [](std::uint32_t n) { return n > 0; });
}

// Stand-in: a dry world. The map is never drawn (its uniform flag stays 0),
// the ripple tile is flat and no light volume is made.
RainPasses build(const gpu::GpuContext& context, const vg::raster::RasterPipelines&, const webgpu::BindGroupLayout&,
                 WGPUTextureFormat) {
  RainPasses r;
  r.uniform = objects::uniform_of(context, "rain", r.host);
  r.cover = objects::texture(context, "rain cover", {WGPUTextureDimension_2D, MAP_TEXELS, MAP_TEXELS, 1, 1},
                             WGPUTextureFormat_Depth32Float,
                             WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding);
  r.cover_view = objects::view(r.cover, WGPUTextureViewDimension_2D);
  r.map = gpu::storage_texture(context, "rain map", MAP_TEXELS, MAP_TEXELS, MAP_FORMAT);
  r.map_params = objects::buffer(context, "rain map", 16, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  r.ripples = gpu::storage_texture(context, "rain ripples", RIPPLE_TEXELS, RIPPLE_TEXELS, RIPPLE_FORMAT);

  WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
  sampler.label = webgpu::view("rain light");
  sampler.magFilter = WGPUFilterMode_Linear;
  sampler.minFilter = WGPUFilterMode_Linear;
  r.light_sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler));

  r.surface_layout = vg::LayoutEntries(WGPUShaderStage_Fragment | WGPUShaderStage_Compute)
                         .uniform()
                         .texture(WGPUTextureSampleType_UnfilterableFloat)
                         .texture(WGPUTextureSampleType_Float)
                         .finish(context, "rain on surfaces");
  const std::array<gpu::Resource, 3> resources = {gpu::Resource::of(r.uniform), gpu::Resource::of(r.map.view),
                                                  gpu::Resource::of(r.ripples.view)};
  r.surface_group = gpu::bind_group(context, "rain on surfaces", r.surface_layout, resources);
  return r;
}

// Stand-in: the world stays dry.
void update_wetness(RainState&, const clouds::WeatherPreset&, const wind::WindState&, float) {}

// Stand-in: the uniform keeps its dry values and the cover is never drawn.
bool prepare(RainPasses&, const gpu::GpuContext&, const vg::ViewSlots&, std::uint32_t, glm::vec3,
             const wind::WindState&, const clouds::WeatherPreset&, float, float) {
  return false;
}

void encode_cover(RainPasses&, const webgpu::CommandEncoder&, const vg::raster::RasterPipelines&,
                  const vg::culling::CullPipelines&, const webgpu::BindGroup&, const vg::SceneBindings&,
                  vg::culling::CullResources&, const vg::raster::RasterBindGroups&, std::uint32_t) {}

void encode_light(RainPasses&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::BindGroup&,
                  const shadow::SunShadows&, const scene::GpuScene&) {}

void encode_draw(RainPasses&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::TextureView&,
                 const webgpu::TextureView&, const webgpu::TextureView&) {}

}  // namespace tarnwick::render::rain
