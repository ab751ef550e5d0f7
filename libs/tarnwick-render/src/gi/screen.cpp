/*
 * Computes diffuse indirect light and reflections in screen space with compute passes.
 * build_pipelines makes the layouts and pipelines, create_targets allocates and binds the images
 * and buffers for one screen size and ray count, and encode records the passes. A frame goes from
 * a depth pyramid through rays traced into a probe atlas to projected and filtered probe records,
 * which are integrated into a full-size diffuse image that the half-size reflections read. History
 * images come in pairs that swap roles by parity. Layout entries, binding arrays and pass order
 * depend on one another and must change together.
 */
#include "tarnwick/render/gi/screen.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::gi::screen {

namespace {

constexpr WGPUTextureSampleType FILTERABLE = WGPUTextureSampleType_Float;
// WebGPU lets an R32Float texture be sampled with filtering only where the device has an optional
// feature, so the R32 images made here are bound as unfilterable.
constexpr WGPUTextureSampleType UNFILTERABLE = WGPUTextureSampleType_UnfilterableFloat;
constexpr WGPUTextureFormat RGBA16 = WGPUTextureFormat_RGBA16Float;
constexpr WGPUTextureFormat R32 = WGPUTextureFormat_R32Float;
constexpr std::uint32_t GROUP_SIDE = 8;

// Gives the index of a ray count in PROBE_RAY_CHOICES, which is also its index in the trace and
// project pipeline arrays. A count outside the list ends in fatal, since no pipeline was built for
// it.
std::size_t ray_choice(std::uint32_t probe_rays) {
  const auto* at = std::find(PROBE_RAY_CHOICES.begin(), PROBE_RAY_CHOICES.end(), probe_rays);
  if (at == PROBE_RAY_CHOICES.end()) {
    fatal(fmt::format("probe_rays must be one of [{}], not {}", fmt::join(PROBE_RAY_CHOICES, ", "), probe_rays));
  }
  return static_cast<std::size_t>(at - PROBE_RAY_CHOICES.begin());
}

gpu::Resource view_of(WGPUTextureView view) { return gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, view, nullptr}; }
gpu::Resource view_of(const gpu::TextureTarget& target) { return gpu::Resource::of(target.view); }

// Rounds the group count up so that the right and bottom edges are covered: a width of 1921 gives
// (1921 + 7) / 8 = 241 groups. The last group may reach past the edge.
void dispatch_over(const webgpu::ComputePassEncoder& pass, std::uint32_t width, std::uint32_t height) {
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (width + GROUP_SIDE - 1) / GROUP_SIDE,
                                           (height + GROUP_SIDE - 1) / GROUP_SIDE, 1);
}

}  // namespace

// Rounds up, so a strip narrower than PROBE_SPACING at the right or bottom still gets its own
// column or row of probes.
glm::uvec2 probe_grid_size(std::uint32_t width, std::uint32_t height) {
  return {(width + PROBE_SPACING - 1) / PROBE_SPACING, (height + PROBE_SPACING - 1) / PROBE_SPACING};
}

// Counts how often the shorter side can be halved before it reaches 1, plus the full-size level,
// up to MAX_PYRAMID_LEVELS. A shorter side of 1080 has a bit width of 11, so it gives 11 levels
// before the cap; a side of 0 counts as 1.
std::uint32_t pyramid_levels(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t least = std::max(std::min(width, height), 1u);
  return std::min(static_cast<std::uint32_t>(std::bit_width(least)), MAX_PYRAMID_LEVELS);
}

// Pads each side up to a multiple of the coarsest level's step, so that every halving is exact.
// With four levels the step is 8: a side of 1083 becomes 1088, and the levels below it are 544,
// 272 and 136.
glm::uvec2 pyramid_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t step = 1u << (pyramid_levels(width, height) - 1);
  const auto up = [step](std::uint32_t v) { return (std::max(v, 1u) + step - 1) / step * step; };
  return {up(width), up(height)};
}

