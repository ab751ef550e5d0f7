#include "tarnwick/render/lighting/light_shadows.h"

#include <webgpu/webgpu.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tarnwick/base/log.h"
#include "tarnwick/render/lighting/mod.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/warmup_notes.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::lighting {

namespace {
// A reach beyond any light's range.
constexpr float OPEN_REACH = 1.0e30f;
}  // namespace

std::uint32_t light_shadow_count(std::uint32_t light_count, std::uint32_t layer_limit) {
  return std::min(light_count, layer_limit);
}

LightShadows build_light_shadows(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                                 const scene::GpuScene& gpu_scene) {
  const std::uint32_t limit = context.limits.maxTextureArrayLayers;
  const std::uint32_t count = gpu_scene.light_count;
  if (count > limit) {
    log::warn(LOG_TARGET, "{} lights, but the device allows {} shadow maps: the rest cast none", count, limit);
  }
  LightShadows out;
  out.count = light_shadow_count(count, limit);

  std::array<WGPUBindGroupLayoutEntry, 2> entries{WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT,
                                                  WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Compute;
  entries[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Compute;
  entries[1].storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
  entries[1].storageTexture.format = WGPUTextureFormat_R32Float;
  entries[1].storageTexture.viewDimension = WGPUTextureViewDimension_2DArray;
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.label = webgpu::view("light shadows");
  layout_desc.entryCount = entries.size();
  layout_desc.entries = entries.data();
  out.layout = webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &layout_desc));
  warmup::note_layout(out.layout.get(), entries, "light shadows");

  WGPUTextureDescriptor texture_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  texture_desc.label = webgpu::view("light shadows");
  texture_desc.size = {LIGHT_SHADOW_SIZE, LIGHT_SHADOW_SIZE, std::max(out.count, 1u)};
  texture_desc.format = WGPUTextureFormat_R32Float;
  texture_desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | WGPUTextureUsage_CopyDst;
  out.texture = gpu::create_texture(context, texture_desc);
  WGPUTextureViewDescriptor view_desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  view_desc.dimension = WGPUTextureViewDimension_2DArray;
  out.view = webgpu::TextureView::adopt(wgpuTextureCreateView(out.texture.get(), &view_desc));
  // Open in every direction until the first trace, so a frame that looks
  // the maps up before it lights everything in range.
  const std::uint32_t layers = std::max(out.count, 1u);
  const std::vector<float> open(std::size_t{LIGHT_SHADOW_SIZE} * LIGHT_SHADOW_SIZE * layers, OPEN_REACH);
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = out.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = LIGHT_SHADOW_SIZE * 4;
  layout.rowsPerImage = LIGHT_SHADOW_SIZE;
  const WGPUExtent3D extent{LIGHT_SHADOW_SIZE, LIGHT_SHADOW_SIZE, layers};
  wgpuQueueWriteTexture(context.queue.get(), &destination, open.data(), open.size() * sizeof(float), &layout, &extent);

  const webgpu::ShaderModule module = shaders::module(context.device, "lighting/light_shadows.wgsl");
  const std::array<WGPUBindGroupLayout, 2> layouts{out.layout.get(), environment_layout.get()};
  out.pipeline = gpu::compute_pipeline(context, "light shadows", module, "main", layouts);
  const std::array<gpu::Resource, 2> resources{gpu::Resource::of(gpu_scene.lights), gpu::Resource::of(out.view)};
  out.group = gpu::bind_group(context, "light shadows", out.layout, resources);
  return out;
}

void encode_light_shadows(const LightShadows& shadows, const webgpu::CommandEncoder& encoder,
                          const webgpu::BindGroup& environment) {
  if (shadows.count == 0) return;
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("light shadows");
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), shadows.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, shadows.group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), LIGHT_SHADOW_SIZE / 8, LIGHT_SHADOW_SIZE / 8, shadows.count);
  wgpuComputePassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::lighting
