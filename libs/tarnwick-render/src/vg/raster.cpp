/*
 * Builds the pipelines, bind groups and targets for rasterising culled clusters, and records the
 * passes that use them. build fixes the layouts, and bind_groups must then list its resources in
 * the same order. The main view goes through dispatch into a pair of storage buffers, one for
 * depth and one for ids. The depth path goes through software_depth_dispatch into one buffer of
 * words, which draw_software_depth then merges into a depth attachment. Both paths take their
 * workload from the indirect arguments in the cull resources and pick their view by a dynamic
 * offset into the view slots.
 */
#include "tarnwick/render/vg/raster.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/views.h"

namespace tarnwick::render::vg::raster {

// Makes a render pipeline whose fragments leave nothing in the colour target; their results go out
// through the storage buffers in group 1. It serves both the plain and the masked hardware raster,
// which differ in entry points and layouts.
webgpu::RenderPipeline visibility_pipeline(const gpu::GpuContext& context, std::string_view label,
                                           const webgpu::ShaderModule& module, std::string_view vertex_entry,
                                           std::string_view fragment_entry,
                                           std::span<const WGPUBindGroupLayout> layouts) {
  WGPUPipelineLayoutDescriptor layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.label = webgpu::view(label);
  layout_desc.bindGroupLayoutCount = layouts.size();
  layout_desc.bindGroupLayouts = layouts.data();
  const webgpu::PipelineLayout layout =
      webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(context.device.get(), &layout_desc));

  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  target.format = WGPUTextureFormat_R8Unorm;
  // WebGPU wants at least one attachment in a render pass, so a target is declared, but with every
  // channel masked off. Its format must match the dummy texture made in visibility_targets.
  target.writeMask = WGPUColorWriteMask_None;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view(fragment_entry);
  fragment.targetCount = 1;
  fragment.targets = &target;

  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view(vertex_entry);
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.frontFace = WGPUFrontFace_CCW;
  // With no culling, triangles of either winding reach the fragment stage, so frontFace discards
  // nothing.
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return gpu::render_pipeline(context, desc, layouts);
}

namespace {

// One full-screen triangle writing depth only, under the depth maps' test.
webgpu::RenderPipeline merge_pipeline(const gpu::GpuContext& context, const RasterPipelines& p) {
  // Group 0 is the raster layout, so the merge can bind the same raster group and dynamic offset
  // as the passes that filled the words.
  const std::array<WGPUBindGroupLayout, 2> layouts = {p.raster_layout.get(), p.software_depth_merge_layout.get()};
  WGPUPipelineLayoutDescriptor layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.label = webgpu::view("software depth merge");
  layout_desc.bindGroupLayoutCount = layouts.size();
  layout_desc.bindGroupLayouts = layouts.data();
  const webgpu::PipelineLayout layout =
      webgpu::PipelineLayout::adopt(wgpuDeviceCreatePipelineLayout(context.device.get(), &layout_desc));
  const webgpu::ShaderModule module = shaders::module(context.device, "vg/shadow_merge.wgsl");

  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  // A fragment must be strictly nearer to win: over a stored 0.4, a depth of 0.3 is written, while
  // another 0.4 leaves the attachment as it is. This lets the merge combine with geometry already
  // drawn into the same map.
  depth.depthCompare = WGPUCompareFunction_Less;
  // Depth32Float has no stencil part, so the stencil tests pass and the masks are zero.
  depth.stencilFront.compare = WGPUCompareFunction_Always;
  depth.stencilBack.compare = WGPUCompareFunction_Always;
  depth.stencilReadMask = 0;
  depth.stencilWriteMask = 0;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs_main");

  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("software depth merge");
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_main");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.frontFace = WGPUFrontFace_CCW;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return gpu::render_pipeline(context, desc, layouts);
}

}  // namespace

