// The shared helpers of the gpu module: pipelines, storage textures, bind
// groups and record buffers, made the same way by every pass.

#include <algorithm>
#include <cstring>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/warmup_notes.h"

namespace tarnwick::render::memory {

Scope::Scope(const gpu::GpuContext& context, std::string_view pass, std::string_view part)
    : Scope(context.memory.get(), pass, part) {}

}  // namespace tarnwick::render::memory

namespace tarnwick::render::gpu {

webgpu::Buffer create_buffer(const GpuContext& context, const WGPUBufferDescriptor& desc) {
  if (context.memory) {
    context.memory->record(memory::MemoryTally::Kind::Buffer, webgpu::text(desc.label), desc.size);
  }
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

webgpu::Texture create_texture(const GpuContext& context, const WGPUTextureDescriptor& desc) {
  if (context.memory) {
    const std::uint64_t bytes =
        memory::texture_bytes(desc.format, desc.size.width, desc.size.height, desc.size.depthOrArrayLayers,
                              desc.mipLevelCount, desc.dimension) *
        std::max<std::uint32_t>(desc.sampleCount, 1);
    context.memory->record(memory::MemoryTally::Kind::Texture, webgpu::text(desc.label), bytes);
  }
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
}

webgpu::ComputePipeline compute_pipeline(const GpuContext& context, std::string_view label,
                                         const webgpu::ShaderModule& module, std::string_view entry_point,
                                         std::span<const WGPUBindGroupLayout> layouts,
                                         std::span<const std::pair<std::string, double>> constants) {
  WGPUPipelineLayoutDescriptor layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.label = webgpu::view(label);
  layout_desc.bindGroupLayoutCount = layouts.size();
  layout_desc.bindGroupLayouts = layouts.data();
  layout_desc.immediateSize = 0;
  // Released at the end of this call: the pipeline keeps the layout.
  const webgpu::PipelineLayout layout =
      webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(context.device.get(), &layout_desc));

  std::vector<WGPUConstantEntry> entries;
  entries.reserve(constants.size());
  for (const auto& [name, value] : constants) {
    WGPUConstantEntry entry = WGPU_CONSTANT_ENTRY_INIT;
    entry.key = webgpu::view(name);
    entry.value = value;
    entries.push_back(entry);
  }

  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view(entry_point);
  desc.compute.constantCount = entries.size();
  desc.compute.constants = entries.data();
  // Noted first: a helper starts compiling it while this device makes its own.
  warmup::note_compute(desc, layouts);
  return webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
}

webgpu::RenderPipeline render_pipeline(const GpuContext& context, const WGPURenderPipelineDescriptor& desc,
                                       std::span<const WGPUBindGroupLayout> layouts) {
  warmup::note_render(desc, layouts);
  return webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &desc));
}

TextureTarget storage_texture(const GpuContext& context, std::string_view label, std::uint32_t width,
                              std::uint32_t height, WGPUTextureFormat format, WGPUTextureUsage extra_usages) {
  TextureTarget target;
  target.width = std::max<std::uint32_t>(width, 1);
  target.height = std::max<std::uint32_t>(height, 1);
  target.format = format;
  target.usage = extra_usages | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding;

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.usage = target.usage;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = WGPUExtent3D{target.width, target.height, 1};
  desc.format = format;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  desc.viewFormatCount = 0;
  target.texture = create_texture(context, desc);
  target.view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.texture.get(), nullptr));
  return target;
}

std::vector<std::uint32_t> binding_numbers(std::size_t count, std::optional<std::uint32_t> skipped) {
  std::vector<std::uint32_t> numbers(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    numbers[i] = skipped && n >= *skipped ? n + 1 : n;
  }
  return numbers;
}

namespace {

webgpu::BindGroup make_bind_group(const GpuContext& context, std::string_view label,
                                  const webgpu::BindGroupLayout& layout, std::span<const Resource> resources,
                                  std::optional<std::uint32_t> skipped) {
  const std::vector<std::uint32_t> numbers = binding_numbers(resources.size(), skipped);
  std::vector<WGPUBindGroupEntry> entries;
  entries.reserve(resources.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = numbers[i];
    entry.buffer = r.buffer;
    entry.offset = r.offset;
    entry.size = r.size;
    entry.textureView = r.view;
    entry.sampler = r.sampler;
    entries.push_back(entry);
  }
  WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  return webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(context.device.get(), &desc));
}

}  // namespace

webgpu::BindGroup bind_group(const GpuContext& context, std::string_view label, const webgpu::BindGroupLayout& layout,
                             std::span<const Resource> resources) {
  return make_bind_group(context, label, layout, resources, std::nullopt);
}

webgpu::BindGroup bind_group_skipping(const GpuContext& context, std::string_view label,
                                      const webgpu::BindGroupLayout& layout, std::span<const Resource> resources,
                                      std::uint32_t skipped) {
  return make_bind_group(context, label, layout, resources, skipped);
}

webgpu::Buffer record_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> records,
                             std::size_t record_size) {
  if (record_size == 0 || records.size() % record_size != 0) {
    fatal("{} bytes are not a whole number of {}-byte records", records.size(), record_size);
  }
  const std::size_t size = records.empty() ? record_size : records.size();
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = size;
  desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  desc.mappedAtCreation = WGPU_TRUE;
  webgpu::Buffer buffer = create_buffer(context, desc);
  void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, size);
  if (mapped == nullptr) fatal("a buffer mapped at creation is writable");
  if (records.empty()) {
    std::memset(mapped, 0, size);
  } else {
    std::memcpy(mapped, records.data(), size);
  }
  wgpuBufferUnmap(buffer.get());
  return buffer;
}

}  // namespace tarnwick::render::gpu
