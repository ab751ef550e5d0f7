/*
 * Keeps voxel grids round the camera, each level with voxels twice as large as the one before, and
 * turns them into an atlas of distances and light. update runs plan_frame over the VolumeState and
 * writes the parameters; encode must then record the plan it returned, in the same frame. A
 * rebuild voxelizes one level, runs its flood passes in two scratch buffers shared by the levels,
 * possibly over several frames, and takes on its new origin at the last step. The first frame
 * builds the levels whole. One level is lit each frame.
 */
#include "tarnwick/render/gi/volume.h"

#include <glm/common.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/regions.h"

namespace tarnwick::render::gi::volume {

namespace {

// The GPU timing sections the volume marks.
constexpr std::uint32_t GI_CULL = 7;
constexpr std::uint32_t GI_VOXELIZE = 8;
constexpr std::uint32_t GI_FLOOD = 9;
constexpr std::uint32_t GI_WRITE = 10;
constexpr std::uint32_t LIGHT_SHADOWS = 11;
constexpr std::uint32_t GI_LIGHT = 12;
// The light pass takes a layer in workgroups of 8 x 8.
static_assert(RESOLUTION % 16 == 0);
// The section numbers index a table kept elsewhere; these checks stop the build if that table is
// reordered, instead of letting times appear under the wrong name.
static_assert(profiler::GPU_SECTIONS[GI_CULL] == "gi cull");
static_assert(profiler::GPU_SECTIONS[GI_VOXELIZE] == "gi voxelize");
static_assert(profiler::GPU_SECTIONS[GI_FLOOD] == "gi flood");
static_assert(profiler::GPU_SECTIONS[GI_WRITE] == "gi write");
static_assert(profiler::GPU_SECTIONS[LIGHT_SHADOWS] == "light shadows");
static_assert(profiler::GPU_SECTIONS[GI_LIGHT] == "gi light");

// The voxelize passes' indirect arguments within the cull's `Args`.
static_assert(vg::culling::ARGS_SOFTWARE == 12);
static_assert(vg::culling::ARGS_VOXEL_SPECK == 96);

// The profiler is optional, so callers pass the pointer on and leave the null check to this
// function.
void mark(profiler::GpuProfiler* profiler, const webgpu::CommandEncoder& encoder, std::uint32_t section) {
  if (profiler != nullptr) profiler->mark(encoder, section);
}

// The encoder accepts no other commands until the returned pass is ended, so callers must end it
// before they clear, copy or begin another pass.
webgpu::ComputePassEncoder begin_pass(const webgpu::CommandEncoder& encoder, std::string_view label) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  return webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
}

void dispatch_voxels(const webgpu::ComputePassEncoder& pass) {
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), VOXEL_WORKGROUPS, VOXEL_WORKGROUPS, VOXEL_WORKGROUPS);
}

// Gives the largest distance along a single axis: from (3, -2, 0) to (1, 4, 0) the differences are
// 2, 6 and 0, so the result is 6. The subtraction is done in 64 bits because two 32-bit cells can
// lie further apart than an int can hold.
std::uint32_t chebyshev(glm::ivec3 a, glm::ivec3 b) {
  std::int64_t most = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t d = std::int64_t{a[axis]} - std::int64_t{b[axis]};
    most = std::max(most, d < 0 ? -d : d);
  }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(most, 0xFFFFFFFF));
}

// The committed origin of a level as the parameters carry it.
glm::ivec3 committed_origin(const LevelState& level) { return level.valid ? level.grid_origin : glm::ivec3(0); }

glm::vec3 metres(glm::ivec3 cells, float voxel) { return glm::vec3(cells) * voxel; }

// The device clears a texture that cannot be drawn into by copying a
// zeroed staging buffer of its whole size into it, before the texture's
// first use. For the atlas that would be 34 MiB held beside all the
// volume's buffers in the first frame; one texel copied out now has the
// clear done at creation, and its staging gone before that frame.
void start_clearing(const gpu::GpuContext& context, const webgpu::Texture& atlas) {
  // Made outside the memory table: it goes as soon as the copy is done.
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("gi atlas texel");
  // WebGPU wants the bytes per row of a texture copy to be a multiple of 256, so even a single
  // texel takes a buffer of that size.
  desc.size = 256;
  desc.usage = WGPUBufferUsage_CopyDst;
  const auto texel = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  from.texture = atlas.get();
  WGPUTexelCopyBufferInfo to = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  to.buffer = texel.get();
  to.layout.bytesPerRow = 256;
  to.layout.rowsPerImage = 1;
  const WGPUExtent3D one{1, 1, 1};
  // Copying out needs the CopySrc usage that build gives the atlas.
  wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &from, &to, &one);
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
}

}  // namespace