// Creates the layouts before the pipelines that refer to them. The plain pipelines are made in all
// cases and the masked ones on request. The skinning, sway and band choices are compiled into the
// shader text, so a scene that needs different ones needs a new build.
RasterPipelines build(const gpu::GpuContext& context, bool any_masked, bool any_skinned, bool any_sways,
                      const std::optional<regions::RegionPlan>& region_plan) {
  RasterPipelines p;
  const WGPUShaderStage all = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment | WGPUShaderStage_Compute;
  LayoutEntries raster_entries(all);
  // The order of these entries is a contract with the resource list in bind_groups and with the
  // shaders. Adding or moving one here means the same change there.
  raster_entries.uniform(true, PASS_VIEW_SIZE)
      .storage(true)  // instances
      .storage(true)  // clusters
      .storage(true)  // page pool (the near band when banded)
      .storage(true)  // visible list
      .storage(true)  // cull state
      .texture(WGPUTextureSampleType_UnfilterableFloat)   // bone texture
      .texture(WGPUTextureSampleType_UnfilterableFloat);  // wind field
  // Declared outside the block because the module lambda keeps a pointer to it until the last
  // shader is expanded.
  std::optional<shaders::BandPlan> band_plan;
  if (region_plan) {
    band_plan = regions::band_plan(*region_plan);
    p.bands = regions::band_count(*region_plan);
    raster_entries.storage(true);  // clusters, more
    // Starts at 1, as the page pool entry above already holds band 0. With 3 bands the layout has
    // 8 + 1 + 2 = 11 entries, the same number that bind_groups supplies.
    for (std::uint32_t band = 1; band < p.bands; ++band) raster_entries.storage(true);
  }
  p.raster_layout = raster_entries.finish(context, "raster");
  const shaders::BandPlan* bands = band_plan ? &*band_plan : nullptr;
  const auto module = [&](std::string_view path) {
    return shaders::module_from_text(
        context.device, shaders::expand_for(path, any_skinned, any_sways, bands, regions::band_rewrite), path);
  };
  // The vertex stage is left out because WebGPU does not allow writable storage buffers there.
  p.visibility_layout = LayoutEntries(WGPUShaderStage_Fragment | WGPUShaderStage_Compute)
                            .storage(false)
                            .storage(false)
                            .finish(context, "visibility");

  p.software_module = module("vg/raster_sw.wgsl");
  p.hardware_module = module("vg/raster_hw_fragment.wgsl");
  const std::array<WGPUBindGroupLayout, 2> layouts = {p.raster_layout.get(), p.visibility_layout.get()};
  p.software = gpu::compute_pipeline(context, "software raster", p.software_module, "main", layouts);
  p.hardware = visibility_pipeline(context, "hardware raster", p.hardware_module, "vs_visibility", "fs_visibility",
                                   layouts);

  // The same buffer of words gets two layouts: writable for the compute passes that fill it, and
  // read-only for the fragment stage that merges it.
  p.software_depth_layout = LayoutEntries(WGPUShaderStage_Compute).storage(false).finish(context, "software depth");
  p.software_depth_merge_layout =
      LayoutEntries(WGPUShaderStage_Fragment).storage(true).finish(context, "software depth merge");
  // Keeps a view uniform with a dynamic offset at the front, like the raster layout, so that one
  // slot offset serves both kinds of pass.
  p.speck_layout = LayoutEntries(WGPUShaderStage_Compute)
                       .uniform(true, PASS_VIEW_SIZE)
                       .storage(true)  // specks
                       .storage(true)  // cull state
                       .finish(context, "depth specks");
  const std::array<WGPUBindGroupLayout, 2> depth_layouts = {p.raster_layout.get(), p.software_depth_layout.get()};
  p.software_depth = gpu::compute_pipeline(context, "software depth raster", module("vg/raster_sw_depth.wgsl"),
                                           "main", depth_layouts);
  const std::array<WGPUBindGroupLayout, 2> speck_layouts = {p.speck_layout.get(), p.software_depth_layout.get()};
  // Loaded without the expansion used for the raster shaders, since its layout has no instances,
  // clusters or page pool for skinning, sway or bands to act on.
  p.specks = gpu::compute_pipeline(context, "depth specks", shaders::module(context.device, "vg/speck_depth.wgsl"),
                                   "main", speck_layouts);
  // Reads the raster and merge layouts out of p, so both must be set by now.
  p.merge = merge_pipeline(context, p);
  // Without masked materials the masked handles stay empty and p.masked keeps its default.
  // bind_groups and the dispatch functions test that flag before they touch those handles.
  if (!any_masked) return p;
  p.masked = true;
  // Becomes group 2 in each masked pipeline. Groups 0 and 1 stay as in the plain ones, so a pass
  // can switch from plain to masked and just add this group.
  p.masked_layout = LayoutEntries(all)
                        .storage(true)  // materials
                        .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray)
                        .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray)
                        .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray)
                        .sampler(WGPUSamplerBindingType_Filtering)
                        .finish(context, "masked raster");
  const std::array<WGPUBindGroupLayout, 3> masked_layouts = {p.raster_layout.get(), p.visibility_layout.get(),
                                                             p.masked_layout.get()};
  const webgpu::ShaderModule masked_software = module("vg/raster_sw_masked.wgsl");
  p.masked_hardware_module = module("vg/raster_hw_masked.wgsl");
  p.masked_software =
      gpu::compute_pipeline(context, "masked software raster", masked_software, "main", masked_layouts);
  p.masked_hardware = visibility_pipeline(context, "masked hardware raster", p.masked_hardware_module, "vs_masked",
                                          "fs_masked", masked_layouts);
  // Same as the masked visibility layouts except for group 1, where the depth words replace the
  // depth and id pair.
  const std::array<WGPUBindGroupLayout, 3> masked_depth_layouts = {p.raster_layout.get(), p.software_depth_layout.get(),
                                                                   p.masked_layout.get()};
  p.masked_software_depth = gpu::compute_pipeline(context, "masked software depth raster",
                                                  module("vg/raster_sw_depth_masked.wgsl"), "main",
                                                  masked_depth_layouts);
  return p;
}

