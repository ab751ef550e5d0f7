#pragma once
// Screen-space probe GI: the main view's indirect diffuse light from a
// sparse grid of probes (one per 16 x 16 pixel tile, at a pixel that moves
// from frame to frame), whose rays march the screen's closest-depth pyramid
// and then the GI volume and the sky; each probe's rays become order-2
// spherical harmonics, blended with its neighbours on the same surface, and
// each pixel takes the nearest probes with its own normal, a horizon
// occlusion and its history. The same pass builds the depth pyramid and
// traces the glossy reflections at half resolution. The targets alternate
// by frame parity: a frame writes those of index parity and reads the others.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "tarnwick/render/common/pass_resources.h"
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

// The pipelines of each choice of rays per probe side, in the order of
// PROBE_RAY_CHOICES.
struct GiScreenPipelines {
  webgpu::BindGroupLayout environment_layout;
  webgpu::BindGroupLayout trace_layout;        // "probe trace"
  webgpu::BindGroupLayout project_layout;      // "probe project"
  webgpu::BindGroupLayout integrate_layout;    // "probe integrate"
  webgpu::BindGroupLayout reflections_layout;  // "reflections"
  webgpu::BindGroupLayout pyramid_layout;      // "depth pyramid"
  std::array<webgpu::ComputePipeline, PROBE_RAY_CHOICES.size()> trace;    // "probe trace"
  std::array<webgpu::ComputePipeline, PROBE_RAY_CHOICES.size()> project;  // "probe project"
  webgpu::ComputePipeline filter_spatial;  // "probe filter", step 1
  webgpu::ComputePipeline filter_wide;     // "probe filter", step 2
  webgpu::ComputePipeline integrate;       // "probe integrate"
  webgpu::ComputePipeline reflections;     // "reflections"
  webgpu::ComputePipeline pyramid_copy;    // "depth pyramid copy"
  webgpu::ComputePipeline pyramid_reduce;  // "depth pyramid reduce"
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
  std::vector<LevelGroup> pyramid_groups;         // "depth pyramid", one per level
  std::array<webgpu::BindGroup, 2> trace_groups;  // "probe trace" by parity
  webgpu::BindGroup project_group;                // "probe project": scratch to probes
  webgpu::BindGroup filter_spatial_group;         // probes to scratch
  webgpu::BindGroup filter_wide_group;            // scratch to probes
  std::array<webgpu::BindGroup, 2> integrate_groups;    // "probe integrate" by parity
  std::array<webgpu::BindGroup, 2> reflection_groups;   // "reflections" by parity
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
// ray count. `taa_history`: the views of "taa history 1" and "taa history
// 0", in this order, so that the groups of parity c read what the previous
// frame's post wrote.
GiScreenTargets create_targets(const GiScreenPipelines& pipelines, const gpu::GpuContext& context,
                               std::uint32_t width, std::uint32_t height, std::uint32_t probe_rays,
                               const gbuffer::GBuffer& gbuffer, const std::array<WGPUTextureView, 2>& taa_history);

// One compute pass "screen gi": the depth pyramid, the probes' trace,
// projection and filters, the integration and the reflections. Writes the
// targets of index `parity` and reads the others as history.
void encode(const GiScreenPipelines& pipelines, const webgpu::CommandEncoder& encoder,
            const GiScreenTargets& targets, const webgpu::BindGroup& environment, std::uint32_t parity);

}  // namespace tarnwick::render::gi::screen