// Doubles the edge with each level: level 3 has voxels 8 times FINEST_VOXEL. The cap keeps the
// exponent small for any argument.
float voxel_size(std::uint32_t level) { return std::ldexp(FINEST_VOXEL, static_cast<int>(std::min(level, 64u))); }

// Spreads each flood step over three passes, one for each axis: the remainder by 3 picks the axis
// and the quotient picks the step. Pass 7 moves along y (7 % 3 = 1) by FLOOD_STEPS[2]. A pass past
// the table throws from at().
gi_volume::SeedParams flood_params(std::uint32_t pass) {
  gi_volume::SeedParams params;
  params.step[pass % 3] = FLOOD_STEPS.at(pass / 3);
  return params;
}

VolumeState initial_state(std::uint32_t light_count) {
  VolumeState state;
  for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) state.levels[i].voxel = voxel_size(i);
  state.light_count = light_count;
  return state;
}

// Asks for a redraw of all levels. While a round is still going, the request is only noted, and
// further requests merge with it. Filling the flags again at once would put the coarsest level
// back at the head of the queue each time, and steady changes could then keep the finer levels
// from ever being reached.
void invalidate(VolumeState& state) {
  if (std::any_of(state.dirty.begin(), state.dirty.end(), [](bool d) { return d; })) {
    state.invalidate_pending = true;
  } else {
    state.dirty.fill(true);
  }
}