// Builds the groups that stay the same for every view slot. The choice of view is left to the
// dynamic offset given at bind time, so one set of groups serves all slots.
RasterBindGroups bind_groups(const RasterPipelines& pipelines, const gpu::GpuContext& context,
                             const webgpu::Buffer& view_slots, const SceneBindings& scene,
                             const culling::CullResources& cull, const MaskedBindings& masked,
                             const regions::BandBindings& bands) {
  // The code below indexes bands.pools up to the band count the layout was built with, so a
  // mismatch has to stop here.
  if (pipelines.bands != 0 && (!bands.banded() || bands.pools.size() != pipelines.bands))
    fatal("a banded raster binds {} pool bands and the second cluster binding", pipelines.bands);
  std::vector<gpu::Resource> resources = {
      gpu::Resource::of(view_slots, 0, PASS_VIEW_SIZE),
      gpu::Resource{scene.instances},
      gpu::Resource{scene.clusters},
      gpu::Resource{pipelines.bands != 0 ? bands.pools[0] : scene.pool},
      gpu::Resource::of(cull.visible),
      gpu::Resource::of(cull.state),
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.bones, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.wind_field, nullptr},
  };
  if (pipelines.bands != 0) {
    // The second cluster binding comes before bands 1 and up, in the order in which build appended
    // them.
    resources.push_back(gpu::Resource{bands.clusters_more});
    for (std::uint32_t band = 1; band < pipelines.bands; ++band) resources.push_back(gpu::Resource{bands.pools[band]});
  }
  RasterBindGroups groups;
  groups.raster = gpu::bind_group(context, "raster", pipelines.raster_layout, resources);
  const std::array<gpu::Resource, 3> speck_resources = {gpu::Resource::of(view_slots, 0, PASS_VIEW_SIZE),
                                                        gpu::Resource::of(cull.retry), gpu::Resource::of(cull.state)};
  groups.specks = gpu::bind_group(context, "depth specks", pipelines.speck_layout, speck_resources);
  if (pipelines.masked) {
    // Materials first, then the three texture arrays, then the sampler, as in masked_layout.
    const std::array<gpu::Resource, 5> masked_resources = {
        gpu::Resource{masked.materials},
        gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, masked.base_colors, nullptr},
        gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, masked.middle_colors, nullptr},
        gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, masked.top_colors, nullptr},
        gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, nullptr, masked.sampler},
    };
    groups.masked = gpu::bind_group(context, "masked raster", pipelines.masked_layout, masked_resources);
  }
  return groups;
}

// The buffers and the dummy texture depend on the view size, so a resize calls for a new
// VisibilityBuffer. The layout comes from pipelines, so the group fits the pipelines built with
// it.
VisibilityBuffer visibility_targets(const gpu::GpuContext& context, const RasterPipelines& pipelines,
                                    std::uint32_t width, std::uint32_t height) {
  VisibilityBuffer v;
  v.width = width;
  v.height = height;
  // One 32-bit word per pixel: 1920 x 1080 gives 8,294,400 bytes. The 4ull makes the product
  // 64-bit from the first factor, so large sizes do not wrap, and an empty view still gets 16
  // bytes.
  const std::uint64_t size = std::max<std::uint64_t>(4ull * width * height, 16);
  const auto make = [&](const char* label) {
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = webgpu::view(label);
    desc.size = size;
    // CopyDst is what clear_depth needs to clear the buffer.
    desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
    return gpu::create_buffer(context, desc);
  };
  v.depth = make("visibility depth");
  v.ids = make("visibility ids");
  // Depth takes binding 0 and ids binding 1; swapping them would still pass validation, as both
  // are storage buffers of equal size.
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(v.depth), gpu::Resource::of(v.ids)};
  v.group = gpu::bind_group(context, "visibility", pipelines.visibility_layout, resources);

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("visibility dummy target");
  // A texture cannot have a zero extent, so a 0 x 0 view gets a 1 x 1 target. Otherwise the dummy
  // has the size of the view, because the attachment's size sets the area in which the hardware
  // raster produces fragments.
  desc.size = {std::max(width, 1u), std::max(height, 1u), 1};
  desc.format = WGPUTextureFormat_R8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  v.dummy.texture = gpu::create_texture(context, desc);
  v.dummy.view = webgpu::TextureView::adopt(wgpuTextureCreateView(v.dummy.texture.get(), nullptr));
  v.dummy.width = desc.size.width;
  v.dummy.height = desc.size.height;
  v.dummy.format = desc.format;
  v.dummy.usage = desc.usage;
  return v;
}

