#include "tarnwick/render/vg/hzb.h"

#include <algorithm>
#include <array>
#include <bit>

#include "layout_entries.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::vg::hzb {

PyramidShape shape_for(std::uint32_t render_width, std::uint32_t render_height) {
  PyramidShape shape;
  shape.width = std::bit_floor(std::max(render_width, 1u));
  shape.height = std::bit_floor(std::max(render_height, 1u));
  shape.levels = static_cast<std::uint32_t>(std::max(std::bit_width(shape.width), std::bit_width(shape.height)));
  return shape;
}

namespace {

std::uint32_t groups_of(std::uint32_t size) { return (size + 7) / 8; }

}  // namespace

Pipelines build_pipelines(const gpu::GpuContext& context) {
  Pipelines p;
  p.seed_layout = LayoutEntries(WGPUShaderStage_Compute)
                      .uniform()
                      .storage(true)
                      .storage_texture(WGPUTextureFormat_R32Float, WGPUStorageTextureAccess_WriteOnly)
                      .finish(context, "hzb seed");
  p.down_layout = LayoutEntries(WGPUShaderStage_Compute)
                      .texture(WGPUTextureSampleType_UnfilterableFloat)
                      .storage_texture(WGPUTextureFormat_R32Float, WGPUStorageTextureAccess_WriteOnly)
                      .finish(context, "hzb down");
  const webgpu::ShaderModule seed_module = shaders::module(context.device, "vg/hzb_seed.wgsl");
  const webgpu::ShaderModule down_module = shaders::module(context.device, "vg/hzb_down.wgsl");
  const WGPUBindGroupLayout seed_layouts[] = {p.seed_layout.get()};
  const WGPUBindGroupLayout down_layouts[] = {p.down_layout.get()};
  p.seed = gpu::compute_pipeline(context, "hzb seed", seed_module, "main", seed_layouts);
  p.down = gpu::compute_pipeline(context, "hzb down", down_module, "main", down_layouts);
  return p;
}

Hzb build(const gpu::GpuContext& context, const raster::VisibilityBuffer& visibility) {
  return build(context, build_pipelines(context), visibility);
}

Hzb build(const gpu::GpuContext& context, const Pipelines& pipelines, const raster::VisibilityBuffer& visibility) {
  Hzb hzb;
  hzb.shape = shape_for(visibility.width, visibility.height);

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("hzb");
  desc.size = {hzb.shape.width, hzb.shape.height, 1};
  desc.format = WGPUTextureFormat_R32Float;
  desc.mipLevelCount = hzb.shape.levels;
  // Also a copy source, so that its levels can be inspected.
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | WGPUTextureUsage_CopySrc;
  hzb.texture = gpu::create_texture(context, desc);
  hzb.chain = webgpu::TextureView::adopt(wgpuTextureCreateView(hzb.texture.get(), nullptr));
  hzb.level0 = mip_view(hzb.texture, 0);

  WGPUBufferDescriptor params = WGPU_BUFFER_DESCRIPTOR_INIT;
  params.label = webgpu::view("hzb params");
  params.size = 16;
  params.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  hzb.params = gpu::create_buffer(context, params);
  const std::array<std::uint32_t, 4> sizes = {visibility.width, visibility.height, hzb.shape.width, hzb.shape.height};
  wgpuQueueWriteBuffer(context.queue.get(), hzb.params.get(), 0, sizes.data(), sizeof sizes);

  const gpu::Resource seed_resources[] = {gpu::Resource::of(hzb.params), gpu::Resource::of(visibility.depth),
                                          gpu::Resource::of(hzb.level0)};
  hzb.seed_group = gpu::bind_group(context, "hzb seed", pipelines.seed_layout, seed_resources);
  hzb.down = render::hzb::down_bind_groups(context, pipelines.down_layout, hzb.texture, hzb.shape.width,
                                           hzb.shape.height, hzb.shape.levels);
  hzb.seed_pipeline = pipelines.seed;
  hzb.down_pipeline = pipelines.down;
  return hzb;
}

void dispatch(const Hzb& hzb, const webgpu::CommandEncoder& encoder) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("hzb");
  const webgpu::ComputePassEncoder pass =
      webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), hzb.seed_pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, hzb.seed_group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_of(hzb.shape.width), groups_of(hzb.shape.height), 1);
  wgpuComputePassEncoderSetPipeline(pass.get(), hzb.down_pipeline.get());
  for (const LevelGroup& level : hzb.down) {
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, level.group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_of(level.width), groups_of(level.height), 1);
  }
  wgpuComputePassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::vg::hzb
