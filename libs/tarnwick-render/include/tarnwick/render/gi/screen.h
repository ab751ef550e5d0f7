#pragma once
// Screen-space probe GI: diffuse irradiance and half-resolution reflections
// for every pixel of the main view, ping-ponged by frame parity. This is a
// stand-in: the targets exist with their final labels and formats and hold
// zero (no indirect light, no reflection), and the pass records nothing.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>

#include <array>
#include <cstdint>

#include "tarnwick/render/builders.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::gi::screen {

// Pixels per probe tile side.
inline constexpr std::uint32_t PROBE_SPACING = 16;
// The rays-per-side counts the probe pipelines are built for.
inline constexpr std::array<std::uint32_t, 2> PROBE_RAY_CHOICES = {6, 8};
// Bytes of one `Probe` record.
inline constexpr std::uint64_t PROBE_SIZE = 176;
// Most levels of the closest-depth pyramid.
inline constexpr std::uint32_t MAX_PYRAMID_LEVELS = 8;

struct GiScreenPipelines {
  webgpu::BindGroupLayout environment_layout;
};

struct GiScreenTargets {
  gpu::TextureTarget probe_atlas;                 // "probe atlas", RGBA16 float
  webgpu::Buffer probes;                          // "probes"
  webgpu::Buffer probes_scratch;                  // "probes scratch"
  std::array<gpu::TextureTarget, 2> diffuse;      // "gi diffuse 0/1", RGBA16 float: irradiance, A occlusion
  std::array<gpu::TextureTarget, 2> diffuse_depth;  // "gi diffuse depth 0/1", R32 float
  std::array<gpu::TextureTarget, 2> reflections;  // "gi reflections 0/1", half size, RGBA16 float
  webgpu::Texture depth_pyramid;                  // "depth pyramid", R32 float, padded size
  webgpu::TextureView depth_pyramid_view;         // all levels
  std::uint32_t pyramid_levels = 0;
  glm::uvec2 atlas_size{0};
  glm::uvec2 grid_size{0};
  glm::uvec2 size{0};
  glm::uvec2 half_size{0};
  std::uint32_t probe_rays = 0;
};

// Probe tiles across and down: ceil(size / 16).
glm::uvec2 probe_grid_size(std::uint32_t width, std::uint32_t height);
// Levels of the closest-depth pyramid: min(floor(log2(min(w, h))) + 1, 8).
std::uint32_t pyramid_levels(std::uint32_t width, std::uint32_t height);
// Each side rounded up to a multiple of 2^(levels - 1).
glm::uvec2 pyramid_size(std::uint32_t width, std::uint32_t height);

GiScreenPipelines build_pipelines(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout);

// Ends the run with "probe_rays must be one of [6, 8], not N" for any other
// ray count. `taa_history`: the views of "taa history 0" and "taa history 1".
GiScreenTargets create_targets(const GiScreenPipelines& pipelines, const gpu::GpuContext& context,
                               std::uint32_t width, std::uint32_t height, std::uint32_t probe_rays,
                               const gbuffer::GBuffer& gbuffer, const std::array<WGPUTextureView, 2>& taa_history);

// Writes the targets of index `parity` and reads the others as history.
void encode(const GiScreenPipelines& pipelines, const webgpu::CommandEncoder& encoder,
            const GiScreenTargets& targets, const webgpu::BindGroup& environment, std::uint32_t parity);

}  // namespace tarnwick::render::gi::screen
