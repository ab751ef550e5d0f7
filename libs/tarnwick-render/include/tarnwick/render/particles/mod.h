#pragma once
// The particle system the renderer owns: effects placed in 64 emitter slots,
// each emitter with a slice of one shared particle pool. Every frame the
// host turns each placed emitter into its GPU record and spawn request; the
// GPU does the rest: spawning, moving, colliding, lighting, sorting and
// drawing, with every count kept on the GPU. Statistics come back through a
// read-back a frame or two late.

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/render/frame_uniform.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/particles/effect.h"
#include "tarnwick/render/particles/records.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::particles {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::particles";
inline constexpr std::uint64_t PARTICLE_SIZE = sizeof(Particle);
inline constexpr WGPUTextureFormat COLOR_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr WGPUTextureFormat REACTIVE_FORMAT = WGPUTextureFormat_R8Unorm;

// An effect placed by `add_effect`; dead once its slot's generation moved on.
struct EffectHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  bool operator==(const EffectHandle&) const = default;
};

struct ParticleStats {
  std::uint64_t spawned = 0;  // since the emitters in use were placed
  std::uint64_t dropped = 0;
  std::uint32_t alive = 0;
  std::uint32_t emitters = 0;
  std::uint32_t reserved = 0;  // pool particles granted to effects
  std::uint32_t pool = 0;      // the pool's size
  bool operator==(const ParticleStats&) const = default;
};

struct EffectSlot {
  ParticleEffect effect;
  std::vector<float> values;          // current parameter values, from the defaults
  std::vector<Placement> placements;  // one per emitter, in emitter order
  glm::mat4 transform{1.0f};          // effect space to world
  std::uint32_t serial = 0;
};

// A run of pool particles given to no emitter.
struct FreeRun {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  bool operator==(const FreeRun&) const = default;
};

// Per emitter slot: 1 (`SLOT_LIVE` of the collectors) or 0.
using SlotFlags = std::array<std::uint8_t, EMITTER_SLOTS>;

// The layouts, made once per device, and the pipelines, made with the first
// effect: a scene that never shows one never compiles them.
struct ParticlePipelines {
  webgpu::BindGroupLayout plan_layout;          // "particle plan"
  webgpu::BindGroupLayout simulate_layout;      // "particle simulate"
  webgpu::BindGroupLayout collide_layout;       // "particle collide"
  webgpu::BindGroupLayout light_layout;         // "particle light"
  webgpu::BindGroupLayout draw_layout;          // "particle draw"
  webgpu::BindGroupLayout frame_layout;         // "particle frame"
  webgpu::BindGroupLayout scene_depth_layout;   // "particle scene depth", also the depth copy's
  webgpu::BindGroupLayout opaque_scene_layout;  // "particle opaque scene"
  // The groups of the environment and the water line, kept for make().
  webgpu::BindGroupLayout environment_layout;
  webgpu::BindGroupLayout waterline_layout;
  // Empty until make(); mutable, as the layouts shared by systems stay as
  // they are when the pipelines are made.
  mutable webgpu::ComputePipeline plan, finish, spawn, update, sort, collide, light;
  mutable webgpu::RenderPipeline draw, solid, depth_copy;

  // Makes the pipelines once.
  void make(const gpu::GpuContext& context) const;
};

// `environment_layout`: the "environment" group; `waterline_layout`: the
// water line's readers' group.
std::shared_ptr<const ParticlePipelines> make_pipelines(const gpu::GpuContext& context,
                                                        const webgpu::BindGroupLayout& environment_layout,
                                                        const webgpu::BindGroupLayout& waterline_layout);

// What the light pass binds of the scene.
struct SceneLights {
  webgpu::Buffer lights;  // `Light` records
  webgpu::Buffer sun_shadows;  // the `Shadows` uniform
  webgpu::TextureView shadow_maps;
  webgpu::Sampler shadow_sampler;
};

// The buffers of one capacity, with their bind groups.
struct ParticleBuffers {
  std::uint32_t capacity = 0;
  webgpu::Buffer particles, free_lists, alive_lists, states, emitters, curves, indirect, light, events, sim, draws;
  webgpu::BindGroup plan, simulate, collide, light_group, draw;
};

ParticleBuffers make_buffers(const gpu::GpuContext& context, const ParticlePipelines& pipelines,
                             std::uint32_t capacity, const SceneLights& lights);

