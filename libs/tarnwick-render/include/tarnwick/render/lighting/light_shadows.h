#pragma once
// Light shadow maps: one 64 x 64 octahedral map per point light of the
// scene, each texel the distance its light reaches in that direction,
// written once a frame; deferred lighting and the GI volume's light pass
// look them up.

#include <cstdint>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::lighting {

// Texels along each side of one light's map.
inline constexpr std::uint32_t LIGHT_SHADOW_SIZE = 64;

// The maps and their pass: the array texture "light shadows" (R32 float,
// sampled and storage, max(1, n) layers) with its 2-D-array view, the layout,
// pipeline and bind group "light shadows", and n, the lights that get a map.
struct LightShadows {
  webgpu::BindGroupLayout layout;
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;
  webgpu::Texture texture;
  webgpu::TextureView view;
  std::uint32_t count = 0;
};

// How many lights get a map: the scene's lights, at most the device's
// array-layer limit.
std::uint32_t light_shadow_count(std::uint32_t light_count, std::uint32_t layer_limit);

// Built once with the renderer, after the environment layout. Warns when
// the scene has more lights than the device allows maps.
LightShadows build_light_shadows(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                                 const scene::GpuScene& gpu_scene);

// One compute pass "light shadows" of (8, 8, n) workgroups; nothing when n is 0.
void encode_light_shadows(const LightShadows& shadows, const webgpu::CommandEncoder& encoder,
                          const webgpu::BindGroup& environment);

}  // namespace tarnwick::render::lighting
