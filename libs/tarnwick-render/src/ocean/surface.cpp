/*
 * Draws the sea in two steps: a raster pass puts the wave patches into the water depth and calm
 * targets, then a compute pass combines that layer with the lit scene into new colour, depth and
 * motion. build makes the pipelines, meshes and buffers, and create_targets the textures that
 * depend on size. Each frame update_patches has to come before encode, because it uploads the
 * patches and uniform and sets the counts that encode draws by. Generation numbers on the waves
 * and targets tell encode when its cached bind groups are stale.
 */
#include "tarnwick/render/ocean/surface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numbers>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::ocean::surface {

namespace {

// Atomic, so that targets made on different threads still get different numbers. Counting starts
// at 1, which leaves 0 out of the numbers handed out.
std::atomic<std::uint64_t> next_targets{1};
std::atomic<std::uint64_t> next_surface{1};

// Has to agree with the workgroup side in the shade shader, since encode derives its dispatch from
// it.
constexpr std::uint32_t GROUP_SIDE = 8;
constexpr auto UNFILTERED = WGPUTextureSampleType_UnfilterableFloat;
constexpr auto FILTERED = WGPUTextureSampleType_Float;
constexpr auto WRITE = WGPUStorageTextureAccess_WriteOnly;

gpu::TextureTarget water_target(const gpu::GpuContext& context, std::string_view label, std::uint32_t width,
                                std::uint32_t height, WGPUTextureFormat format, WGPUTextureUsage extra) {
  // The render attachment usage is needed by water calm, which is the colour attachment of the
  // raster pass.
  return gpu::storage_texture(context, label, width, height, format, WGPUTextureUsage_RenderAttachment | extra);
}

// A buffer created mapped and filled with `words`.
webgpu::Buffer filled_buffer(const gpu::GpuContext& context, std::string_view label,
                             const std::vector<std::uint32_t>& words, WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = words.size() * 4;
  desc.usage = usage;
  // Mapping at creation lets the contents be written directly, so usage needs no copy flag. WebGPU
  // wants the size of such a buffer to be a multiple of 4, which whole 32-bit words keep.
  desc.mappedAtCreation = true;
  auto buffer = gpu::create_buffer(context, desc);
  std::memcpy(wgpuBufferGetMappedRange(buffer.get(), 0, desc.size), words.data(), desc.size);
  // The queue may not use a buffer while it is mapped, so this must come before the first draw.
  wgpuBufferUnmap(buffer.get());
  return buffer;
}

PatchMesh patch_mesh(const gpu::GpuContext& context, std::uint32_t cells) {
  const grid::PatchMesh mesh = grid::patch_mesh(cells);
  PatchMesh m;
  m.vertices = filled_buffer(context, "ocean patch vertices", mesh.vertices, WGPUBufferUsage_Vertex);
  m.indices = filled_buffer(context, "ocean patch indices", mesh.indices, WGPUBufferUsage_Index);
  // Six indices for each cell: 64 cells a side give 24576.
  m.index_count = static_cast<std::uint32_t>(mesh.indices.size());
  return m;
}

webgpu::RenderPipeline surface_pipeline(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout) {
  const webgpu::ShaderModule module = shaders::module(context.device, "ocean/surface.wgsl");
  const WGPUBindGroupLayout raw = layout.get();
  const webgpu::PipelineLayout pipeline_layout = objects::pipeline_layout(context, "ocean surface", std::span(&raw, 1));

  std::array<WGPUVertexAttribute, 4> attributes{};
  // Slot 0 steps by vertex and carries a grid column and row. Slot 1 steps by patch and carries
  // the corner at byte 0, the width at 8, and the level and cell count at 12. These offsets must
  // follow the field order of grid::Patch, and the locations 0 to 3 must match the vertex shader.
  attributes[0] = {nullptr, WGPUVertexFormat_Uint32x2, 0, 0};
  attributes[1] = {nullptr, WGPUVertexFormat_Float32x2, 0, 1};
  attributes[2] = {nullptr, WGPUVertexFormat_Float32, 8, 2};
  attributes[3] = {nullptr, WGPUVertexFormat_Uint32x2, 12, 3};
  std::array<WGPUVertexBufferLayout, 2> buffers{};
  buffers[0] = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  buffers[0].stepMode = WGPUVertexStepMode_Vertex;
  buffers[0].arrayStride = 8;
  buffers[0].attributeCount = 1;
  buffers[0].attributes = &attributes[0];
  buffers[1] = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  buffers[1].stepMode = WGPUVertexStepMode_Instance;
  // Taken from the struct, so the stride follows a change of its size; the offsets above do not.
  buffers[1].arrayStride = sizeof(grid::Patch);
  buffers[1].attributeCount = 3;
  buffers[1].attributes = &attributes[1];

  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  // Depth is reversed, so the nearer surface has the greater value and wins. This goes together
  // with the clear to 0 in encode.
  depth.depthCompare = WGPUCompareFunction_Greater;
  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  // Must equal the format that create_targets gives water calm, just as the depth format above
  // must equal that of water depth; WebGPU refuses the pipeline in a pass whose attachments
  // differ.
  target.format = WGPUTextureFormat_RG32Float;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &target;

  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("ocean surface");
  desc.layout = pipeline_layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_main");
  desc.vertex.bufferCount = buffers.size();
  desc.vertex.buffers = buffers.data();
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  // Waves seen from below at a crest's back still hide what lies behind.
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return gpu::render_pipeline(context, desc, std::span(&raw, 1));
}

void make_groups(OceanSurface& surface, const gpu::GpuContext& context, const webgpu::Buffer& frame_uniform,
                 const spectrum::Ocean& ocean, const shadow::SunShadows& shadows, const SceneViews& scene,
                 const WaterTargets& targets) {
  using R = gpu::Resource;
  const waves::Waves& w = ocean.waves;
  // In the order of the surface layout in build: two uniforms, displacement, sampler, seabed
  // depth.
  const std::array<R, 5> surface_resources = {R::of(frame_uniform), R::of(surface.uniform),
                                              R::of(w.displacement.view), R::of(surface.sampler),
                                              R::of(surface.seabed.depth_view)};
  surface.surface_group = gpu::bind_group(context, "ocean surface", surface.surface_layout, surface_resources);
  const auto view = [](WGPUTextureView v) { return R{nullptr, 0, WGPU_WHOLE_SIZE, v, nullptr}; };
  // In binding order 0 to 17, as build_shade lays them out. A binding added there needs its
  // resource at the same place here.
  std::vector<R> shade = {view(scene.lit),
                          view(scene.depth),
                          view(scene.motion),
                          R::of(targets.water_depth->view),
                          R::of(targets.water_calm->view),
                          R::of(w.derivatives.view),
                          R::of(w.displacement.view),
                          R::of(surface.sampler),
                          R::of(surface.uniform),
                          R::of(targets.scene.view),
                          R::of(targets.scene_depth.view),
                          R::of(targets.scene_motion.view),
                          R::of(shadows.uniform),
                          R::of(shadows.array_view),
                          R::of(shadows.sampler),
                          view(scene.depth_pyramid),
                          view(scene.normals),
                          R::of(surface.seabed.depth_view)};
  // The layout then has no binding 1. Taking the scene depth out and skipping number 1 keeps every
  // later resource on its own binding, in step with skip_to(2) in build_shade.
  if (surface.shade.depth_from_pyramid) {
    shade.erase(shade.begin() + 1);
    surface.shade_group = gpu::bind_group_skipping(context, "ocean shade", surface.shade.layout, shade, 1);
  } else {
    surface.shade_group = gpu::bind_group(context, "ocean shade", surface.shade.layout, shade);
  }
  // Records what the groups were made from, for encode to compare on the next frame.
  surface.groups_waves = w.generation;
  surface.groups_targets = targets.generation;
}

}  // namespace