// Decides the frame's work and advances the state as if that work were already done, so call it
// once per frame and record the plan it returns. It settles dirty flags first, then the rebuild,
// then the light, because the choice of the lit level depends on the rebuild's status.
GiVolumePlan plan_frame(VolumeState& s, glm::vec3 camera) {
  GiVolumePlan plan;
  const bool any_dirty = std::any_of(s.dirty.begin(), s.dirty.end(), [](bool d) { return d; });
  // A noted invalidation starts its round only when the last dirty level of the earlier round is
  // done.
  if (!any_dirty && s.invalidate_pending) {
    s.invalidate_pending = false;
    s.dirty.fill(true);
  }

  if (!s.levels[0].valid) {
    // The first frame places every level round the camera and builds it
    // whole, which also draws whatever was dirty.
    for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
      // The origin can be committed at once, since encode builds these levels completely within
      // this frame. Testing level 0 is enough to detect the first frame, as this loop makes the
      // levels valid together.
      LevelState& level = s.levels[i];
      level.valid = true;
      level.grid_origin = cell_of(camera, level.voxel);
      s.dirty[i] = false;
      plan.build_levels.push_back(i);
      plan.views.push_back(LevelView{i, level.grid_origin});
    }
  } else {
    // A hold request lasts one frame and must be repeated. It delays the start of a rebuild but
    // not one already running. With a HOLD_LIMIT of 3 and a request every frame, three frames are
    // held and the fourth is free, which also sets the count back to 0; rebuilds can thus be put
    // off but not blocked for good.
    const bool held = s.held_frames < HOLD_LIMIT && s.hold_request;
    s.hold_request = false;
    s.held_frames = held ? s.held_frames + 1 : 0;

    if (!s.rebuilding && !held) {
      std::array<gi_volume::LevelPlacement, VOLUME_LEVELS> placements{};
      for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
        placements[i] = gi_volume::LevelPlacement{s.levels[i].valid, s.levels[i].grid_origin, s.levels[i].voxel};
      }
      // Level 0 first, then the coarser ones replace it only by a larger move.
      gi_volume::Shift choice;
      choice.target = cell_of(camera, s.levels[0].voxel);
      choice.move = s.levels[0].valid ? chebyshev(choice.target, s.levels[0].grid_origin) : 0;
      choice = gi_volume::level_shift(placements, 1, camera, choice);

      std::optional<std::pair<std::uint32_t, glm::ivec3>> start;
      // A level that has to move goes before the dirty ones. Its rebuild voxelizes it afresh at
      // the new origin.
      if (choice.move >= 1) {
        start = {choice.level, choice.target};
      } else {
        // Without a move, the coarsest dirty level is redrawn in place. The index is unsigned, so
        // the loop tests before it decrements; level 0 is still visited and the count does not
        // wrap inside the body.
        for (std::uint32_t i = VOLUME_LEVELS; i-- > 0;) {
          if (!s.dirty[i]) continue;
          if (s.levels[i].valid) start = {i, s.levels[i].grid_origin};
          break;
        }
      }
      if (start) {
        // The target is kept in new_origin and the level's grid_origin stays as it was, so the
        // light, write and volume parameters go on describing the finished voxels until the flood
        // is through. The view is planned only now, because culling runs in the first step alone.
        s.rebuilding = true;
        s.building_level = start->first;
        s.passes_done = 0;
        s.new_origin = start->second;
        plan.views.push_back(LevelView{start->first, start->second});
      } else {
        s.rebuilding = false;
        s.passes_done = 0;
      }
    }

    // This also runs in the frame that started the rebuild, so no frame is lost between choosing
    // and voxelizing.
    if (s.rebuilding) {
      RebuildStep& step = plan.step;
      step.first = s.passes_done;
      step.level = s.building_level;
      step.voxelize = step.first == 0;
      s.passes_done = std::min(step.first + PASSES_PER_FRAME, FLOOD_PASSES);
      // The end is exclusive. With 18 flood passes and 6 per frame the steps are 0 to 6, 6 to 12
      // and 12 to 18; the third finishes because 12 + 6 is not below 18, so there is no empty
      // fourth step.
      if (step.first + PASSES_PER_FRAME < FLOOD_PASSES) {
        step.end = step.first + PASSES_PER_FRAME;
        step.status = StepStatus::Continues;
      } else {
        step.end = FLOOD_PASSES;
        step.status = StepStatus::Finishes;
        // The new origin is committed in the frame whose commands finish the flood and write the
        // atlas, so parameters and texels change together.
        LevelState& level = s.levels[s.building_level];
        level.valid = true;
        level.grid_origin = s.new_origin;
        s.dirty[s.building_level] = false;
      }
    }
  }

  // The light schedule: a level whose voxels no longer match its committed
  // origin (a rebuild that goes on past this frame) is never lit.
  const std::uint32_t at = s.schedule;
  std::uint32_t lit = LIGHT_SCHEDULE[at];
  s.schedule = (at + 1) % LIGHT_SCHEDULE.size();
  if (plan.step.status == StepStatus::Continues && lit == s.building_level) {
    // Takes the next entry of the schedule and moves on by two. If that entry names the same level
    // again, the following level is lit, and the last level wraps round to 0.
    lit = LIGHT_SCHEDULE[(at + 1) % LIGHT_SCHEDULE.size()];
    s.schedule = (at + 2) % LIGHT_SCHEDULE.size();
    if (lit == s.building_level) lit = (s.building_level + 1) % VOLUME_LEVELS;
  }
  // Counted for each level on its own and handed to the light shader as the frame. A count shared
  // by the levels could have the same parity at each of a level's turns, and one update lights
  // just half of the checkerboard.
  s.levels[lit].light_frames += 1;
  plan.lit_level = lit;

  // Cleared last, so a following rebuild can start in the next frame at the earliest.
  if (plan.step.status == StepStatus::Finishes) s.rebuilding = false;
  return plan;
}

// While a level is being rebuilt its voxels go to the new origin, even though the other parameter
// functions still report the old one. At the finishing step both are equal. level_offset counts
// voxels, not bytes, into the buffer that holds all the levels.
VoxelizeParams voxelize_params(const VolumeState& state, std::uint32_t level, const RebuildStep& step) {
  const LevelState& l = state.levels.at(level);
  const bool stepping = step.status != StepStatus::None && step.level == level;
  VoxelizeParams p;
  p.origin = metres(stepping ? state.new_origin : committed_origin(l), l.voxel);
  p.voxel_size = l.voxel;
  p.level_offset = level * LEVEL_VOXELS;
  return p;
}