// The order of entries in each layout must be the order of the matching resource array in
// create_targets. A change to one without the other makes the bind group fail validation or swaps
// two inputs of the same kind.
GiScreenPipelines build_pipelines(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout) {
  GiScreenPipelines p;
  p.environment_layout = environment_layout;
  using vg::LayoutEntries;
  constexpr auto WRITE = WGPUStorageTextureAccess_WriteOnly;
  p.trace_layout = LayoutEntries(WGPUShaderStage_Compute)
                       .texture(FILTERABLE)    // normals
                       .texture(UNFILTERABLE)  // depth
                       .texture(FILTERABLE)    // scene history
                       .storage_texture(RGBA16, WRITE)  // probe atlas
                       .texture(UNFILTERABLE)  // motion
                       .texture(UNFILTERABLE)  // depth pyramid
                       .finish(context, "probe trace");
  // Shared by the project pass and both filters, which is why it has one probe buffer to read and
  // another to write.
  p.project_layout = LayoutEntries(WGPUShaderStage_Compute)
                         .texture(FILTERABLE)    // normals
                         .texture(UNFILTERABLE)  // depth
                         .texture(FILTERABLE)    // probe atlas
                         .storage(true)          // probes in
                         .storage(false)         // probes out
                         .finish(context, "probe project");
  p.integrate_layout = LayoutEntries(WGPUShaderStage_Compute)
                           .texture(FILTERABLE)    // normals
                           .texture(UNFILTERABLE)  // depth
                           .texture(UNFILTERABLE)  // motion
                           .texture(FILTERABLE)    // diffuse history
                           .storage(true)          // probes
                           .storage_texture(RGBA16, WRITE)  // output
                           .texture(UNFILTERABLE)           // history distance
                           .storage_texture(R32, WRITE)     // distance output
                           .finish(context, "probe integrate");
  p.reflections_layout = LayoutEntries(WGPUShaderStage_Compute)
                             .texture(FILTERABLE)    // normals
                             .texture(UNFILTERABLE)  // depth
                             .texture(UNFILTERABLE)  // motion
                             .texture(FILTERABLE)    // scene history
                             .texture(FILTERABLE)    // reflection history
                             .storage_texture(RGBA16, WRITE)  // output
                             .texture(UNFILTERABLE)           // depth pyramid
                             .texture(FILTERABLE)             // this frame's irradiance
                             .finish(context, "reflections");
  p.pyramid_layout = LayoutEntries(WGPUShaderStage_Compute)
                         .texture(UNFILTERABLE)
                         .storage_texture(R32, WRITE)
                         .finish(context, "depth pyramid");

  // Puts a pass's own layout at group 0 and the environment at group 1. Since that second slot is
  // the same for all these pipelines, encode can bind the environment once for the whole chain.
  const auto with_environment = [&](const webgpu::BindGroupLayout& own) {
    return std::array<WGPUBindGroupLayout, 2>{own.get(), environment_layout.get()};
  };
  const webgpu::ShaderModule trace = shaders::module(context.device, "gi/probe_trace.wgsl");
  const webgpu::ShaderModule project = shaders::module(context.device, "gi/probe_project.wgsl");
  const std::pair<std::string, double> spread_runs = gpu::spread_runs(context);
  const std::array<std::pair<std::string, double>, 1> spread = {spread_runs};
  // The ray count is a pipeline constant, so each choice gets its own trace and project pipeline.
  // Both must be built from the same entry, because one writes the atlas that the other reads.
  for (std::size_t i = 0; i < PROBE_RAY_CHOICES.size(); ++i) {
    const std::array<std::pair<std::string, double>, 1> rays = {
        std::pair<std::string, double>{"PROBE_RAYS", static_cast<double>(PROBE_RAY_CHOICES[i])}};
    const std::array<std::pair<std::string, double>, 2> tracing = {rays[0], spread_runs};
    p.trace[i] =
        gpu::compute_pipeline(context, "probe trace", trace, "main", with_environment(p.trace_layout), tracing);
    p.project[i] =
        gpu::compute_pipeline(context, "probe project", project, "project", with_environment(p.project_layout), rays);
  }
  // The filters are given no ray count, so one pipeline of each serves all the choices.
  p.filter_spatial =
      gpu::compute_pipeline(context, "probe filter", project, "filter_spatial", with_environment(p.project_layout));
  p.filter_wide =
      gpu::compute_pipeline(context, "probe filter", project, "filter_wide", with_environment(p.project_layout));
  p.integrate = gpu::compute_pipeline(context, "probe integrate",
                                      shaders::module(context.device, "gi/probe_integrate.wgsl"), "main",
                                      with_environment(p.integrate_layout), spread);
  p.reflections = gpu::compute_pipeline(context, "reflections", shaders::module(context.device, "gi/reflections.wgsl"),
                                        "main", with_environment(p.reflections_layout), spread);
  const webgpu::ShaderModule pyramid = shaders::module(context.device, "gi/depth_pyramid.wgsl");
  // The pyramid pipelines have no environment group; encode runs them before it binds one.
  const std::array<WGPUBindGroupLayout, 1> pyramid_layouts = {p.pyramid_layout.get()};
  p.pyramid_copy = gpu::compute_pipeline(context, "depth pyramid copy", pyramid, "copy", pyramid_layouts);
  p.pyramid_reduce = gpu::compute_pipeline(context, "depth pyramid reduce", pyramid, "reduce", pyramid_layouts);
  return p;
}

