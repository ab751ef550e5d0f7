#pragma once
// What the frame benchmarks share: a picture to draw into, the scene's own
// starting view and the fixed afternoon sun they are all lit by.

#include <glm/geometric.hpp>

#include <cstdint>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::bench {

struct BenchOutput {
  webgpu::Texture texture;
  webgpu::TextureView view;
};

inline BenchOutput bench_output(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("benchmark output");
  desc.size = {width, height, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  BenchOutput out;
  out.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  out.view = webgpu::TextureView::adopt(wgpuTextureCreateView(out.texture.get(), nullptr));
  return out;
}

// The scene's starting view, or the default camera when it has none.
inline Camera starting_view(const asset::SceneIndex& index) {
  Camera camera;
  if (const auto& start = index.starting_view) {
    camera.position = {start->position[0], start->position[1], start->position[2]};
    camera.yaw = start->yaw;
    camera.pitch = start->pitch;
  }
  return camera;
}

inline sky::SkyLighting afternoon_sky(glm::vec3 sun = {0.62f, 0.42f, 0.5f}) {
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(sun);
  sky.sun_illuminance = 14.0f;
  sky.sky_intensity = 3.0f;
  return sky;
}

}  // namespace tarnwick::render::bench