WaterTargets create_targets(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                            bool has_sea) {
  WaterTargets t;
  // WebGPU does not allow a texture with a zero side, so an empty size still gets a 1 by 1 target.
  t.width = std::max(width, 1u);
  t.height = std::max(height, 1u);
  // Without a sea these two stay unset. The pond pass does not bind them, but encode refuses such
  // targets.
  if (has_sea) {
    // Filled in by hand because water_target makes storage textures, and a depth format cannot be
    // one.
    gpu::TextureTarget depth;
    depth.width = t.width;
    depth.height = t.height;
    depth.format = WGPUTextureFormat_Depth32Float;
    // Written as the attachment of the raster pass, then read as a texture by the shade pass.
    depth.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding;
    depth.texture = objects::texture(context, "water depth", {WGPUTextureDimension_2D, t.width, t.height, 1, 1},
                                     depth.format, depth.usage);
    depth.view = objects::view(depth.texture, WGPUTextureViewDimension_2D);
    t.water_depth = std::move(depth);
    t.water_calm = water_target(context, "water calm", t.width, t.height, WGPUTextureFormat_RG32Float,
                                WGPUTextureUsage_None);
  }
  t.scene = water_target(context, "scene with water", t.width, t.height, WGPUTextureFormat_RGBA16Float,
                         WGPUTextureUsage_None);
  t.scene_depth = water_target(context, "scene depth with water", t.width, t.height, WGPUTextureFormat_R32Float,
                               WGPUTextureUsage_CopySrc);
  t.scene_motion = water_target(context, "scene motion with water", t.width, t.height, WGPUTextureFormat_RG32Float,
                                WGPUTextureUsage_CopySrc);
  // A new number for each set makes the passes rebuild bind groups that still point at the old
  // textures.
  t.generation = next_targets.fetch_add(1);
  return t;
}

