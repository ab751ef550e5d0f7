#pragma once
// Small makers of GPU objects for the passes that only need to hold their
// resources: a labelled buffer, a texture of any shape, a texture filled
// with one repeated texel through the queue, and the pipelines of passes that
// draw blended shapes over a target.

#include <webgpu/webgpu.h>

#include <glm/gtc/packing.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::objects {

inline webgpu::Buffer buffer(const gpu::GpuContext& context, std::string_view label, std::uint64_t size,
                             WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = size;
  desc.usage = usage;
  return gpu::create_buffer(context, desc);
}

// A uniform buffer (copy destination too) holding `bytes`.
inline webgpu::Buffer uniform(const gpu::GpuContext& context, std::string_view label,
                              std::span<const std::byte> bytes) {
  webgpu::Buffer b = buffer(context, label, bytes.size(), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  wgpuQueueWriteBuffer(context.queue.get(), b.get(), 0, bytes.data(), bytes.size());
  return b;
}

template <class T>
webgpu::Buffer uniform_of(const gpu::GpuContext& context, std::string_view label, const T& record) {
  return uniform(context, label, std::as_bytes(std::span(&record, 1)));
}

// A pipeline layout of `layouts`, group i from layout i.
inline webgpu::PipelineLayout pipeline_layout(const gpu::GpuContext& context, std::string_view label,
                                              std::span<const WGPUBindGroupLayout> layouts) {
  WGPUPipelineLayoutDescriptor desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.bindGroupLayoutCount = layouts.size();
  desc.bindGroupLayouts = layouts.data();
  return webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(context.device.get(), &desc));
}

// One colour target with its blending (which the target keeps a pointer to).
struct BlendedTarget {
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
};

// A triangle list, both faces, no depth, from a module's "vs_main" and
// "fs_main", into the blended colour targets; its vertices pulled by the
// shader, or from one vertex buffer of this layout.
inline webgpu::RenderPipeline blended_pipeline(const gpu::GpuContext& context, std::string_view label,
                                               std::span<const WGPUBindGroupLayout> layouts,
                                               const webgpu::ShaderModule& module,
                                               std::span<const BlendedTarget> targets,
                                               const WGPUVertexBufferLayout* vertex_buffer = nullptr) {
  const webgpu::PipelineLayout layout = pipeline_layout(context, label, layouts);
  std::vector<WGPUColorTargetState> states;
  for (const BlendedTarget& t : targets) {
    WGPUColorTargetState state = WGPU_COLOR_TARGET_STATE_INIT;
    state.format = t.format;
    state.blend = &t.blend;
    states.push_back(state);
  }
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs_main");
  fragment.targetCount = states.size();
  fragment.targets = states.data();
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_main");
  if (vertex_buffer != nullptr) {
    desc.vertex.bufferCount = 1;
    desc.vertex.buffers = vertex_buffer;
  }
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.frontFace = WGPUFrontFace_CCW;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return gpu::render_pipeline(context, desc, layouts);
}

// Blending by an operation on source x a factor and destination x a factor,
// alike for colour and alpha.
inline WGPUBlendState blend_of(WGPUBlendOperation operation, WGPUBlendFactor source, WGPUBlendFactor destination) {
  WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
  blend.color = {operation, source, destination};
  blend.alpha = {operation, source, destination};
  return blend;
}

template <class T>
void write(const gpu::GpuContext& context, const webgpu::Buffer& buffer, const T& record, std::uint64_t offset = 0) {
  wgpuQueueWriteBuffer(context.queue.get(), buffer.get(), offset, &record, sizeof(T));
}

struct TextureShape {
  WGPUTextureDimension dimension = WGPUTextureDimension_2D;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_layers = 1;
  std::uint32_t levels = 1;
};

inline webgpu::Texture texture(const gpu::GpuContext& context, std::string_view label, const TextureShape& shape,
                               WGPUTextureFormat format, WGPUTextureUsage usage) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.dimension = shape.dimension;
  desc.size = WGPUExtent3D{shape.width, shape.height, shape.depth_or_layers};
  desc.mipLevelCount = shape.levels;
  desc.format = format;
  desc.usage = usage;
  return gpu::create_texture(context, desc);
}

inline webgpu::TextureView view(const webgpu::Texture& texture, WGPUTextureViewDimension dimension) {
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  desc.dimension = dimension;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &desc));
}

// A sampler filtering linearly within a level and between levels as
// `between_levels` says (the nearest level unless told), clamped to levels
// 0 to 32, with an address mode per axis (u, v, w) and at most `anisotropy`
// samples along a slanted footprint (1: none).
inline webgpu::Sampler linear_sampler(const gpu::GpuContext& context, std::string_view label,
                                      std::array<WGPUAddressMode, 3> modes,
                                      WGPUMipmapFilterMode between_levels = WGPUMipmapFilterMode_Nearest,
                                      std::uint16_t anisotropy = 1) {
  WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.addressModeU = modes[0];
  desc.addressModeV = modes[1];
  desc.addressModeW = modes[2];
  desc.magFilter = WGPUFilterMode_Linear;
  desc.minFilter = WGPUFilterMode_Linear;
  desc.mipmapFilter = between_levels;
  desc.lodMinClamp = 0.0f;
  desc.lodMaxClamp = 32.0f;
  desc.maxAnisotropy = anisotropy;
  return webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
}

// Four half floats, as an RGBA16 float texel holds them.
inline std::array<std::uint16_t, 4> half4(glm::vec4 v) {
  return {static_cast<std::uint16_t>(glm::packHalf1x16(v.x)), static_cast<std::uint16_t>(glm::packHalf1x16(v.y)),
          static_cast<std::uint16_t>(glm::packHalf1x16(v.z)), static_cast<std::uint16_t>(glm::packHalf1x16(v.w))};
}

// Writes `texel` into every texel of level 0 of a width x height x depth
// texture (a 3-D texture's depth or an array's layers).
template <class Texel>
void fill(const gpu::GpuContext& context, const webgpu::Texture& texture, std::uint32_t width, std::uint32_t height,
          std::uint32_t depth, const Texel& texel) {
  const std::vector<Texel> row(static_cast<std::size_t>(width) * height, texel);
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = static_cast<std::uint32_t>(width * sizeof(Texel));
  layout.rowsPerImage = height;
  const WGPUExtent3D extent = {width, height, 1};
  for (std::uint32_t z = 0; z < depth; ++z) {
    destination.origin = WGPUOrigin3D{0, 0, z};
    wgpuQueueWriteTexture(context.queue.get(), &destination, row.data(), row.size() * sizeof(Texel), &layout, &extent);
  }
}

// A 2-D target as gpu::storage_texture makes it, plus copy destination,
// filled with one texel.
template <class Texel>
gpu::TextureTarget filled_target(const gpu::GpuContext& context, std::string_view label, std::uint32_t width,
                                 std::uint32_t height, WGPUTextureFormat format, const Texel& texel) {
  gpu::TextureTarget t = gpu::storage_texture(context, label, width, height, format, WGPUTextureUsage_CopyDst);
  fill(context, t.texture, t.width, t.height, 1, texel);
  return t;
}

}  // namespace tarnwick::render::objects