// Zeroes the depth words and leaves the ids as they were. dispatch does not clear, so this belongs
// before the first dispatch of a frame and not between its phases, where it would drop the depth
// of the first. It must be recorded outside any pass.
void clear_depth(const webgpu::CommandEncoder& encoder, const VisibilityBuffer& visibility) {
  wgpuCommandEncoderClearBuffer(encoder.get(), visibility.depth.get(), 0, WGPU_WHOLE_SIZE);
}

// Records the software raster, the masked software raster if there is one, and then a render pass
// for the hardware raster. They all bind the same visibility group, so their results gather in one
// pair of buffers. The amount of work is read from the arguments on the GPU, so the passes are
// recorded even when culling leaves nothing to draw.
void dispatch(const RasterPipelines& pipelines, const webgpu::CommandEncoder& encoder, const RasterBindGroups& groups,
              std::uint32_t slot, const culling::CullResources& cull, const VisibilityBuffer& visibility) {
  const std::uint32_t offset = slot_offset(slot);
  {
    WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    desc.label = webgpu::view("software raster");
    const webgpu::ComputePassEncoder pass =
        webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipelines.software.get());
    // The single dynamic offset belongs to the view uniform, the one dynamic entry in the raster
    // layout.
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, groups.raster.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 1, visibility.group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), cull.arguments.get(), culling::ARGS_SOFTWARE);
    // A pass must end before the encoder can open the next one.
    wgpuComputePassEncoderEnd(pass.get());
  }
  if (pipelines.masked) {
    WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    desc.label = webgpu::view("masked software raster");
    const webgpu::ComputePassEncoder pass =
        webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipelines.masked_software.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, groups.raster.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 1, visibility.group.get(), 0, nullptr);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 2, groups.masked.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), cull.arguments.get(),
                                                     culling::ARGS_MASKED_SOFTWARE);
    wgpuComputePassEncoderEnd(pass.get());
  }
  WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  attachment.view = visibility.dummy.view.get();
  // The colour contents matter to nobody, so they are cleared on load and dropped at the end,
  // which spares loading and storing them.
  attachment.loadOp = WGPULoadOp_Clear;
  attachment.storeOp = WGPUStoreOp_Discard;
  attachment.clearValue = {0.0, 0.0, 0.0, 1.0};
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("hardware raster");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &attachment;
  const webgpu::RenderPassEncoder pass =
      webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipelines.hardware.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, groups.raster.get(), 1, &offset);
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, visibility.group.get(), 0, nullptr);
  wgpuRenderPassEncoderDrawIndirect(pass.get(), cull.arguments.get(), culling::ARGS_DRAW);
  // Groups 0 and 1 remain bound across the pipeline change because both layouts begin with the
  // same two, so group 2 is all that has to be added.
  if (pipelines.masked) {
    wgpuRenderPassEncoderSetPipeline(pass.get(), pipelines.masked_hardware.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 2, groups.masked.get(), 0, nullptr);
    wgpuRenderPassEncoderDrawIndirect(pass.get(), cull.arguments.get(), culling::ARGS_MASKED_DRAW);
  }
  wgpuRenderPassEncoderEnd(pass.get());
}

// One buffer is bound twice, as writable words for the compute passes and as read-only words for
// the merge, so nothing is copied between the two steps.
SoftwareDepthTargets software_depth_targets(const RasterPipelines& pipelines, const gpu::GpuContext& context,
                                            std::uint32_t width, std::uint32_t height) {
  SoftwareDepthTargets t;
  t.width = width;
  t.height = height;
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("software depth");
  // Sized like the visibility buffers: one word per pixel, computed in 64 bits, and at least 16
  // bytes.
  desc.size = std::max<std::uint64_t>(4ull * width * height, 16);
  desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  t.words = gpu::create_buffer(context, desc);
  const std::array<gpu::Resource, 1> words = {gpu::Resource::of(t.words)};
  t.group = gpu::bind_group(context, "software depth", pipelines.software_depth_layout, words);
  t.merge = gpu::bind_group(context, "software depth merge", pipelines.software_depth_merge_layout, words);
  return t;
}

