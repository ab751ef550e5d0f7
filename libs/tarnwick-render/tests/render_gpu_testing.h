#pragma once
// The render tests' view of the program's shared test device: a GpuContext
// over it, and a check that a callable ends the run with a given message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tarnwick/base/fatal.h"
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

}  // namespace tarnwick::render::testing
