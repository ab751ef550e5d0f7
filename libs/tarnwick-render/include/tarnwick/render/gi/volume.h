#pragma once
// The voxel GI volume: five nested clipmap levels of 96^3 voxels around the
// camera, each twice as coarse as the one inside it. For every level it
// keeps what the surfaces are ("gi voxels", from a voxelization of the
// scene's clusters), the nearest surface of every voxel ("gi seeds", a jump
// flood) and the light leaving every surface voxel ("gi radiance", gathered
// over many frames), and writes them into the sampled atlas "gi atlas":
// radiance in RGB, distance to the nearest surface in A. Every lighting
// pass reads it through the environment group ("gi volume", "gi atlas").
//
// The host side is split so that it can be followed without a device:
// `plan_frame` decides each frame, on `VolumeState` alone, which level is
// placed, rebuilt (over three frames) and lit; `update` adds the queue
// writes of the views and parameters, and `encode` records the passes.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::lighting {
struct LightShadows;
}

namespace tarnwick::render::gi::volume {

inline constexpr std::uint32_t VOLUME_LEVELS = 5;
// Voxels along each side of a level, and the voxels of one level.
inline constexpr std::uint32_t RESOLUTION = gi_volume::RESOLUTION;
inline constexpr std::uint32_t LEVEL_VOXELS = gi_volume::LEVEL_CELLS;
inline constexpr WGPUTextureFormat ATLAS_FORMAT = WGPUTextureFormat_RGBA16Float;
// Level i's voxels are FINEST_VOXEL x 2^i metres across.
inline constexpr float FINEST_VOXEL = gi_volume::FINEST_VOXEL;
// Level origins move in whole multiples of this many voxels.
inline constexpr std::int32_t SNAP = 8;
// The jump flood's step lengths, each run along x, then y, then z.
inline constexpr std::array<std::uint32_t, 6> FLOOD_STEPS = {48, 24, 12, 6, 3, 1};
inline constexpr std::uint32_t FLOOD_PASSES = 3 * FLOOD_STEPS.size();
// A rebuild records this many flood passes a frame, so it spans three frames.
inline constexpr std::uint32_t PASSES_PER_FRAME = 6;
// Which level's radiance is updated, frame by frame.
inline constexpr std::array<std::uint32_t, 8> LIGHT_SCHEDULE = {0, 1, 0, 2, 0, 3, 0, 4};
// Consecutive held frames after which a rebuild starts anyway.
inline constexpr std::uint32_t HOLD_LIMIT = 8;
// Every per-voxel pass runs 4 x 4 x 4 threads a workgroup.
inline constexpr std::uint32_t VOXEL_WORKGROUPS = RESOLUTION / 4;

// Bytes of one level's slice of each per-voxel buffer.
inline constexpr std::uint64_t VOXEL_BYTES = 12;
inline constexpr std::uint64_t LEVEL_VOXEL_BYTES = std::uint64_t{LEVEL_VOXELS} * VOXEL_BYTES;
inline constexpr std::uint64_t LEVEL_SEED_BYTES = std::uint64_t{LEVEL_VOXELS} * 4;
inline constexpr std::uint64_t LEVEL_RADIANCE_BYTES = std::uint64_t{LEVEL_VOXELS} * 8;
// The atlas is 96 x 96 x (96 x 5): level i in depth slices 96i to 96i + 95.
inline constexpr std::uint32_t ATLAS_DEPTH = RESOLUTION * VOLUME_LEVELS;
// The flood's seed for a voxel no occupied voxel reached.
inline constexpr std::uint32_t NO_SEED = 0xFFFFFFFF;

// Metres across a voxel of `level`.
float voxel_size(std::uint32_t level);

// The grid corner, in cells of `voxel_size`, of a level centred on
// `position` to within 8 cells: floor(position / voxel size) per axis
// (saturating, NaN as 0), snapped down to a multiple of 8, less 48.
using gi_volume::cell_of;

// The uniform "gi volume" (`VolumeParams`).
struct VolumeParams {
  // Per level: the world position of the grid's corner, and the voxel size.
  std::array<glm::vec4, VOLUME_LEVELS> levels{};
  float resolution = static_cast<float>(RESOLUTION);
  float inv_resolution = 1.0f / static_cast<float>(RESOLUTION);
  float pad0 = 0.0f;
  float pad1 = 0.0f;
};
static_assert(sizeof(VolumeParams) == 96);
static_assert(offsetof(VolumeParams, resolution) == 80);

// "gi voxelize params" of a level.
struct VoxelizeParams {
  glm::vec3 origin{0.0f};  // world position of the grid's corner
  float voxel_size = 0.0f;
  std::uint32_t resolution = RESOLUTION;
  std::uint32_t level_offset = 0;  // level x LEVEL_VOXELS
  std::uint32_t pad0 = 0;
  std::uint32_t pad1 = 0;
  friend bool operator==(const VoxelizeParams&, const VoxelizeParams&) = default;
};
static_assert(sizeof(VoxelizeParams) == gi_volume::PARAMS_BYTES);

// "gi light params" of a level.
struct LightParams {
  std::uint32_t level = 0;
  std::uint32_t frame = 0;  // the level's light_frames
  std::uint32_t resolution = RESOLUTION;
  std::uint32_t light_count = 0;
  glm::ivec3 wrap_origin{0};  // the committed origin, cells
  std::uint32_t pad = 0;
  friend bool operator==(const LightParams&, const LightParams&) = default;
};
static_assert(sizeof(LightParams) == gi_volume::PARAMS_BYTES);

// "gi write params" of a level.
struct WriteParams {
  std::uint32_t level = 0;
  std::uint32_t resolution = RESOLUTION;
  float voxel_size = 0.0f;
  std::uint32_t pad0 = 0;
  glm::ivec3 wrap_origin{0};  // the committed origin, cells
  std::uint32_t pad1 = 0;
  friend bool operator==(const WriteParams&, const WriteParams&) = default;
};
static_assert(sizeof(WriteParams) == gi_volume::PARAMS_BYTES);

// The parameters of flood pass k (resolution 96, no level offset, its step
// along its axis): steps 48, 24, ... 1, each along x, y and z in turn.
gi_volume::SeedParams flood_params(std::uint32_t pass);

// A level as the host follows it.
struct LevelState {
  bool valid = false;          // built at least once
  glm::ivec3 grid_origin{0};   // the grid's corner in cells of this level
  float voxel = 0.0f;          // metres
  std::uint32_t light_frames = 0;  // times its radiance was updated
};

struct VolumeState {
  std::array<LevelState, VOLUME_LEVELS> levels{};
  bool rebuilding = false;
  std::uint32_t building_level = 0;  // stale when not rebuilding
  std::uint32_t passes_done = 0;     // flood passes of the rebuild recorded so far
  glm::ivec3 new_origin{0};          // the origin the level takes once rebuilt
  std::uint32_t schedule = 0;        // position in LIGHT_SCHEDULE
  std::uint32_t light_count = 0;     // the scene's lights
  std::uint32_t held_frames = 0;     // consecutive frames held
  float speck_texels = 0.0f;         // copied into the level views
  std::array<bool, VOLUME_LEVELS> dirty{};  // voxels to draw again where the level stands
  bool invalidate_pending = false;   // an invalidation that waits for the dirty levels
  bool hold_request = false;         // set by the renderer: start no rebuild this frame
};

// Nothing placed, nothing dirty, schedule 0; the voxel sizes filled in.
VolumeState initial_state(std::uint32_t light_count);

// What a frame's rebuild step does.
enum class StepStatus : std::uint32_t { Continues = 0, Finishes = 1, None = 2 };

// Flood passes [first, end) of `level`'s rebuild, voxelizing first when
// `voxelize`.
struct RebuildStep {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::uint32_t level = 0;
  bool voxelize = false;
  StepStatus status = StepStatus::None;
  friend bool operator==(const RebuildStep&, const RebuildStep&) = default;
};

// A level's voxelization view to write, at its origin (cells).
struct LevelView {
  std::uint32_t level = 0;
  glm::ivec3 origin{0};
  friend bool operator==(const LevelView&, const LevelView&) = default;
};

// What `update` plans for `encode`.
struct GiVolumePlan {
  std::vector<std::uint32_t> build_levels;  // built whole this frame (the first frame)
  RebuildStep step;
  std::uint32_t lit_level = 0;  // whose radiance is updated
  std::vector<LevelView> views;
};

// The frame's decisions on the host state: pending invalidation, the first
// frame's placement, the hold, the choice of a level to move or a dirty
// level to rebuild, the rebuild step and its commit, and the light schedule.
GiVolumePlan plan_frame(VolumeState& state, glm::vec3 camera_position);

// The renderer's invalidation: with a level still dirty the request waits
// (pending); otherwise every level becomes dirty.
void invalidate(VolumeState& state);

// The records `update` writes for level `level` after `plan_frame`. An
// invalid level's origin counts as (0, 0, 0); the voxelize parameters take
// the new origin of a level whose rebuild steps this frame.
VoxelizeParams voxelize_params(const VolumeState& state, std::uint32_t level, const RebuildStep& step);
LightParams light_params(const VolumeState& state, std::uint32_t level);
WriteParams write_params(const VolumeState& state, std::uint32_t level);
// The committed origins: a level under rebuild shows its old content.
VolumeParams volume_params(const VolumeState& state);

// A level's voxelization view: the orthographic box that is exactly its grid
// (seen from its +z face, one pixel per voxel), static instances and the
// movable ones that stay in the GI, every cluster to the software list.
vg::PassView level_view(glm::ivec3 origin, float voxel_size, float speck_texels);
void write_level_view(const webgpu::Queue& queue, const vg::ViewSlots& slots, std::uint32_t slot, glm::ivec3 origin,
                      float voxel_size, float speck_texels);

struct GiVolume {
  VolumeState state;
  VolumeParams host;            // as last written
  webgpu::Buffer params;        // "gi volume", 96 bytes, uniform
  webgpu::Buffer voxels;        // "gi voxels": three words a voxel
  webgpu::Buffer seeds;         // "gi seeds": the nearest occupied voxel of each
  webgpu::Buffer radiance;      // "gi radiance": two words a voxel, by wrapped world cell
  webgpu::Buffer flood_a;       // "gi flood a": one level's flood; the result lands here
  webgpu::Buffer flood_b;       // "gi flood b"
  webgpu::Texture atlas;        // "gi atlas": 96 x 96 x 480, RGBA16 float, 3-D
  webgpu::TextureView atlas_view;