// Uses the committed origin. plan_frame avoids a level whose rebuild continues, so the origin
// given here fits the voxels that are lit.
LightParams light_params(const VolumeState& state, std::uint32_t level) {
  const LevelState& l = state.levels.at(level);
  LightParams p;
  p.level = level;
  p.frame = l.light_frames;
  p.light_count = state.light_count;
  p.wrap_origin = committed_origin(l);
  return p;
}

WriteParams write_params(const VolumeState& state, std::uint32_t level) {
  const LevelState& l = state.levels.at(level);
  WriteParams p;
  p.level = level;
  p.voxel_size = l.voxel;
  p.wrap_origin = committed_origin(l);
  return p;
}

// Packs each level into one vector: the grid's lowest corner in metres in xyz and the voxel edge
// in w. A level not yet valid is placed at zero.
VolumeParams volume_params(const VolumeState& state) {
  VolumeParams p;
  for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
    const LevelState& l = state.levels[i];
    p.levels[i] = glm::vec4(metres(committed_origin(l), l.voxel), l.voxel);
  }
  return p;
}

// Builds the orthographic view that rasterizes a level's grid from above its +z face. With a half
// size of 8 round z = 0, a point at z = 8 gets depth -0.5 + 0.5 = 0 and one at z = -8 gets 0.5 +
// 0.5 = 1.
vg::PassView level_view(glm::ivec3 origin, float voxel, float speck_texels) {
  const float half = 0.5f * static_cast<float>(RESOLUTION) * voxel;
  const glm::vec3 centre = (glm::vec3(origin) + 0.5f * static_cast<float>(RESOLUTION)) * voxel;
  // Seen from the centre of the +z face along -z, +y up: x and y across the
  // grid to -1..1, depth 0 at the +z face and 1 at the -z face.
  glm::mat4 m(0.0f);
  m[0][0] = 1.0f / half;
  m[1][1] = 1.0f / half;
  m[2][2] = -0.5f / half;
  m[3] = glm::vec4(-centre.x / half, -centre.y / half, (centre.z + half) * 0.5f / half, 1.0f);
  const float pixels = static_cast<float>(RESOLUTION);
  // The view is RESOLUTION pixels wide and has 1 / voxel pixels to the metre, so one pixel is
  // exactly one voxel column.
  vg::PassView view = vg::PassView::ortho(m, centre, pixels, pixels, 1.0f / voxel, 0.5f);
  // The voxelize pass takes its work from the software raster arguments, so clusters sent down
  // another path would be missing from the grid.
  view.allow_software = vg::RASTER_ALL_TO_SOFTWARE;
  view.instance_filter = vg::INSTANCES_GI;
  view.speck_texels = speck_texels;
  return view;
}

void write_level_view(const webgpu::Queue& queue, const vg::ViewSlots& slots, std::uint32_t slot, glm::ivec3 origin,
                      float voxel, float speck_texels) {
  slots.write(queue, slot, level_view(origin, voxel, speck_texels));
}

