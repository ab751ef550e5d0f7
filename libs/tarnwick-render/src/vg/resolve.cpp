#include "tarnwick/render/vg/resolve.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::vg::resolve {

namespace {

constexpr std::string_view RESOLVE_PATH = "vg/resolve.wgsl";
constexpr std::string_view DEPTH_PATH = "vg/resolve_depth.wgsl";

// The band bindings of a banded pool after the single pool's: the second
// cluster buffer, the third band and one per spare band in use.
std::uint32_t band_bindings(const regions::RegionPlan& plan) {
  return 2 + (shaders::band_count(regions::band_plan(plan)) - 3);
}

webgpu::BindGroupLayout data_layout(const gpu::GpuContext& context,
                                    const std::optional<regions::RegionPlan>& region_plan) {
  LayoutEntries e(WGPUShaderStage_Compute);
  e.uniform();
  for (std::uint32_t b = 1; b <= 8; ++b) e.storage(true);
  e.texture(WGPUTextureSampleType_UnfilterableFloat).texture(WGPUTextureSampleType_UnfilterableFloat);
  if (region_plan) {
    e.skip_to(DATA_BAND_BINDING);
    for (std::uint32_t i = 0; i < band_bindings(*region_plan); ++i) e.storage(true);
  }
  return e.finish(context, "resolve data");
}

webgpu::BindGroupLayout output_layout(const gpu::GpuContext& context, bool separate_depth, bool glow_maps) {
  LayoutEntries e(WGPUShaderStage_Compute);
  const auto output = [&e](WGPUTextureFormat format) {
    e.storage_texture(format, WGPUStorageTextureAccess_WriteOnly);
  };
  for (std::uint32_t b : output_bindings(separate_depth, glow_maps)) {
    e.skip_to(b);
    switch (b) {
      case 0: output(WGPUTextureFormat_RGBA8Unorm); break;
      case 1:
      case 2: output(WGPUTextureFormat_RGBA16Float); break;
      case 3: output(WGPUTextureFormat_RG32Float); break;
      case OUTPUT_DEPTH_BINDING: output(WGPUTextureFormat_R32Float); break;
      case OUTPUT_SAMPLER_BINDING: e.sampler(WGPUSamplerBindingType_Filtering); break;
      default: e.texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray); break;
    }
  }
  return e.finish(context, "resolve output");
}

webgpu::ComputePipeline variant_pipeline(const ResolvePipelines& p, const gpu::GpuContext& context,
                                         const Variant& variant) {
  const std::array<WGPUBindGroupLayout, 4> layouts = {p.data_layout.get(), p.output_layout.get(),
                                                      p.waterline_layout.get(), p.rain_layout.get()};
  const std::array<std::pair<std::string, double>, 3> constants{
      gpu::spread_runs(context), std::pair<std::string, double>{"WET_SURFACES", variant.wet ? 1.0 : 0.0},
      std::pair<std::string, double>{"DEBUG_VIEWS", variant.debug ? 1.0 : 0.0}};
  return gpu::compute_pipeline(context, "resolve", p.module, "main", layouts, constants);
}

}  // namespace

std::vector<std::uint32_t> output_bindings(bool separate_depth, bool glow_maps) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t b = 0; b < OUTPUT_GLOW_BINDING + (glow_maps ? 1 : 0); ++b)
    if (b != OUTPUT_DEPTH_BINDING || !separate_depth) out.push_back(b);
  return out;
}

ResolvePipelines build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& waterline_layout,
                       const webgpu::BindGroupLayout& rain_layout, bool any_skinned, bool any_sways,
                       const std::optional<regions::RegionPlan>& region_plan, bool glow_maps, Variant variant,
                       bool layered) {
  ResolvePipelines p;
  p.separate_depth = context.fallbacks.separate_depth;
  p.glow_maps = glow_maps;
  p.region_plan = region_plan;
  p.data_layout = data_layout(context, region_plan);
  p.output_layout = output_layout(context, p.separate_depth, glow_maps);

  std::optional<shaders::BandPlan> bands;
  if (region_plan) bands = regions::band_plan(*region_plan);
  std::string text =
      shaders::expand_for(RESOLVE_PATH, any_skinned, any_sways, bands ? &*bands : nullptr, regions::band_rewrite);
  if (!glow_maps) text = shaders::strip_section(text, "glow");
  // About a fifth less for a CPU driver to compile.
  if (!layered) text = shaders::strip_section(text, "layered");
  if (p.separate_depth) text = shaders::strip_section(text, "depth");
  p.module = shaders::module_from_text(context.device, text, RESOLVE_PATH);
  p.waterline_layout = waterline_layout;
  p.rain_layout = rain_layout;
  p.variant = variant;
  p.resolve = variant_pipeline(p, context, variant);

  if (p.separate_depth) {
    p.depth_layout = LayoutEntries(WGPUShaderStage_Compute)
                         .uniform()
                         .storage(true)
                         .storage_texture(WGPUTextureFormat_R32Float, WGPUStorageTextureAccess_WriteOnly)
                         .finish(context, "resolve depth");
    const webgpu::ShaderModule depth_module =
        shaders::module_from_text(context.device, shaders::source(DEPTH_PATH), DEPTH_PATH);
    const std::array<WGPUBindGroupLayout, 1> depth_layouts = {p.depth_layout.get()};
    p.depth = gpu::compute_pipeline(context, "resolve depth", depth_module, "main", depth_layouts);
  }
  return p;
}

