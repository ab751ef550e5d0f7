#pragma once
// The render tests' view of the program's shared test device: a GpuContext
// over it, and a check that a callable ends the run with a given message.

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render::testing {

// A context over a device opened elsewhere. The shared test device is opened
// with the toggles that let the encoder write timestamps, so those follow the
// timestamp-query feature.
inline gpu::GpuContext context_of(const webgpu::Gpu& gpu) {
  gpu::GpuContext c;
  c.info = webgpu::describe(gpu.adapter);
  c.instance = gpu.instance;
  c.adapter = gpu.adapter;
  c.device = gpu.device;
  c.queue = gpu.queue;
  c.errors = gpu.errors;
  wgpuDeviceGetLimits(gpu.device.get(), &c.limits);
  c.compressed_textures = wgpuDeviceHasFeature(gpu.device.get(), WGPUFeatureName_TextureCompressionBC);
  c.timestamp_query = wgpuDeviceHasFeature(gpu.device.get(), WGPUFeatureName_TimestampQuery);
  c.encoder_timestamps = c.timestamp_query;
  c.fallbacks = gpu::choose_fallbacks(c.limits);
  c.cpu_threads = gpu::cpu_driver_threads(c.info);
  return c;
}

// The message a callable ended the run with, or "(no fatal error)".
template <class F>
std::string fatal_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no fatal error)";
}

inline void submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder) {
  webgpu::CommandBuffer commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
}

inline webgpu::CommandEncoder encoder(const gpu::GpuContext& context) {
  return webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
}

inline webgpu::Buffer buffer(const gpu::GpuContext& context, std::uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = size;
  desc.usage = usage;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

// A compute layout of buffer bindings: (binding, type) pairs.
inline webgpu::BindGroupLayout buffer_layout(
    const gpu::GpuContext& context, std::initializer_list<std::pair<std::uint32_t, WGPUBufferBindingType>> bindings) {
  std::vector<WGPUBindGroupLayoutEntry> entries;
  for (const auto& [binding, type] : bindings) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = WGPUShaderStage_Compute;
    e.buffer.type = type;
    entries.push_back(e);
  }
  WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  return webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
}

// Records one compute pass of `workgroups` x 1 x 1 with group 0 bound.
inline void dispatch(const webgpu::CommandEncoder& encoder, const webgpu::ComputePipeline& pipeline,
                     const webgpu::BindGroup& group, std::uint32_t workgroups) {
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// Polls without blocking, a millisecond apart, until `done` holds or `most`
// has passed on the clock, stretched by timeout_scale() as every wait of the
// tests; tells whether it held.
template <class Done>
bool poll_until(const gpu::GpuContext& context, Done&& done,
                std::chrono::milliseconds most = std::chrono::seconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    context.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace tarnwick::render::testing