ShadePass build_shade(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                      bool depth_from_pyramid) {
  ShadePass p;
  p.depth_from_pyramid = depth_from_pyramid;
  // Each call takes the next binding number, so the order here is a contract with the shader and
  // with make_groups.
  vg::LayoutEntries entries(WGPUShaderStage_Compute);
  entries.texture(FILTERED);  // 0 lit
  // Number 1 is left empty rather than closed up, so the numbers from 2 on are the same in both
  // variants.
  if (depth_from_pyramid) {
    entries.skip_to(2);
  } else {
    entries.texture(UNFILTERED);  // 1 opaque depth
  }
  entries.texture(UNFILTERED)                                           // 2 opaque motion
      .texture(WGPUTextureSampleType_Depth)                             // 3 water depth
      .texture(UNFILTERED)                                              // 4 water calm
      .texture(FILTERED, WGPUTextureViewDimension_2DArray)              // 5 derivatives
      .texture(FILTERED, WGPUTextureViewDimension_2DArray)              // 6 displacement
      .sampler(WGPUSamplerBindingType_Filtering)                        // 7 wave sampler
      .uniform()                                                        // 8 surface
      .storage_texture(WGPUTextureFormat_RGBA16Float, WRITE)            // 9 out colour
      .storage_texture(WGPUTextureFormat_R32Float, WRITE)               // 10 out depth
      .storage_texture(WGPUTextureFormat_RG32Float, WRITE);             // 11 out motion
  // Takes 12 to 14; a change in how many bindings it adds would shift the three textures below.
  shadow::append_sun_shadow_bindings(entries);                          // 12 to 14
  entries.texture(UNFILTERED)                                           // 15 depth pyramid
      .texture(UNFILTERED)                                              // 16 normals
      .texture(WGPUTextureSampleType_Depth);                            // 17 seabed
  p.layout = entries.finish(context, "ocean shade");
  std::string text = shaders::source("ocean/shade.wgsl");
  // The shader text has to be changed along with the layout, since the layout no longer offers
  // binding 1. That is also why the module is built from text here.
  if (depth_from_pyramid) text = shaders::depth_from_pyramid(text);
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "ocean/shade.wgsl");
  // The position in this array is the group number: 0 for the pass's own resources, 1 for the
  // environment, as encode sets them.
  const std::array<WGPUBindGroupLayout, 2> layouts = {p.layout.get(), environment_layout.get()};
  p.pipeline = gpu::compute_pipeline(context, "ocean shade", module, "main", layouts);
  return p;
}