// The statistics the read-back's mapping fills, shared with its callback.
struct StatsShare {
  webgpu::Buffer staging;  // "particle stats"
  // The used flags and parity stored with a read-back.
  std::mutex stored_lock;
  SlotFlags stored_used{};
  std::uint32_t stored_parity = 0;
  // The finished counts.
  std::mutex counts_lock;
  ParticleStats counts;
  std::atomic<bool> due{false};        // a copy was recorded and awaits its mapping
  std::atomic<bool> in_flight{false};  // a read-back is under way
  std::atomic<bool> mapped{false};     // set by the mapping's callback
};

struct ParticleTargets {
  webgpu::Texture depth;  // "particle depth", Depth32Float
  webgpu::TextureView depth_view;
  gpu::TextureTarget reactive;  // "particle reactive", R8Unorm: the temporal filter's reactive input
  webgpu::BindGroup depth_copy;     // "particle depth copy"
  webgpu::BindGroup scene_depth;    // "particle scene depth"
  webgpu::BindGroup opaque_scene;   // "particle opaque scene"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ParticleSystem {
  // The live slots, farthest first, as the last update ordered them.
  std::vector<std::uint32_t> live;
  std::vector<std::optional<EffectSlot>> effects;
  std::vector<std::uint32_t> generations;  // one per effect slot
  std::vector<FreeRun> free_ranges{FreeRun{0, MIN_POOL}};
  std::vector<std::uint32_t> new_slots;  // placed since the last update
  SlotFlags used{};
  SlotFlags solid{};
  SlotFlags used_copy{};  // the used flags at the last update
  std::uint32_t pool_size = MIN_POOL;
  std::uint32_t parity = 0;  // the alive lists the next simulation reads
  std::uint32_t serial = 0;  // effects added so far
  float time = 0.0f;

  // Inputs the renderer sets before each update.
  glm::vec2 wind{0.0f};  // m/s, (east, south)
  float floor_height = 0.0f;
  std::uint32_t light_interval = 1;
  std::uint32_t ray_steps = 16;

  bool active = false;
  bool any_sorts = false;
  bool any_collides = false;
  // The reactive mask holds marks of an earlier draw (the particles' or the
  // rain's), which the next frame without particles clears.
  bool mask_marked = false;

  std::shared_ptr<const ParticlePipelines> pipelines;
  SceneLights scene_lights;
  webgpu::BindGroup frame_group;  // "particle frame"
  // Made by the first update with an effect, grown by later ones as the
  // placed slices reach further into the pool.
  std::optional<ParticleBuffers> buffers;
  std::shared_ptr<StatsShare> stats_share = std::make_shared<StatsShare>();
};

// The pool size for a requested count: at most the device's largest storage
// binding and buffer over 64 bytes a particle, and at least 64.
std::uint32_t limited_pool_size(std::uint32_t requested, const WGPULimits& limits);

// A system over pipelines already made, with no effects and no buffers.
ParticleSystem make_system(const gpu::GpuContext& context, std::shared_ptr<const ParticlePipelines> pipelines,
                           std::uint32_t requested_pool, const webgpu::Buffer& frame_uniform,
                           const SceneLights& lights);

// The pipelines and the system, as the renderer builds its passes.
ParticleSystem build_pipelines(const gpu::GpuContext& context, std::uint32_t requested_pool,
                               const webgpu::Buffer& frame_uniform, const webgpu::BindGroupLayout& environment_layout,
                               const webgpu::BindGroupLayout& waterline_layout, const SceneLights& lights);

// ---- Placing emitters ----

// Takes a slice of at most `budget` particles: the first run long enough,
// else the longest (the last of equals). None without a run or room.
std::optional<FreeRun> take_slice(std::vector<FreeRun>& ranges, std::uint32_t budget);
// Gives a slice back, merged with the runs it touches.
void return_slice(std::vector<FreeRun>& ranges, FreeRun slice);

// Places emitters of these budgets all or nothing: the lowest free slots,
// marked used and listed as new. None leaves everything as it was.
std::optional<std::vector<Placement>> place_emitters(ParticleSystem& system, std::span<const std::uint32_t> budgets);

// Keeps the effect in the first empty effect slot; none (with the warning
// "no room for another particle effect") when it cannot be placed.
std::optional<EffectHandle> add_effect(ParticleSystem& system, const ParticleEffect& effect,
                                       const glm::mat4& transform);
