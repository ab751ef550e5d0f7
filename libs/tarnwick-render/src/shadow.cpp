#include "tarnwick/render/shadow.h"

#include "gpu_objects.h"
#include "tarnwick/render/builders.h"

namespace tarnwick::render::shadow {

// Stand-in: the maps are cleared once to the far depth (1), the depth every
// receiver's own depth compares less than or equal to, so all of it is lit;
// every cascade's matrix sends the world to the map's centre at depth 0.
SunShadows build_pipelines(const gpu::GpuContext& context, const vg::raster::RasterPipelines&) {
  SunShadows s;
  s.maps = objects::texture(context, "shadow maps", {WGPUTextureDimension_2D, MAP_SIZE, MAP_SIZE, MAP_LAYERS, 1},
                            MAP_FORMAT, WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  layer_views(s.maps, 0, CASCADE_COUNT, s.cascade_views);
  s.array_view = objects::view(s.maps, WGPUTextureViewDimension_2DArray);
  std::vector<webgpu::TextureView> moving;
  layer_views(s.maps, MOVING_LAYER, MOVING_LAYER + 1, moving);
  s.moving_view = moving.at(0);

  WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
  sampler.label = webgpu::view("shadow comparison");
  sampler.compare = WGPUCompareFunction_LessEqual;
  sampler.magFilter = WGPUFilterMode_Linear;
  sampler.minFilter = WGPUFilterMode_Linear;
  sampler.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sampler.lodMinClamp = 0.0f;
  sampler.lodMaxClamp = 32.0f;
  s.sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler));

  for (glm::mat4& m : s.shadows.view_proj) {
    m = glm::mat4(0.0f);
    m[3][3] = 1.0f;
  }
  s.uniform = objects::uniform_of(context, "shadow", s.shadows);

  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  std::vector<webgpu::TextureView> layers;
  layer_views(s.maps, 0, MAP_LAYERS, layers);
  for (const webgpu::TextureView& layer : layers) {
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = layer.get();
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = 1.0f;
    WGPURenderPassDescriptor pass = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass.label = webgpu::view("shadow clear");
    pass.depthStencilAttachment = &depth;
    const auto p = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass));
    wgpuRenderPassEncoderEnd(p.get());
  }
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  return s;
}

// Stand-in: no cascade is fitted or drawn.
ShadowUpdate update(SunShadows& shadows, const gpu::GpuContext&, const vg::ViewSlots&, std::uint32_t, std::uint32_t,
                    const Camera&, float, glm::vec3, float, float, std::span<const std::array<float, 4>>) {
  shadows.redraw_all_now = false;
  return {};
}

// Stand-in: nothing to draw.
void encode_cascades(SunShadows&, const webgpu::CommandEncoder&, const vg::raster::RasterPipelines&,
                     const vg::culling::CullPipelines&, const webgpu::BindGroup&, const vg::SceneBindings&,
                     vg::culling::CullResources&, const vg::raster::RasterBindGroups&, std::uint32_t, std::uint32_t,
                     const ShadowUpdate&) {}

// Stand-in: the seabed view is never drawn.
bool update_seabed_view(ocean::surface::OceanSurface&, const gpu::GpuContext&, const vg::ViewSlots&, std::uint32_t,
                        glm::vec3, float, float) {
  return false;
}

void encode_seabed(ocean::surface::OceanSurface&, const webgpu::CommandEncoder&, const vg::raster::RasterPipelines&,
                   const vg::culling::CullPipelines&, const webgpu::BindGroup&, const vg::SceneBindings&,
                   vg::culling::CullResources&, const vg::raster::RasterBindGroups&, std::uint32_t) {}

}  // namespace tarnwick::render::shadow