  webgpu::BindGroupLayout voxelize_layout;  // "gi voxelize"
  webgpu::BindGroupLayout flood_layout;     // "gi flood"
  webgpu::BindGroupLayout light_layout;     // "gi light"
  webgpu::BindGroupLayout write_layout;     // "gi write"
  webgpu::ComputePipeline voxelize;         // "gi voxelize"
  webgpu::ComputePipeline voxelize_specks;  // "gi voxelize specks"
  webgpu::ComputePipeline seed;             // "gi seed"
  webgpu::ComputePipeline flood;            // "gi flood"
  webgpu::ComputePipeline light;            // "gi light"
  webgpu::ComputePipeline write;            // "gi write"
  webgpu::ComputePipeline write_near;       // "gi write", the texels near a surface only
  std::array<webgpu::Buffer, FLOOD_PASSES> flood_params;    // "gi flood params"
  std::array<webgpu::BindGroup, FLOOD_PASSES> flood_groups;  // "gi flood"
  // Per level: parameter buffers and the groups "gi voxelize", "gi seed",
  // "gi light", "gi write".
  std::vector<gi_volume::LevelEntry> levels;
  // The point lights' shadow maps were traced through the distances as
  // they stand.
  bool light_shadows_traced = false;
};

// Made once with the renderer, after the light shadow maps.
GiVolume build(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
               const vg::culling::CullResources& aux_cull, const webgpu::BindGroupLayout& environment_layout,
               const lighting::LightShadows& light_shadows);

// Every frame, in the renderer's update phase: `plan_frame`, then the level
// views from `first_slot` (level i in first_slot + i) and every level's
// parameters and "gi volume" written through the queue.
GiVolumePlan update(GiVolume& volume, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                    std::uint32_t first_slot, glm::vec3 camera_position);

// The auxiliary cull road a level's voxelization runs through.
struct CullRoad {
  const vg::culling::CullPipelines& pipelines;
  const webgpu::BindGroup& scene_group;  // the auxiliary "cull scene" group
  const vg::SceneBindings& scene;
  vg::culling::CullResources& resources;  // "aux cull"
};

// One step of a level's rebuild: with `voxelize`, the level's cull, the
// cleared slice and the voxelize passes; the seed and the step's flood
// passes; when finishing, the copy into "gi seeds" and the volume write.
// Marks "gi voxelize", "gi flood" and "gi write" when given a profiler.
void rebuild_level(GiVolume& volume, const webgpu::CommandEncoder& encoder, const CullRoad& cull,
                   std::uint32_t slot, const RebuildStep& step, profiler::GpuProfiler* profiler);

// Which texels of a level's atlas slab a volume write stores.
enum class SlabTexels {
  All,
  // Those within the colour band of a surface: the others hold a distance
  // and no colour, which change only with the level's seeds, when a rebuild
  // finishes and writes them all.
  NearSurfaces,
};

// One compute pass "gi volume write": the level's atlas slab from its seeds
// and radiance.
void encode_volume_write(const GiVolume& volume, const webgpu::CommandEncoder& encoder, std::uint32_t level,
                         SlabTexels texels = SlabTexels::All);

// One compute pass "gi light" over the level's voxels, with the environment.
void encode_light(const GiVolume& volume, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                  std::uint32_t level);

// Records the frame's volume passes: the first frame's builds, the rebuild
// step, the light shadow maps, the lit level's radiance and its atlas slab;
// marks the timing sections 7 to 12 when given a profiler.
void encode(GiVolume& volume, const webgpu::CommandEncoder& encoder, const vg::culling::CullPipelines& cull,
            const webgpu::BindGroup& aux_scene_group, const scene::GpuScene& gpu_scene, const vg::SceneBindings& bindings,
            vg::culling::CullResources& aux_cull, const webgpu::BindGroup& environment,
            const lighting::LightShadows& light_shadows, profiler::GpuProfiler* profiler, std::uint32_t first_slot,
            const GiVolumePlan& plan);

}  // namespace tarnwick::render::gi::volume