OceanSurface build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                   const vg::raster::RasterPipelines& raster, std::uint32_t cells) {
  // grid::patches makes the same demand, but here it stops a bad count before any mesh is built. A
  // multiple of four keeps cells / 2 even.
  if (cells < 4 || cells % 4 != 0) fatal("patches need a multiple of four cells, not {}", cells);
  OceanSurface s;
  s.cells = cells;
  s.seabed = shadow::build_seabed_pipeline(context, raster);
  // One layout serves both shader stages; make_groups must list its resources in this order.
  s.surface_layout = vg::LayoutEntries(WGPUShaderStage_Vertex | WGPUShaderStage_Fragment)
                         .uniform()
                         .uniform()
                         .texture(FILTERED, WGPUTextureViewDimension_2DArray)
                         .sampler(WGPUSamplerBindingType_Filtering)
                         .texture(WGPUTextureSampleType_Depth)
                         .finish(context, "ocean surface");
  s.surface_pipeline = surface_pipeline(context, s.surface_layout);
  s.shade = build_shade(context, environment_layout, context.fallbacks.ocean_depth_from_pyramid);
  s.full = patch_mesh(context, cells);
  // Half the cells along each side makes a quarter of the cells: with 64, the full mesh has 4096
  // and this one 1024. It draws the children that grid::add_node adds with cells / 2.
  s.quarter = patch_mesh(context, cells / 2);
  // Fixed at the largest number of patches, so it never grows; order_patches cuts longer lists to
  // fit.
  s.patches = objects::buffer(context, "ocean patches", grid::MOST_PATCHES * sizeof(grid::Patch),
                              WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst);
  s.uniform = objects::buffer(context, "ocean surface", SURFACE_UNIFORM_SIZE,
                              WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  // The wave textures tile, so lookups repeat across both horizontal axes.
  s.sampler = objects::linear_sampler(context, "ocean waves",
                                      {WGPUAddressMode_Repeat, WGPUAddressMode_Repeat, WGPUAddressMode_ClampToEdge},
                                      WGPUMipmapFilterMode_Linear);
  s.generation = next_surface.fetch_add(1);
  return s;
}

PatchList order_patches(std::vector<grid::Patch> patches, std::uint32_t cells) {
  // Cuts before sorting, so what goes is the end of the list as the grid made it, of either kind.
  // Without the cut the upload could run past the patch buffer.
  if (patches.size() > grid::MOST_PATCHES) patches.resize(grid::MOST_PATCHES);
  PatchList list;
  // Puts the full patches first, so that each kind is one unbroken run that a single instanced
  // draw can cover. Within a kind the order stays as it was.
  std::stable_partition(patches.begin(), patches.end(), [cells](const grid::Patch& p) { return p.cells == cells; });
  for (const grid::Patch& p : patches) (p.cells == cells ? list.full : list.quarter) += 1;
  list.patches = std::move(patches);
  return list;
}

SurfaceUniform surface_uniform(float sea_level, const OceanPreset& current, std::uint32_t size,
                               std::span<const float, spectrum::SLOPE_ENTRIES> slopes,
                               const shadow::SeabedView& seabed, const wind::WindSnapshot& wind) {
  SurfaceUniform u;
  u.sizes = glm::vec4(TILE_WIDTHS[0], TILE_WIDTHS[1], TILE_WIDTHS[2], sea_level);
  u.grid = glm::vec4(static_cast<float>(size), current.choppiness, grid::FINEST_WIDTH, grid::RANGE_WIDTHS);
  u.morph = glm::vec4(MORPH_START, 0.0f, 0.0f, 0.0f);
  u.absorption = glm::vec4(current.absorption, 0.0f);
  u.scattering = glm::vec4(current.scattering, 0.0f);
  // The third value is the highest wavenumber that size samples across the last tile can hold, pi
  // * size / width: 256 samples over a width of 8 would give about 100.5.
  u.slope_range = glm::vec4(spectrum::SLOPE_START, spectrum::SLOPE_STEP,
                            std::numbers::pi_v<float> * static_cast<float>(size) / TILE_WIDTHS[2], SMOOTHEST_ALPHA);
  // Packs four entries to a vector, because array elements in a uniform buffer are spaced 16 bytes
  // apart: entry 6 lands in vector 1, component 2.
  for (std::size_t i = 0; i < slopes.size(); ++i) u.slopes[i / 4][static_cast<int>(i % 4)] = slopes[i];
  u.seabed_view_proj = seabed.published_view_proj;
  u.seabed = glm::vec4(seabed.published_levels, 0.0f, 0.0f);
  u.wind = wind::pack(wind);
  return u;
}

void update_patches(OceanSurface& surface, const gpu::GpuContext& context, glm::vec3 camera_position,
                    float sea_level, const OceanPreset& current, const spectrum::Ocean& ocean,
                    const wind::WindSnapshot& wind) {
  // Both calls must get the same cell count, because order_patches tells full patches from quarter
  // ones by comparing with it.
  const PatchList list = order_patches(grid::patches(camera_position, sea_level, surface.cells), surface.cells);
  // encode reads these counts while recording, so they must describe the same list as the one
  // uploaded below.
  surface.full_count = list.full;
  surface.quarter_count = list.quarter;
  // With no patches there is nothing to upload, and zero counts make encode skip both draws.
  if (!list.patches.empty()) {
    wgpuQueueWriteBuffer(context.queue.get(), surface.patches.get(), 0, list.patches.data(),
                         list.patches.size() * sizeof(grid::Patch));
  }
  // Uses the waves' real size and the slope table as they stand, so spectrum::update should run
  // earlier in the frame for them to be current.
  surface.host = surface_uniform(sea_level, current, ocean.waves.size, ocean.slopes, surface.seabed, wind);
  objects::write(context, surface.uniform, surface.host);
}

void encode(OceanSurface& surface, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const webgpu::BindGroup& environment,
            const spectrum::Ocean& ocean, const shadow::SunShadows& shadows, const SceneViews& scene,
            const WaterTargets& targets) {
  // The raster pass below dereferences water_calm and water_depth, which exist only in targets
  // made with has_sea.
  if (!targets.has_sea()) fatal("targets made for a sea have its layer");
  // Only the waves and targets are compared. The frame uniform, scene views and shadow objects are
  // captured when the groups are made, so a replaced one is picked up at the next rebuild.
  if (!surface.surface_group || surface.groups_waves != ocean.waves.generation ||
      surface.groups_targets != targets.generation) {
    make_groups(surface, context, frame_uniform, ocean, shadows, scene, targets);
  }

  WGPURenderPassColorAttachment colour = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  // Pixels that no patch covers keep calm 0 and depth 0 from the clears, and both results are
  // stored for the shade pass.
  colour.view = targets.water_calm->view.get();
  colour.loadOp = WGPULoadOp_Clear;
  colour.storeOp = WGPUStoreOp_Store;
  colour.clearValue = {0.0, 0.0, 0.0, 0.0};
  WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
  depth.view = targets.water_depth->view.get();
  depth.depthLoadOp = WGPULoadOp_Clear;
  depth.depthStoreOp = WGPUStoreOp_Store;
  depth.depthClearValue = 0.0f;  // the far value of the reversed depth
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.label = webgpu::view("ocean surface");
  pass_desc.colorAttachmentCount = 1;
  pass_desc.colorAttachments = &colour;
  pass_desc.depthStencilAttachment = &depth;
  {
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
    wgpuRenderPassEncoderSetPipeline(pass.get(), surface.surface_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, surface.surface_group.get(), 0, nullptr);
    // The patch buffer stays bound for both draws; just the mesh in slot 0 changes between them.
    wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 1, surface.patches.get(), 0, WGPU_WHOLE_SIZE);
    const auto draw = [&](const PatchMesh& mesh, std::uint32_t first, std::uint32_t count) {
      if (count == 0) return;
      wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, mesh.vertices.get(), 0, WGPU_WHOLE_SIZE);
      wgpuRenderPassEncoderSetIndexBuffer(pass.get(), mesh.indices.get(), WGPUIndexFormat_Uint32, 0, WGPU_WHOLE_SIZE);
      // The last argument is the first instance to read. With 30 full and 12 quarter patches, the
      // second draw reads patches 30 to 41.
      wgpuRenderPassEncoderDrawIndexed(pass.get(), mesh.index_count, count, 0, 0, first);
    };
    draw(surface.full, 0, surface.full_count);
    draw(surface.quarter, surface.full_count, surface.quarter_count);
    // WebGPU allows one open pass on an encoder at a time, so this pass has to end before the
    // compute pass begins.
    wgpuRenderPassEncoderEnd(pass.get());
  }

  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("ocean shade");
  // Has to follow the raster pass, as it reads the water depth and calm written there.
  const auto p = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(p.get(), surface.shade.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(p.get(), 0, surface.shade_group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(p.get(), 1, environment.get(), 0, nullptr);
  // Rounds up to cover the edges: a width of 1921 needs 241 groups, the last of them with a single
  // column of pixels inside the target.
  wgpuComputePassEncoderDispatchWorkgroups(p.get(), (targets.width + GROUP_SIDE - 1) / GROUP_SIDE,
                                           (targets.height + GROUP_SIDE - 1) / GROUP_SIDE, 1);
  wgpuComputePassEncoderEnd(p.get());
}

}  // namespace tarnwick::render::ocean::surface
