#include "tarnwick/render/gi/screen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>

#include "gpu_objects.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::render::gi::screen {

glm::uvec2 probe_grid_size(std::uint32_t width, std::uint32_t height) {
  return {(width + PROBE_SPACING - 1) / PROBE_SPACING, (height + PROBE_SPACING - 1) / PROBE_SPACING};
}

std::uint32_t pyramid_levels(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t least = std::max(std::min(width, height), 1u);
  return std::min(static_cast<std::uint32_t>(std::bit_width(least)), MAX_PYRAMID_LEVELS);
}

glm::uvec2 pyramid_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t step = 1u << (pyramid_levels(width, height) - 1);
  const auto up = [step](std::uint32_t v) { return (std::max(v, 1u) + step - 1) / step * step; };
  return {up(width), up(height)};
}

GiScreenPipelines build_pipelines(const gpu::GpuContext&, const webgpu::BindGroupLayout& environment_layout) {
  return GiScreenPipelines{environment_layout};
}

// Stand-in: every target is made at its final size and format and left
// zero: no irradiance, no reflection.
GiScreenTargets create_targets(const GiScreenPipelines&, const gpu::GpuContext& context, std::uint32_t width,
                               std::uint32_t height, std::uint32_t probe_rays, const gbuffer::GBuffer&,
                               const std::array<WGPUTextureView, 2>&) {
  if (std::find(PROBE_RAY_CHOICES.begin(), PROBE_RAY_CHOICES.end(), probe_rays) == PROBE_RAY_CHOICES.end()) {
    fatal(fmt::format("probe_rays must be one of [{}], not {}", fmt::join(PROBE_RAY_CHOICES, ", "), probe_rays));
  }
  GiScreenTargets t;
  t.size = {std::max(width, 1u), std::max(height, 1u)};
  t.half_size = {std::max(1u, width / 2), std::max(1u, height / 2)};
  t.grid_size = probe_grid_size(width, height);
  t.atlas_size = t.grid_size * probe_rays;
  t.probe_rays = probe_rays;

  t.probe_atlas = gpu::storage_texture(context, "probe atlas", t.atlas_size.x, t.atlas_size.y,
                                       WGPUTextureFormat_RGBA16Float);
  const std::uint64_t probe_bytes = std::max<std::uint64_t>(std::uint64_t{t.grid_size.x} * t.grid_size.y * PROBE_SIZE, 16);
  t.probes = objects::buffer(context, "probes", probe_bytes, WGPUBufferUsage_Storage);
  t.probes_scratch = objects::buffer(context, "probes scratch", probe_bytes, WGPUBufferUsage_Storage);
  for (std::uint32_t i = 0; i < 2; ++i) {
    t.diffuse[i] = gpu::storage_texture(context, fmt::format("gi diffuse {}", i), t.size.x, t.size.y,
                                        WGPUTextureFormat_RGBA16Float);
    t.diffuse_depth[i] = gpu::storage_texture(context, fmt::format("gi diffuse depth {}", i), t.size.x, t.size.y,
                                              WGPUTextureFormat_R32Float);
    t.reflections[i] = gpu::storage_texture(context, fmt::format("gi reflections {}", i), t.half_size.x,
                                            t.half_size.y, WGPUTextureFormat_RGBA16Float);
  }
  t.pyramid_levels = pyramid_levels(width, height);
  const glm::uvec2 padded = pyramid_size(width, height);
  t.depth_pyramid = objects::texture(context, "depth pyramid",
                                     {WGPUTextureDimension_2D, padded.x, padded.y, 1, t.pyramid_levels},
                                     WGPUTextureFormat_R32Float,
                                     WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding);
  t.depth_pyramid_view = objects::view(t.depth_pyramid, WGPUTextureViewDimension_2D);
  return t;
}

// Stand-in: the targets keep their zeros.
void encode(const GiScreenPipelines&, const webgpu::CommandEncoder&, const GiScreenTargets&,
            const webgpu::BindGroup&, std::uint32_t) {}

}  // namespace tarnwick::render::gi::screen