// Allocates everything that depends on the screen size or ray count and binds it. The bind groups
// refer to the views of this G-buffer and this TAA history, so when those are recreated the
// targets must be made again too.
GiScreenTargets create_targets(const GiScreenPipelines& pipelines, const gpu::GpuContext& context,
                               std::uint32_t width, std::uint32_t height, std::uint32_t probe_rays,
                               const gbuffer::GBuffer& gbuffer, const std::array<WGPUTextureView, 2>& taa_history) {
  // Called for its check alone: an unsupported ray count stops here, before anything is allocated.
  ray_choice(probe_rays);
  GiScreenTargets t;
  t.size = {std::max(width, 1u), std::max(height, 1u)};
  // Halving rounds down, so a side of 1 would give 0; the floor of 1 keeps the texture size valid.
  t.half_size = {std::max(1u, width / 2), std::max(1u, height / 2)};
  t.grid_size = probe_grid_size(width, height);
  // Both axes are multiplied, so each probe owns a square tile of probe_rays by probe_rays texels.
  // A grid of 240 by 135 with 8 rays would need an atlas of 1920 by 1080.
  t.atlas_size = t.grid_size * probe_rays;
  t.probe_rays = probe_rays;

  t.probe_atlas = gpu::storage_texture(context, "probe atlas", t.atlas_size.x, t.atlas_size.y, RGBA16);
  // The first factor is widened to 64 bits so that the product cannot wrap at 32 bits. The floor
  // of 16 bytes keeps the buffers from being empty, as a zero-sized binding is not valid.
  const std::uint64_t probe_bytes =
      std::max<std::uint64_t>(std::uint64_t{t.grid_size.x} * t.grid_size.y * PROBE_SIZE, 16);
  t.probes = objects::buffer(context, "probes", probe_bytes, WGPUBufferUsage_Storage);
  t.probes_scratch = objects::buffer(context, "probes scratch", probe_bytes, WGPUBufferUsage_Storage);
  for (std::uint32_t i = 0; i < 2; ++i) {
    t.diffuse[i] = gpu::storage_texture(context, fmt::format("gi diffuse {}", i), t.size.x, t.size.y, RGBA16);
    t.diffuse_depth[i] =
        gpu::storage_texture(context, fmt::format("gi diffuse depth {}", i), t.size.x, t.size.y, R32);
    t.reflections[i] =
        gpu::storage_texture(context, fmt::format("gi reflections {}", i), t.half_size.x, t.half_size.y, RGBA16);
  }
  t.pyramid_levels = pyramid_levels(width, height);
  const glm::uvec2 padded = pyramid_size(width, height);
  t.depth_pyramid = objects::texture(context, "depth pyramid",
                                     {WGPUTextureDimension_2D, padded.x, padded.y, 1, t.pyramid_levels}, R32,
                                     WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding);
  t.depth_pyramid_view = objects::view(t.depth_pyramid, WGPUTextureViewDimension_2D);
  // One group for each pyramid level, in the order encode walks them: the first takes the
  // G-buffer's depth, the later ones are reduced from the pyramid itself.
  t.pyramid_groups = gi_screen::pyramid_bind_groups(t.pyramid_levels, padded.x, padded.y, context, t.depth_pyramid,
                                                    pipelines.pyramid_layout, gbuffer.depth.view);

  const gpu::Resource normals = view_of(gbuffer.normal);
  const gpu::Resource depth = view_of(gbuffer.depth);
  const gpu::Resource motion = view_of(gbuffer.motion);
  const gpu::Resource pyramid = gpu::Resource::of(t.depth_pyramid_view);
  // Group c writes the images with index c and reads those with index 1 - c. With c = 0, integrate
  // reads diffuse 1 and its distances and writes diffuse 0. The TAA history is picked by c itself,
  // so the caller's array has to be ordered for the same parity.
  for (std::uint32_t c = 0; c < 2; ++c) {
    const gpu::Resource history = view_of(taa_history[c]);
    const std::array<gpu::Resource, 6> trace = {normals, depth, history, view_of(t.probe_atlas), motion, pyramid};
    t.trace_groups[c] = gpu::bind_group(context, "probe trace", pipelines.trace_layout, trace);
    const std::array<gpu::Resource, 8> integrate = {normals,
                                                    depth,
                                                    motion,
                                                    view_of(t.diffuse[1 - c]),
                                                    gpu::Resource::of(t.probes),
                                                    view_of(t.diffuse[c]),
                                                    view_of(t.diffuse_depth[1 - c]),
                                                    view_of(t.diffuse_depth[c])};
    t.integrate_groups[c] = gpu::bind_group(context, "probe integrate", pipelines.integrate_layout, integrate);
    // The last entry is diffuse[c], not the history: reflections use the irradiance that integrate
    // wrote earlier in the same frame.
    const std::array<gpu::Resource, 8> reflections = {normals, depth, motion, history, view_of(t.reflections[1 - c]),
                                                      view_of(t.reflections[c]), pyramid, view_of(t.diffuse[c])};
    t.reflection_groups[c] = gpu::bind_group(context, "reflections", pipelines.reflections_layout, reflections);
  }
  // The input and output must be different buffers, since WebGPU forbids one dispatch to bind a
  // buffer both as read-only and as writable storage.
  const auto project_group = [&](const webgpu::Buffer& in, const webgpu::Buffer& out) {
    const std::array<gpu::Resource, 5> resources = {normals, depth, view_of(t.probe_atlas), gpu::Resource::of(in),
                                                    gpu::Resource::of(out)};
    return gpu::bind_group(context, "probe project", pipelines.project_layout, resources);
  };
  // Each pass writes the buffer that the next one reads: project fills probes, filter_spatial goes
  // from probes to scratch, and filter_wide goes from scratch back to probes. The result has to
  // end in probes, because integrate is bound to that one.
  t.project_group = project_group(t.probes_scratch, t.probes);
  t.filter_spatial_group = project_group(t.probes, t.probes_scratch);
  t.filter_wide_group = project_group(t.probes_scratch, t.probes);
  return t;
}