// Takes the effect out, freeing its slot; its handles go dead. A dead
// handle changes nothing.
void remove_effect(ParticleSystem& system, EffectHandle handle);
// Dead handles and unknown names change nothing.
void set_parameter(ParticleSystem& system, EffectHandle handle, std::string_view name, float value);
void set_transform(ParticleSystem& system, EffectHandle handle, const glm::mat4& transform);
// The effect a live handle reaches.
const EffectSlot* effect_of(const ParticleSystem& system, EffectHandle handle);

// Sets the pool size from the requested count (limited as above); a new
// size places every effect again from the pool's start, and removes, with a
// warning, those that no longer fit. The buffers go with the old size.
void resize_pool(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t requested);

// The buffers hold only as much of the pool as the placed slices reach:
// the power of two at or above their end, at least 64 and at most the pool
// size; 0 without a placed effect.
std::uint32_t buffer_capacity(const ParticleSystem& system);
// Buffers of a larger capacity, with everything the smaller ones held (the
// alive lists each at their place), ready before the next queue writes.
// Nothing happens without buffers or when they hold that many already.
void grow_buffers(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t capacity);

// ---- The frame ----

// What one update writes: the 64 records, the draw-parameter blocks and the
// simulation's parameters.
struct FrameRecords {
  std::array<Emitter, EMITTER_SLOTS> emitters{};
  std::vector<std::byte> draws = std::vector<std::byte>(DRAWS_BYTES);
  SimParams sim;
};

// The host's half of an update, with no GPU work: every placed emitter's
// record and spawn request (advancing its spawn state), the live slot list
// farthest first, the solid, sort and collide flags, and the parameters.
FrameRecords prepare_frame(ParticleSystem& system, const Camera& camera, float seconds, float rate_scale);

// The per-frame update: `seconds` already limited to 0..0.25, `rate_scale`
// multiplies every spawn rate and burst.
void update(ParticleSystem& system, const gpu::GpuContext& context, const Camera& camera, float seconds,
            float rate_scale);

// `scene_depth`: the scene's depth with the water in it, r32float, reversed
// (0 for sky); `opaque_depth` and `opaque_normals`: the opaque scene's, for
// the collision. A new reactive mask starts clean.
ParticleTargets create_targets(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t width,
                               std::uint32_t height, const webgpu::TextureView& scene_depth,
                               const webgpu::TextureView& opaque_depth, const webgpu::TextureView& opaque_normals);

void encode_simulation(ParticleSystem& system, const webgpu::CommandEncoder& encoder);
// `waterline`: the water line's readers' group of this frame's map.
void encode_collide(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                    const webgpu::BindGroup& environment, const ParticleTargets& targets,
                    const webgpu::BindGroup& waterline);
void encode_light(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment);
void encode_sort(ParticleSystem& system, const webgpu::CommandEncoder& encoder);

// The lit scene the particles draw over: its colour (Rgba16Float), and its
// depth (R32Float) and motion (Rg32Float), which solid sprites write.
struct SceneTargets {
  WGPUTextureView color = nullptr;
  WGPUTextureView depth = nullptr;
  WGPUTextureView motion = nullptr;
};

// `overdraw`: the particle debug view, which shows the layers over black.
void encode_draw(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const SceneTargets& scene,
                 const ParticleTargets& targets, bool overdraw);

// After the frame's passes: collects a finished read-back, then records the
// copy of the emitter states when none is under way.
void read_stats(ParticleSystem& system, const webgpu::CommandEncoder& encoder);
// After the submission: asks for the mapping of a copy just recorded.
void request_stats_map(ParticleSystem& system);
// The newest statistics that arrived, with the reserved and pool sizes.
ParticleStats stats(const ParticleSystem& system);

// What the renderer's settings give the particle system each frame.
struct FrameSettings {
  std::uint32_t capacity = 0;            // the pool asked for
  std::array<std::uint32_t, 2> tuning{};  // the light interval and the ray steps, each taken as at least 1
  float rate_scale = 1.0f;               // as `update` takes it
  glm::vec2 wind{0.0f};                  // (x, z), metres a second
  float floor_height = 0.0f;             // metres
};

// The frame's host step: the pool sized, the tuning, wind and floor taken,
// then `update` by `seconds`.
void step_frame(ParticleSystem& system, const gpu::GpuContext& context, const Camera& camera, float seconds,
                const FrameSettings& settings);

// The frame's simulation passes, in order: simulation, collision, lighting
// and sorting.
void encode_frame(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                  const ParticleTargets& targets, const webgpu::BindGroup& waterline);

}  // namespace tarnwick::render::particles
