#pragma once
// Small GPU helpers shared by the virtual-geometry and streaming tests: a
// compute probe over storage buffers, and buffer read-backs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::testing {

// The bytes of a buffer (which needs CopySrc or is copied through a staging
// buffer here: any storage buffer made with CopySrc).
inline std::vector<std::byte> read_back(const gpu::GpuContext& context, WGPUBuffer buffer, std::uint64_t offset,
                                        std::uint64_t size) {
  const webgpu::Buffer staging = testing::buffer(context, size, WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead);
  const auto commands = encoder(context);
  wgpuCommandEncoderCopyBufferToBuffer(commands.get(), buffer, offset, staging.get(), 0, size);
  submit(context, commands);
  auto bytes = webgpu::read_buffer(context.gpu(), staging, 0, size);
  if (!bytes) ADD_FAILURE() << bytes.error().message;
  return bytes ? *bytes : std::vector<std::byte>{};
}

template <class T>
std::vector<T> read_records(const gpu::GpuContext& context, WGPUBuffer buffer, std::uint64_t offset,
                            std::size_t count) {
  const auto bytes = read_back(context, buffer, offset, count * sizeof(T));
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A storage buffer holding `bytes` (copy source and destination too).
inline webgpu::Buffer storage_with(const gpu::GpuContext& context, std::span<const std::byte> bytes) {
  webgpu::Buffer buffer = testing::buffer(context, (std::max<std::uint64_t>(bytes.size(), 16) + 3) / 4 * 4,
                                          WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
  if (!bytes.empty()) wgpuQueueWriteBuffer(context.queue.get(), buffer.get(), 0, bytes.data(), bytes.size());
  return buffer;
}

// Runs `main` of `text` once over one workgroup, with group 0 bound to
// `buffers` at 0, 1, 2 ... (the pipeline's layout is derived from the text).
inline void run_probe(const gpu::GpuContext& context, std::string_view text, std::span<const WGPUBuffer> buffers,
                      std::uint32_t workgroups = 1) {
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "probe");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const webgpu::ComputePipeline pipeline =
      webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const webgpu::BindGroupLayout layout =
      webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  std::vector<gpu::Resource> resources;
  for (WGPUBuffer b : buffers) resources.push_back(gpu::Resource{b, 0, WGPU_WHOLE_SIZE, nullptr, nullptr});
  const webgpu::BindGroup group = gpu::bind_group(context, "probe", layout, resources);
  const auto commands = encoder(context);
  dispatch(commands, pipeline, group, workgroups);
  submit(context, commands);
}

// `count` words of a storage buffer from word `first`, copied out by a
// compute pass (record buffers and pools are not copy sources).
inline std::vector<std::uint32_t> read_storage_words(const gpu::GpuContext& context, WGPUBuffer buffer,
                                                     std::uint32_t first, std::uint32_t count) {
  const webgpu::Buffer out = storage_with(context, std::vector<std::byte>(std::size_t{count} * 4));
  const std::string text = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
override FIRST: u32 = 0u;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x < arrayLength(&out) { out[id.x] = src[FIRST + id.x]; }
}
)";
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "read words");
  WGPUConstantEntry constant = WGPU_CONSTANT_ENTRY_INIT;
  constant.key = webgpu::view("FIRST");
  constant.value = first;
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  desc.compute.constantCount = 1;
  desc.compute.constants = &constant;
  const webgpu::ComputePipeline pipeline =
      webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const webgpu::BindGroupLayout layout =
      webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const std::array<gpu::Resource, 2> resources = {gpu::Resource{buffer, 0, WGPU_WHOLE_SIZE, nullptr, nullptr},
                                                  gpu::Resource{out.get(), 0, std::uint64_t{count} * 4, nullptr, nullptr}};
  const webgpu::BindGroup group = gpu::bind_group(context, "read words", layout, resources);
  const auto commands = encoder(context);
  dispatch(commands, pipeline, group, (count + 63) / 64);
  submit(context, commands);
  return read_records<std::uint32_t>(context, out.get(), 0, count);
}

template <class T>
std::vector<T> read_storage_records(const gpu::GpuContext& context, WGPUBuffer buffer, std::uint32_t first,
                                    std::uint32_t count) {
  const auto words = read_storage_words(context, buffer, first * (sizeof(T) / 4), count * (sizeof(T) / 4));
  std::vector<T> out(words.size() / (sizeof(T) / 4));
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), words.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace tarnwick::render::testing