// Fills targets with depth from the plain, masked and speck passes, all writing through the same
// group 1. It records no clear of the words, so earlier contents stay in place. It has to be
// recorded before the render pass in which draw_software_depth reads them, since a compute pass
// cannot open inside a render pass.
void software_depth_dispatch(const RasterPipelines& pipelines, const webgpu::CommandEncoder& encoder,
                             const RasterBindGroups& groups, std::uint32_t slot, const culling::CullResources& cull,
                             const SoftwareDepthTargets& targets) {
  const std::uint32_t offset = slot_offset(slot);
  // group0 must have exactly one dynamic offset, which holds for both the raster and the speck
  // group. A null group2 means that the pipeline has just two groups.
  const auto pass = [&](std::string_view label, const webgpu::ComputePipeline& pipeline, const webgpu::BindGroup& group0,
                        const webgpu::BindGroup* group2, std::uint64_t arguments) {
    WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    desc.label = webgpu::view(label);
    const webgpu::ComputePassEncoder p =
        webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
    wgpuComputePassEncoderSetPipeline(p.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(p.get(), 0, group0.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(p.get(), 1, targets.group.get(), 0, nullptr);
    if (group2 != nullptr) wgpuComputePassEncoderSetBindGroup(p.get(), 2, group2->get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(p.get(), cull.arguments.get(), arguments);
    wgpuComputePassEncoderEnd(p.get());
  };
  pass("software depth raster", pipelines.software_depth, groups.raster, nullptr, culling::ARGS_SOFTWARE);
  // Also tests the group itself, so groups built without the masked part skip this pass instead of
  // binding an empty handle.
  if (pipelines.masked && groups.masked) {
    pass("masked software depth raster", pipelines.masked_software_depth, groups.raster, &groups.masked,
         culling::ARGS_MASKED_SOFTWARE);
  }
  // Uses its own group 0 with the view, the retry list and the cull state, yet the same slot
  // offset and the same words as the rasters above.
  pass("depth specks", pipelines.specks, groups.specks, nullptr, culling::ARGS_SPECK);
}

// Draws into a render pass that the caller has open. To fit the merge pipeline, that pass needs a
// Depth32Float attachment, one sample and no colour attachments. It leaves its own pipeline and
// groups 0 and 1 bound, so a caller that goes on drawing must set its own again.
void draw_software_depth(const RasterPipelines& pipelines, const webgpu::RenderPassEncoder& pass,
                         const RasterBindGroups& groups, std::uint32_t slot, const culling::CullResources& cull,
                         const SoftwareDepthTargets& targets) {
  const std::uint32_t offset = slot_offset(slot);
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipelines.merge.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, groups.raster.get(), 1, &offset);
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, targets.merge.get(), 0, nullptr);
  wgpuRenderPassEncoderDrawIndirect(pass.get(), cull.arguments.get(), culling::ARGS_MERGE);
}

// Runs culling, raster and pyramid twice on the same encoder. The second culling is recorded after
// the first pyramid, and the second raster adds to the visibility buffers that the first one
// filled. The order within a phase matters, as dispatch uses the arguments in main_cull that
// run_view was just given.
void draw_main_view(const culling::CullPipelines& cull, const RasterPipelines& raster,
                    const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& scene_group,
                    const SceneBindings& bindings, const culling::CullResources& main_cull,
                    const RasterBindGroups& raster_groups, const VisibilityBuffer& visibility, const hzb::Hzb& pyramid,
                    profiler::GpuProfiler& timing) {
  for (std::uint32_t phase = 0; phase < 2; ++phase) {
    // Phase 0 marks 13 before culling and 14 before raster; phase 1 marks 15 and 16. Mark 15
    // therefore falls after the first pyramid, and no mark is set here after the second.
    timing.mark(encoder, phase == 0 ? 13 : 15);
    culling::run_view(cull, encoder, scene_group, bindings, phase, main_cull, phase == 1);
    timing.mark(encoder, phase == 0 ? 14 : 16);
    // The phase also serves as the view slot, so slots 0 and 1 must both hold the main view's data
    // before the commands run.
    dispatch(raster, encoder, raster_groups, phase, main_cull, visibility);
    hzb::dispatch(pyramid, encoder);
  }
}

}  // namespace tarnwick::render::vg::raster
