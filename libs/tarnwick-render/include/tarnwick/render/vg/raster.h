#pragma once
// Cluster rasterisation into the visibility buffer: per pixel the nearest
// depth (reversed-Z bit pattern) and the visibility id (visible-list entry
// << 7 | triangle). Small clusters go through the software rasteriser (one
// workgroup per cluster, one thread per triangle), the rest through an
// indirect draw of 384 vertices per cluster pulled from the page pool. Both
// write through one compare-exchange, so they form one consistent buffer.
// Depth maps (the sun's cascades) draw their small clusters and specks in
// software too, into stamped depth words that a full-screen triangle then
// lays over the map's hardware depth.

#include <webgpu/webgpu.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::profiler {
class GpuProfiler;
}
namespace tarnwick::render::vg::hzb {
struct Hzb;
}

namespace tarnwick::render::vg::raster {

inline constexpr std::uint32_t GROUP_SIZE = 128;
inline constexpr std::uint32_t SUBPIXEL = 256;
// Software triangles wider or taller than this are not drawn: it keeps the
// fixed-point edge functions inside 32 bits (127 x 256 sub-pixels squared,
// twice, stays below 2^31). The cull's size limits keep real triangles far
// below it.
inline constexpr std::uint32_t MAX_EXTENT_PX = 127;
inline constexpr std::uint32_t HARDWARE_VERTICES = 384;

// A software depth word: the drawing's stamp in the top byte over the
// reversed depth (1 - depth) in 24 bits, so that a nearer sample of the same
// drawing, or any sample of a later one, is the larger word.
inline constexpr std::uint32_t DEPTH_STAMP_SHIFT = 24;
inline constexpr float DEPTH_STAMP_RANGE = 16777215.0f;
// Depth per texel of a triangle's steepest direction, the scale of its bias.
inline constexpr float SLOPE_BIAS = 1.5f;
inline constexpr std::uint32_t SPECK_GROUP_SIZE = 64;

inline std::uint32_t depth_word(std::uint32_t stamp, float depth) {
  const float reversed = std::clamp(1.0f - depth, 0.0f, 1.0f);
  return stamp << DEPTH_STAMP_SHIFT | static_cast<std::uint32_t>(reversed * DEPTH_STAMP_RANGE);
}
inline std::uint32_t word_stamp(std::uint32_t word) { return word >> DEPTH_STAMP_SHIFT; }
inline float word_depth(std::uint32_t word) {
  return 1.0f - static_cast<float>(word & 0xffffffu) / DEPTH_STAMP_RANGE;
}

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
  webgpu::ComputePipeline masked_software_depth;  // "masked software depth raster"
  // Depth maps: the software rasteriser and the specks into depth words, and
  // the merge that lays a drawing's words over the map.
  webgpu::BindGroupLayout software_depth_layout;        // "software depth"
  webgpu::BindGroupLayout software_depth_merge_layout;  // "software depth merge"
  webgpu::BindGroupLayout speck_layout;                 // "depth specks"
  webgpu::ComputePipeline software_depth;               // "software depth raster"
  webgpu::ComputePipeline specks;                       // "depth specks"
  webgpu::RenderPipeline merge;                         // "software depth merge"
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
  webgpu::BindGroup specks;  // "depth specks": the view slots, the family's specks (its retry list) and state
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

// The depth words of one depth-map size, shared by every drawing of that
// size: cleared only when the stamps start a new round.
struct SoftwareDepthTargets {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  webgpu::Buffer words;         // "software depth": one word per texel
  webgpu::BindGroup group;      // "software depth" (read-write, compute)
  webgpu::BindGroup merge;      // "software depth merge" (read-only, fragment)
};

SoftwareDepthTargets software_depth_targets(const RasterPipelines& pipelines, const gpu::GpuContext& context,
                                            std::uint32_t width, std::uint32_t height);

// Records, after a depth-map view's cull in `slot` and before its depth pass,
// the software rasterisation of its small clusters (opaque, then cut-out)
// and its specks into the depth words with the view's stamp.
void software_depth_dispatch(const RasterPipelines& pipelines, const webgpu::CommandEncoder& encoder,
                             const RasterBindGroups& groups, std::uint32_t slot, const culling::CullResources& cull,
                             const SoftwareDepthTargets& targets);

// Inside the view's depth render pass, after its hardware clusters: one
// full-screen triangle whose fragments take this drawing's words as their
// depth; nothing when no cluster or speck went to software.
void draw_software_depth(const RasterPipelines& pipelines, const webgpu::RenderPassEncoder& pass,
                         const RasterBindGroups& groups, std::uint32_t slot, const culling::CullResources& cull,
                         const SoftwareDepthTargets& targets);

// The main view into its visibility buffer (cleared before): two culling
// phases, each marked in `timing` (sections 13 and 14, then 15 and 16),
// culled from its slot (0, then 1), rasterised and followed by a new depth
// pyramid.
void draw_main_view(const culling::CullPipelines& cull, const RasterPipelines& raster,
                    const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& scene_group,
                    const SceneBindings& bindings, const culling::CullResources& main_cull,
                    const RasterBindGroups& raster_groups, const VisibilityBuffer& visibility, const hzb::Hzb& pyramid,
                    profiler::GpuProfiler& timing);

}  // namespace tarnwick::render::vg::raster
