#pragma once
// The visibility resolve: one compute pass that turns the main view's
// visibility buffer into the G-buffer. Every covered pixel fetches its
// cluster, instance, material and triangle, places the three corners again
// as the rasterisers placed them, solves perspective-correct barycentrics of
// its centre (and of the pixels to the right and below, for exact
// derivatives), samples the material, works out the motion vector and the
// emitted light, and stores albedo, normal, emissive, motion and depth.
//
// Bindings of the "resolve" pipeline (compute only):
//   group 0 "resolve data": 0 frame uniform, 1 visibility depth, 2 visibility
//     ids, 3 visible-cluster list, 4 instances, 5 clusters, 6 page pool (for
//     vertices), 7 page pool (for triangles), 8 materials, 9 bone texture,
//     10 wind field; with a banded pool 11 "clusters, more", 12 the third
//     band, 13 on one per spare band.
//   group 1 "resolve output": 0 albedo, 1 normal, 2 emissive, 3 motion,
//     4 depth (left unbound with the separate depth pass), 5 the "material"
//     sampler, 6..14 the tier arrays (base, middle, top; colour, normal,
//     data each), 15 the glow maps (only when the scene has them).
//   group 2: the water line's group "for resolve"; group 3: rain on surfaces.
// With Fallbacks.separate_depth a second pipeline "resolve depth" (group 0:
// frame uniform, visibility depth, gbuffer depth) copies depth in the same
// pass.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg::resolve {

inline constexpr std::uint32_t WORKGROUP_SIZE = 8;
// Binding numbers of "resolve output" that move with the scene or the GPU.
inline constexpr std::uint32_t OUTPUT_DEPTH_BINDING = 4;
inline constexpr std::uint32_t OUTPUT_SAMPLER_BINDING = 5;
inline constexpr std::uint32_t OUTPUT_GLOW_BINDING = 15;
// The first band binding of "resolve data" with a banded pool.
inline constexpr std::uint32_t DATA_BAND_BINDING = 11;

// The binding numbers of "resolve output", in order: depth left out under
// the separate depth pass, the glow maps only for a scene that has them.
std::vector<std::uint32_t> output_bindings(bool separate_depth, bool glow_maps);

// The parts of the resolve a pipeline of it keeps. Water on surfaces (the
// sea's and the rain's) and the debug views take about a fifth of the
// resolve's compile on a CPU driver; a frame that needs neither gets the
// same G-buffer from a pipeline without them.
struct Variant {
  bool wet = true;    // the sea's and the rain's water on surfaces
  bool debug = true;  // the debug views
  bool operator==(const Variant&) const = default;
  // Whether this pipeline serves a frame that needs `needed`.
  bool covers(const Variant& needed) const { return (wet || !needed.wet) && (debug || !needed.debug); }
};

struct ResolvePipelines {
  webgpu::BindGroupLayout data_layout;    // "resolve data"
  webgpu::BindGroupLayout output_layout;  // "resolve output"
  webgpu::ComputePipeline resolve;        // "resolve", of `variant`
  Variant variant;
  // What the other variants are made from, when a frame first needs one.
  webgpu::ShaderModule module;
  webgpu::BindGroupLayout waterline_layout;
  webgpu::BindGroupLayout rain_layout;
  // Only with the separate depth pass.
  webgpu::BindGroupLayout depth_layout;  // "resolve depth"
  webgpu::ComputePipeline depth;         // "resolve depth"

  // What the pipelines were built for.
  bool separate_depth = false;
  bool glow_maps = false;
  std::optional<regions::RegionPlan> region_plan;
};

// Built once per renderer: the layouts and the pipeline(s) for this scene
// (its skinning, swaying, pool bands and emissive maps) and this GPU
// (`Fallbacks.separate_depth`), the resolve of `variant`. `waterline_layout`
// and `rain_layout` are the water line's "for resolve" layout and the
// rain-on-surfaces layout (groups 2 and 3). A banded pool's shader reads the
// pool through the band rewrite.
ResolvePipelines build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& waterline_layout,
                       const webgpu::BindGroupLayout& rain_layout, bool any_skinned, bool any_sways,
                       const std::optional<regions::RegionPlan>& region_plan, bool glow_maps,
                       Variant variant = {}, bool layered = true);

// Makes `resolve` serve frames that need `needed`: unchanged when it does,
// otherwise the variant with what it kept and what is needed, made now. A
// variant only grows, so a renderer makes at most three.
void serve(ResolvePipelines& pipelines, const gpu::GpuContext& context, const Variant& needed);

struct ResolveBindGroups {
  webgpu::BindGroup data;    // "resolve data"
  webgpu::BindGroup output;  // "resolve output"
  webgpu::BindGroup depth;   // "resolve depth", with the separate depth pass only
};

// Made with the size-dependent targets, right after the visibility buffer and
// the G-buffer: the main cull's visible list, the scene's records, pool,
// textures and sampler, and the five targets.
ResolveBindGroups targets(const ResolvePipelines& pipelines, const gpu::GpuContext& context,
                          const webgpu::Buffer& frame_uniform, const scene::GpuScene& gpu_scene,
                          const raster::VisibilityBuffer& visibility, const culling::CullResources& main_cull,
                          const gbuffer::GBuffer& gbuffer);

// Records the compute pass "resolve" over width x height pixels in 8 x 8
// blocks, BLOCKS_DOWN a workgroup, with the water line's group for resolve
// (of its current side) and the rain-on-surfaces group; the depth copy
// follows in the same pass when the separate depth pass exists.
void dispatch(const ResolvePipelines& pipelines, const webgpu::CommandEncoder& encoder,
              const ResolveBindGroups& groups, const webgpu::BindGroup& waterline_group,
              const webgpu::BindGroup& rain_group, std::uint32_t width, std::uint32_t height);

// ceil(size / 8): the groups across one side.
inline std::uint32_t groups_across(std::uint32_t size) { return (size + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE; }

// The 8 x 8 blocks one workgroup of the resolve takes, one above the other.
inline constexpr std::uint32_t BLOCKS_DOWN = 4;

// The frame's resolve: the pipelines of `needed` served, then `dispatch`.
void encode_frame(ResolvePipelines& pipelines, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const Variant& needed, const ResolveBindGroups& groups, const webgpu::BindGroup& waterline_group,
                  const webgpu::BindGroup& rain_group, std::uint32_t width, std::uint32_t height);

}  // namespace tarnwick::render::vg::resolve