// Creates the buffers, atlas, pipelines and bind groups. The groups refer to the buffers and views
// of the scene, the cull resources and the light shadows given here; if one of those is created
// anew, the groups still point at the old one and must be rebuilt.
GiVolume build(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
               const vg::culling::CullResources& aux_cull, const webgpu::BindGroupLayout& environment_layout,
               const lighting::LightShadows& light_shadows) {
  // The seeds start in buffer A and each pass swaps the two, so an even number of passes ends in A
  // again: with 4 passes, the last is k = 3, which reads B and writes A. rebuild_level copies the
  // result from A.
  if (FLOOD_PASSES % 2 != 0) fatal("the flood result must finish in buffer A");
  GiVolume v;
  v.state = initial_state(gpu_scene.light_count);
  v.host = volume_params(v.state);
  v.params = objects::uniform_of(context, "gi volume", v.host);
  constexpr auto STORAGE = WGPUBufferUsage_Storage;
  // CopyDst is needed to clear a level's voxels and to copy its finished seeds in; flood_a has
  // CopySrc as the source of that copy. The flood buffers hold a single level, so two rebuilds
  // must never be under way at once.
  v.voxels = objects::buffer(context, "gi voxels", VOLUME_LEVELS * LEVEL_VOXEL_BYTES, STORAGE | WGPUBufferUsage_CopyDst);
  v.seeds = objects::buffer(context, "gi seeds", VOLUME_LEVELS * LEVEL_SEED_BYTES, STORAGE | WGPUBufferUsage_CopyDst);
  v.radiance = objects::buffer(context, "gi radiance", VOLUME_LEVELS * LEVEL_RADIANCE_BYTES, STORAGE);
  v.flood_a = objects::buffer(context, "gi flood a", LEVEL_SEED_BYTES, STORAGE | WGPUBufferUsage_CopySrc);
  v.flood_b = objects::buffer(context, "gi flood b", LEVEL_SEED_BYTES, STORAGE);
  constexpr auto ATLAS_USAGE =
      WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | WGPUTextureUsage_CopySrc;
  v.atlas = objects::texture(context, "gi atlas", {WGPUTextureDimension_3D, RESOLUTION, RESOLUTION, ATLAS_DEPTH, 1},
                             ATLAS_FORMAT, ATLAS_USAGE);
  v.atlas_view = objects::view(v.atlas, WGPUTextureViewDimension_3D);
  start_clearing(context, v.atlas);

  // The layouts.
  const std::optional<regions::RegionPlan>& plan = gpu_scene.region_plan;
  const regions::BandBindings bands = regions::band_bindings(gpu_scene);
  vg::LayoutEntries voxelize(WGPUShaderStage_Compute);
  voxelize.uniform()
      .storage(true)   // instances
      .storage(true)   // clusters
      .storage(true)   // page pool, vertex words
      .storage(true)   // page pool, triangle words
      .storage(true)   // visible list
      .storage(true)   // cull state
      .storage(true)   // materials
      .storage(false)  // voxels
      .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_2DArray)
      .sampler(WGPUSamplerBindingType_Filtering);
  std::vector<gpu::Resource> pool_bands;
  if (plan) {
    // The rewrite's further bindings: the second cluster binding, then the
    // bands after the two the pool's own bindings take.
    pool_bands.push_back(gpu::Resource{bands.clusters_more});
    // One read-only storage entry is added for each extra band, after the fixed entries. The bind
    // group must append the same list in the same order, which is why pool_bands is kept and
    // passed on below.
    for (std::size_t band = 2; band < bands.pools.size(); ++band) pool_bands.push_back(gpu::Resource{bands.pools[band]});
    for (std::size_t i = 0; i < pool_bands.size(); ++i) voxelize.storage(true);
  }
  v.voxelize_layout = voxelize.finish(context, "gi voxelize");
  v.flood_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                       .uniform()
                       .storage(true)    // voxels
                       .storage(true)    // seeds in
                       .storage(false)   // seeds out
                       .finish(context, "gi flood");
  v.light_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                       .uniform()
                       .storage(true)   // voxels
                       .storage(false)  // radiance
                       .storage(true)   // lights
                       .texture(WGPUTextureSampleType_UnfilterableFloat, WGPUTextureViewDimension_2DArray)
                       .finish(context, "gi light");
  v.write_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                       .uniform()
                       .storage(true)  // seeds
                       .storage(true)  // radiance
                       .storage_texture(ATLAS_FORMAT, WGPUStorageTextureAccess_WriteOnly, WGPUTextureViewDimension_3D)
                       .finish(context, "gi write");

  // The modules and pipelines.
  const webgpu::ShaderModule voxelize_module =
      plan ? shaders::module_with_regions(context.device, "gi/voxelize.wgsl", regions::band_plan(*plan),
                                          regions::band_rewrite)
           : shaders::module(context.device, "gi/voxelize.wgsl");
  const webgpu::ShaderModule flood_module = shaders::module(context.device, "gi/jump_flood.wgsl");
  const webgpu::ShaderModule light_module = shaders::module(context.device, "gi/voxel_light.wgsl");
  const webgpu::ShaderModule write_module = shaders::module(context.device, "gi/volume_write.wgsl");
  const std::array<WGPUBindGroupLayout, 1> voxelize_layouts = {v.voxelize_layout.get()};
  const std::array<WGPUBindGroupLayout, 1> flood_layouts = {v.flood_layout.get()};
  const std::array<WGPUBindGroupLayout, 2> light_layouts = {v.light_layout.get(), environment_layout.get()};
  const std::array<WGPUBindGroupLayout, 1> write_layouts = {v.write_layout.get()};
  // Both entry points use the same layout, so a level's one bind group serves the two dispatches
  // of rebuild_level.
  v.voxelize = gpu::compute_pipeline(context, "gi voxelize", voxelize_module, "main", voxelize_layouts);
  v.voxelize_specks = gpu::compute_pipeline(context, "gi voxelize specks", voxelize_module, "specks", voxelize_layouts);
  v.seed = gpu::compute_pipeline(context, "gi seed", flood_module, "seed", flood_layouts);
  v.flood = gpu::compute_pipeline(context, "gi flood", flood_module, "flood", flood_layouts);
  // Lighting and writing are dealt out over the driver's threads, and know
  // the grid's side as a constant.
  const std::array<std::pair<std::string, double>, 2> volume_constants{
      gpu::spread_runs(context), std::pair<std::string, double>{"RESOLUTION", RESOLUTION}};
  v.light = gpu::compute_pipeline(context, "gi light", light_module, "main", light_layouts, volume_constants);
  v.write = gpu::compute_pipeline(context, "gi write", write_module, "main", write_layouts, volume_constants);
  // The same shader and entry point with one more constant; encode_volume_write chooses between
  // the two pipelines.
  const std::array<std::pair<std::string, double>, 3> near_constants{volume_constants[0], volume_constants[1],
                                                                     std::pair<std::string, double>{"NEAR_ONLY", 1.0}};
  v.write_near = gpu::compute_pipeline(context, "gi write", write_module, "main", write_layouts, near_constants);

  // The flood passes: even ones read A and write B, odd ones the reverse.
  for (std::uint32_t k = 0; k < FLOOD_PASSES; ++k) {
    // Each pass has its own uniform buffer because many passes go into one submission, and a
    // buffer rewritten from the queue would show them all its last value. The contents depend on k
    // alone, so they are written once here.
    v.flood_params[k] = objects::uniform_of(context, "gi flood params", flood_params(k));
    const bool even = k % 2 == 0;
    const std::array<gpu::Resource, 4> resources = {gpu::Resource::of(v.flood_params[k]), gpu::Resource::of(v.voxels),
                                                    gpu::Resource::of(even ? v.flood_a : v.flood_b),
                                                    gpu::Resource::of(even ? v.flood_b : v.flood_a)};
    v.flood_groups[k] = gpu::bind_group(context, "gi flood", v.flood_layout, resources);
  }

  // The levels.
  gi_volume::Resources r{};
  r.instances = gpu::Resource::of(gpu_scene.instances);
  r.clusters = gpu::Resource::of(gpu_scene.clusters);
  r.vertices = gpu::Resource::of(gpu_scene.pool_near);
  r.triangles = gpu::Resource::of(gpu_scene.pool_middle);
  r.visible_clusters = gpu::Resource::of(aux_cull.visible);
  r.cull_state = gpu::Resource::of(aux_cull.state);
  r.materials = gpu::Resource::of(gpu_scene.materials);
  r.voxels = gpu::Resource::of(v.voxels);
  r.colour_array = gpu::Resource::of(gpu_scene.textures.base.color_view);
  r.material_sampler = gpu::Resource::of(gpu_scene.material_sampler);
  r.pool_bands = pool_bands;
  // Seeding writes A, where flood pass 0 begins to read. B takes the input slot, since A could not
  // be bound as both input and output.
  r.seeds_in = gpu::Resource::of(v.flood_b);
  r.seeds_out = gpu::Resource::of(v.flood_a);
  r.radiance = gpu::Resource::of(v.radiance);
  r.lights = gpu::Resource::of(gpu_scene.lights);
  r.light_shadows = gpu::Resource::of(light_shadows.view);
  r.seeds = gpu::Resource::of(v.seeds);
  r.atlas = gpu::Resource::of(v.atlas_view);
  gi_volume::bind_groups(context, gi_volume::Layouts{v.voxelize_layout, v.flood_layout, v.light_layout, v.write_layout},
                         r, 0, VOLUME_LEVELS, v.levels);
  return v;
}