// Records the whole chain into one compute pass. Each dispatch sees the writes of those before it,
// so the order of the calls is the data flow. The parity must alternate from frame to frame, as a
// running frame count does, or the history read would not be the last one written.
void encode(const GiScreenPipelines& pipelines, const webgpu::CommandEncoder& encoder, const GiScreenTargets& targets,
            const webgpu::BindGroup& environment, std::uint32_t parity) {
  const std::size_t rays = ray_choice(targets.probe_rays);
  const std::uint32_t c = parity % 2;
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("screen gi");
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  const auto run = [&](const webgpu::ComputePipeline& pipeline, const webgpu::BindGroup& group, glm::uvec2 over) {
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    dispatch_over(pass, over.x, over.y);
  };

  // The pyramid comes first because trace and reflections read it. Its levels must run from fine
  // to coarse, as each reduction depends on the level before.
  for (std::size_t level = 0; level < targets.pyramid_groups.size(); ++level) {
    const LevelGroup& g = targets.pyramid_groups[level];
    run(level == 0 ? pipelines.pyramid_copy : pipelines.pyramid_reduce, g.group, {g.width, g.height});
  }
  // run sets group 0 alone, so this binding stays in force for all the dispatches that follow.
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  // The area differs by pass: tracing covers atlas texels, the next three cover probes, integrate
  // covers full-size pixels and reflections half-size ones.
  run(pipelines.trace[rays], targets.trace_groups[c], targets.atlas_size);
  run(pipelines.project[rays], targets.project_group, targets.grid_size);
  run(pipelines.filter_spatial, targets.filter_spatial_group, targets.grid_size);
  run(pipelines.filter_wide, targets.filter_wide_group, targets.grid_size);
  run(pipelines.integrate, targets.integrate_groups[c], targets.size);
  run(pipelines.reflections, targets.reflection_groups[c], targets.half_size);
  wgpuComputePassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::gi::screen