void serve(ResolvePipelines& pipelines, const gpu::GpuContext& context, const Variant& needed) {
  if (pipelines.variant.covers(needed)) return;
  const Variant grown{pipelines.variant.wet || needed.wet, pipelines.variant.debug || needed.debug};
  pipelines.resolve = variant_pipeline(pipelines, context, grown);
  pipelines.variant = grown;
}

ResolveBindGroups targets(const ResolvePipelines& pipelines, const gpu::GpuContext& context,
                          const webgpu::Buffer& frame_uniform, const scene::GpuScene& gpu_scene,
                          const raster::VisibilityBuffer& visibility, const culling::CullResources& main_cull,
                          const gbuffer::GBuffer& gbuffer) {
  using gpu::Resource;
  ResolveBindGroups groups;

  std::vector<Resource> data = {
      Resource::of(frame_uniform),        Resource::of(visibility.depth),     Resource::of(visibility.ids),
      Resource::of(main_cull.visible),    Resource::of(gpu_scene.instances),      Resource::of(gpu_scene.clusters),
      Resource::of(gpu_scene.pool_near),      Resource::of(gpu_scene.pool_middle),    Resource::of(gpu_scene.materials),
      Resource::of(gpu_scene.skin.bone_texture().view), Resource::of(gpu_scene.wind_field.view)};
  if (pipelines.region_plan) {
    if (!gpu_scene.clusters_more || !gpu_scene.pool_far) fatal("a banded resolve needs the scene's banded pool");
    data.push_back(Resource::of(*gpu_scene.clusters_more));
    data.push_back(Resource::of(*gpu_scene.pool_far));
    const std::uint32_t spares = band_bindings(*pipelines.region_plan) - 2;
    if (gpu_scene.pool_spares.size() < spares) fatal("a banded resolve needs every spare band of the scene's pool");
    for (std::uint32_t i = 0; i < spares; ++i) data.push_back(Resource::of(gpu_scene.pool_spares[i]));
  }
  groups.data = gpu::bind_group(context, "resolve data", pipelines.data_layout, data);

  const scene::MaterialTextures& t = gpu_scene.textures;
  std::vector<Resource> output = {Resource::of(gbuffer.albedo.view), Resource::of(gbuffer.normal.view),
                                  Resource::of(gbuffer.emissive.view), Resource::of(gbuffer.motion.view)};
  if (!pipelines.separate_depth) output.push_back(Resource::of(gbuffer.depth.view));
  output.push_back(Resource::of(gpu_scene.material_sampler));
  for (const scene::TextureTier* tier : {&t.base, &t.middle, &t.top}) {
    output.push_back(Resource::of(tier->color_view));
    output.push_back(Resource::of(tier->normal_view));
    output.push_back(Resource::of(tier->data_view));
  }
  if (pipelines.glow_maps) {
    if (!gpu_scene.glow_maps) fatal("a resolve built with emissive maps needs the scene's glow maps");
    output.push_back(Resource::of(gpu_scene.glow_maps->view));
  }
  groups.output = pipelines.separate_depth
                      ? gpu::bind_group_skipping(context, "resolve output", pipelines.output_layout, output,
                                                 OUTPUT_DEPTH_BINDING)
                      : gpu::bind_group(context, "resolve output", pipelines.output_layout, output);

  if (pipelines.separate_depth) {
    const std::array<Resource, 3> depth = {Resource::of(frame_uniform), Resource::of(visibility.depth),
                                           Resource::of(gbuffer.depth.view)};
    groups.depth = gpu::bind_group(context, "resolve depth", pipelines.depth_layout, depth);
  }
  return groups;
}

void dispatch(const ResolvePipelines& pipelines, const webgpu::CommandEncoder& encoder,
              const ResolveBindGroups& groups, const webgpu::BindGroup& waterline_group,
              const webgpu::BindGroup& rain_group, std::uint32_t width, std::uint32_t height) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("resolve");
  const webgpu::ComputePassEncoder pass =
      webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  const std::uint32_t x = groups_across(width);
  const std::uint32_t y = groups_across(height);
  wgpuComputePassEncoderSetPipeline(pass.get(), pipelines.resolve.get());
  const std::array<WGPUBindGroup, 4> bound = {groups.data.get(), groups.output.get(), waterline_group.get(),
                                              rain_group.get()};
  for (std::uint32_t g = 0; g < bound.size(); ++g)
    wgpuComputePassEncoderSetBindGroup(pass.get(), g, bound[g], 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, (y + BLOCKS_DOWN - 1) / BLOCKS_DOWN, 1);
  if (pipelines.depth.get() != nullptr && groups.depth.get() != nullptr) {
    wgpuComputePassEncoderSetPipeline(pass.get(), pipelines.depth.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, groups.depth.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, 1);
  }
  wgpuComputePassEncoderEnd(pass.get());
}

void encode_frame(ResolvePipelines& pipelines, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const Variant& needed, const ResolveBindGroups& groups, const webgpu::BindGroup& waterline_group,
                  const webgpu::BindGroup& rain_group, std::uint32_t width, std::uint32_t height) {
  serve(pipelines, context, needed);
  dispatch(pipelines, encoder, groups, waterline_group, rain_group, width, height);
}

}  // namespace tarnwick::render::vg::resolve