// Plans the frame and writes the parameters that its commands will read. Call it before the
// commands are submitted, and give the returned plan and the same first_slot to encode. Each level
// has its own view slot, so the first frame can hold the views of all levels side by side.
GiVolumePlan update(GiVolume& v, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t first_slot,
                    glm::vec3 camera_position) {
  GiVolumePlan plan = plan_frame(v.state, camera_position);
  for (const LevelView& view : plan.views) {
    write_level_view(context.queue, slots, first_slot + view.level, view.origin, v.state.levels[view.level].voxel,
                     v.state.speck_texels);
  }
  // Written after plan_frame, which may have changed the origins and has advanced a light count.
  // The voxelize parameters also need the plan's step to tell which level is heading for a new
  // origin.
  for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
    const gi_volume::LevelEntry& level = v.levels[i];
    objects::write(context, level.voxelize_params, voxelize_params(v.state, i, plan.step));
    objects::write(context, level.light_params, light_params(v.state, i));
    objects::write(context, level.write_params, write_params(v.state, i));
  }
  v.host = volume_params(v.state);
  objects::write(context, v.params, v.host);
  return plan;
}

// Records one step of a level's rebuild. The first step culls, voxelizes and seeds; each step
// floods its range of passes; the finishing one stores the seeds and writes the atlas. Between
// steps the half-done flood stays in the scratch buffers, so nothing else may write them
// meanwhile.
void rebuild_level(GiVolume& v, const webgpu::CommandEncoder& encoder, const CullRoad& cull, std::uint32_t slot,
                   const RebuildStep& step, profiler::GpuProfiler* profiler) {
  const gi_volume::LevelEntry& level = v.levels.at(step.level);
  if (step.voxelize) {
    // Fills the visible list and the indirect arguments that the two dispatches below use. The
    // levels share these resources, so a level has to be voxelized before the next one is culled.
    vg::culling::run_view(cull.pipelines, encoder, cull.scene_group, cull.scene, slot, cull.resources, false);
    mark(profiler, encoder, GI_VOXELIZE);
    // Without this, voxels of the level's old content or old place would remain. Just this level's
    // range is cleared, as the others are still in use, and it must happen outside a compute pass.
    wgpuCommandEncoderClearBuffer(encoder.get(), v.voxels.get(), step.level * LEVEL_VOXEL_BYTES, LEVEL_VOXEL_BYTES);
    const auto pass = begin_pass(encoder, "gi voxelize");
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, level.voxelize.get(), 0, nullptr);
    wgpuComputePassEncoderSetPipeline(pass.get(), v.voxelize.get());
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), cull.resources.arguments.get(),
                                                     vg::culling::ARGS_SOFTWARE);
    wgpuComputePassEncoderSetPipeline(pass.get(), v.voxelize_specks.get());
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), cull.resources.arguments.get(),
                                                     vg::culling::ARGS_VOXEL_SPECK);
    wgpuComputePassEncoderEnd(pass.get());
  } else {
    // Steps that only flood still mark the section, so the sequence of marks stays the same.
    mark(profiler, encoder, GI_VOXELIZE);
  }
  mark(profiler, encoder, GI_FLOOD);
  {
    const auto pass = begin_pass(encoder, "gi jump flood");
    if (step.voxelize) {
      wgpuComputePassEncoderSetPipeline(pass.get(), v.seed.get());
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, level.seed.get(), 0, nullptr);
      dispatch_voxels(pass);
    }
    wgpuComputePassEncoderSetPipeline(pass.get(), v.flood.get());
    // k is the pass's number within the whole flood, not within this step. A step that resumes at
    // an odd pass therefore reads B, where the step before it left off.
    for (std::uint32_t k = step.first; k < std::min(step.end, FLOOD_PASSES); ++k) {
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, v.flood_groups[k].get(), 0, nullptr);
      dispatch_voxels(pass);
    }
    wgpuComputePassEncoderEnd(pass.get());
  }
  mark(profiler, encoder, GI_WRITE);
  if (step.status == StepStatus::Finishes) {
    // The result is saved in the level's own part of seeds, because the scratch buffer is soon
    // reused by another level while this one's atlas texels are still rewritten after each
    // lighting.
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), v.flood_a.get(), 0, v.seeds.get(),
                                         step.level * LEVEL_SEED_BYTES, LEVEL_SEED_BYTES);
    encode_volume_write(v, encoder, step.level);
  }
}

