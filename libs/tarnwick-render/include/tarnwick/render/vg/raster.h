#pragma once
// Cluster rasterisation into the visibility buffer: per pixel the nearest
// depth (reversed-Z bit pattern) and the visibility id (visible-list entry
// << 7 | triangle). Small clusters go through the software rasteriser (one
// workgroup per cluster, one thread per triangle), the rest through an
// indirect draw of 384 vertices per cluster pulled from the page pool. Both
// write through one compare-exchange, so they form one consistent buffer.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <optional>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg::raster {

inline constexpr std::uint32_t GROUP_SIZE = 128;
inline constexpr std::uint32_t SUBPIXEL = 256;
// Software triangles wider or taller than this are not drawn: it keeps the
// fixed-point edge functions inside 32 bits (127 x 256 sub-pixels squared,
// twice, stays below 2^31). The cull's size limits keep real triangles far
// below it.
inline constexpr std::uint32_t MAX_EXTENT_PX = 127;
inline constexpr std::uint32_t HARDWARE_VERTICES = 384;

struct RasterPipelines {
  webgpu::BindGroupLayout raster_layout;      // "raster"
  webgpu::BindGroupLayout visibility_layout;  // "visibility"
  webgpu::ShaderModule software_module;       // "vg/raster_sw.wgsl"
  webgpu::ShaderModule hardware_module;       // "vg/raster_hw_fragment.wgsl"
  webgpu::ComputePipeline software;           // "software raster"
  webgpu::RenderPipeline hardware;            // "hardware raster"
  // Cut-out clusters, only in a scene with cut-out instances.
  bool masked = false;
  webgpu::BindGroupLayout masked_layout;       // "masked raster"
  webgpu::ShaderModule masked_hardware_module;  // "vg/raster_hw_masked.wgsl"
  webgpu::ComputePipeline masked_software;     // "masked software raster"
  webgpu::RenderPipeline masked_hardware;      // "masked hardware raster"
  // Pool bindings of a banded pool (0: the pool is one binding). Banded,
  // "raster" binds the near band where the pool was, then "clusters, more"
  // and the other bands after the shared entries.
  std::uint32_t bands = 0;
};

RasterPipelines build(const gpu::GpuContext& context, bool any_masked, bool any_skinned, bool any_sways,
                      const std::optional<regions::RegionPlan>& region_plan = std::nullopt);

// A hardware visibility pipeline: triangle list, no culling (facing is
// decided in the vertex stage), no depth state, one R8Unorm target that is
// never written.
webgpu::RenderPipeline visibility_pipeline(const gpu::GpuContext& context, std::string_view label,
                                           const webgpu::ShaderModule& module, std::string_view vertex_entry,
                                           std::string_view fragment_entry,
                                           std::span<const WGPUBindGroupLayout> layouts);

// What the cut-out test reads: the materials, the base, middle and top
// colour arrays and the filtering "material" sampler.
struct MaskedBindings {
  WGPUBuffer materials = nullptr;
  WGPUTextureView base_colors = nullptr;
  WGPUTextureView middle_colors = nullptr;
  WGPUTextureView top_colors = nullptr;
  WGPUSampler sampler = nullptr;
};

struct RasterBindGroups {
  webgpu::BindGroup raster;  // "raster" over one cull family's lists
  webgpu::BindGroup masked;  // "masked raster", with cut-out pipelines only
};

RasterBindGroups bind_groups(const RasterPipelines& pipelines, const gpu::GpuContext& context,
                             const webgpu::Buffer& view_slots, const SceneBindings& scene,
                             const culling::CullResources& cull, const MaskedBindings& masked = {},
                             const regions::BandBindings& bands = {});

struct VisibilityBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  webgpu::Buffer depth;  // "visibility depth": 0 where nothing was drawn
  webgpu::Buffer ids;    // "visibility ids": valid only where depth is not 0
  webgpu::BindGroup group;            // "visibility"
  gpu::TextureTarget dummy;           // "visibility dummy target"
};

VisibilityBuffer visibility_targets(const gpu::GpuContext& context, const RasterPipelines& pipelines,
                                    std::uint32_t width, std::uint32_t height);

// Clears the depth words to zero (before the main view's phase 0).
void clear_depth(const webgpu::CommandEncoder& encoder, const VisibilityBuffer& visibility);

// Records the rasterisation of the clusters the main view's current phase
// (slot 0 or 1) just selected: the software passes, then the hardware pass
// (opaque, then cut-out clusters when the pipelines have them).
void dispatch(const RasterPipelines& pipelines, const webgpu::CommandEncoder& encoder, const RasterBindGroups& groups,
              std::uint32_t slot, const culling::CullResources& cull, const VisibilityBuffer& visibility);

}  // namespace tarnwick::render::vg::raster