// Writes a level's atlas texels from its stored seeds and radiance. Both variants dispatch over
// the whole grid; the choice of texels is left to the pipeline.
void encode_volume_write(const GiVolume& v, const webgpu::CommandEncoder& encoder, std::uint32_t level,
                         SlabTexels texels) {
  const auto pass = begin_pass(encoder, "gi volume write");
  wgpuComputePassEncoderSetPipeline(pass.get(), texels == SlabTexels::All ? v.write.get() : v.write_near.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, v.levels.at(level).write.get(), 0, nullptr);
  dispatch_voxels(pass);
  wgpuComputePassEncoderEnd(pass.get());
}

// Lights one level's voxels into the radiance buffer. With a RESOLUTION of 64 the dispatch is 4 by
// 64 by 8 groups of 64 voxels, which makes 131072, half of the grid's 262144. The atlas shows the
// result only after encode_volume_write.
void encode_light(const GiVolume& v, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                  std::uint32_t level) {
  const auto pass = begin_pass(encoder, "gi light");
  wgpuComputePassEncoderSetPipeline(pass.get(), v.light.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, v.levels.at(level).light.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  // Half the voxels along x: one update lights one half of the checkerboard.
  // A workgroup takes 8 of those x by 8 z of one layer.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (RESOLUTION / 2 + 7) / 8, RESOLUTION, RESOLUTION / 8);
  wgpuComputePassEncoderEnd(pass.get());
}

// Records the planned frame: rebuilds, then light shadows, then light, then the atlas texels of
// the lit level. Each stage reads what the earlier ones wrote, so the order must stay.
void encode(GiVolume& v, const webgpu::CommandEncoder& encoder, const vg::culling::CullPipelines& cull,
            const webgpu::BindGroup& aux_scene_group, const scene::GpuScene&, const vg::SceneBindings& bindings,
            vg::culling::CullResources& aux_cull, const webgpu::BindGroup& environment,
            const lighting::LightShadows& light_shadows, profiler::GpuProfiler* profiler, std::uint32_t first_slot,
            const GiVolumePlan& plan) {
  const CullRoad road{cull, aux_scene_group, bindings, aux_cull};
  mark(profiler, encoder, GI_CULL);
  for (const std::uint32_t level : plan.build_levels) {
    // A whole rebuild as a single step. Each level runs to its end before the next begins, which
    // lets them share the cull resources and the flood buffers.
    const RebuildStep whole{0, FLOOD_PASSES, level, true, StepStatus::Finishes};
    rebuild_level(v, encoder, road, first_slot + level, whole, profiler);
  }
  if (plan.step.status != StepStatus::None) {
    rebuild_level(v, encoder, road, first_slot + plan.step.level, plan.step, profiler);
  } else {
    mark(profiler, encoder, GI_VOXELIZE);
    mark(profiler, encoder, GI_FLOOD);
    mark(profiler, encoder, GI_WRITE);
  }
  // The shadows come after the rebuilds so that they trace the new distances, and before the light
  // pass, which samples their texture.
  mark(profiler, encoder, LIGHT_SHADOWS);
  // The shadows are traced through the volume's distances, which change only
  // when a level's rebuild finishes; the lights never move.
  if (!v.light_shadows_traced || !plan.build_levels.empty() || plan.step.status == StepStatus::Finishes) {
    lighting::encode_light_shadows(light_shadows, encoder, environment);
    v.light_shadows_traced = true;
  }
  mark(profiler, encoder, GI_LIGHT);
  encode_light(v, encoder, environment, plan.lit_level);
  // The lit level's texels away from its surfaces hold what its last
  // finished rebuild wrote there.
  encode_volume_write(v, encoder, plan.lit_level, SlabTexels::NearSurfaces);
}

}  // namespace tarnwick::render::gi::volume
