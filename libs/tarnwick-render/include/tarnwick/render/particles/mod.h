#pragma once
// The particle system the renderer owns: effects placed in 64 emitter slots
// over one particle pool, stepped and drawn on the GPU. This is a stand-in:
// effects are kept with their handles, but none is placed in the pool, no
// particle is simulated or drawn, and the statistics stay at zero beside the
// pool's size. The targets the frame binds exist with their final form.

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/particles/effect.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::waterline {
struct Waterline;
}

namespace tarnwick::render::particles {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::particles";
// Emitter slots of the whole system (MAX_EMITTERS is per effect).
inline constexpr std::uint32_t EMITTER_SLOTS = 64;
// The pool never holds fewer particles.
inline constexpr std::uint32_t MIN_POOL = 64;
inline constexpr std::uint64_t PARTICLE_SIZE = 64;
inline constexpr WGPUTextureFormat REACTIVE_FORMAT = WGPUTextureFormat_R8Unorm;

// An effect placed by `add_effect`; dead once its slot's generation moved on.
struct EffectHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  bool operator==(const EffectHandle&) const = default;
};

struct ParticleStats {
  std::uint64_t spawned = 0;
  std::uint64_t dropped = 0;
  std::uint32_t alive = 0;
  std::uint32_t emitters = 0;
  std::uint32_t reserved = 0;  // pool particles granted to effects
  std::uint32_t pool = 0;      // the pool's size
  bool operator==(const ParticleStats&) const = default;
};

struct EffectSlot {
  ParticleEffect effect;
  std::vector<float> values;  // current parameter values, from the defaults
  glm::mat4 transform{1.0f};  // effect space to world
  std::uint32_t serial = 0;
};

struct ParticleTargets {
  webgpu::Texture depth;         // "particle depth", Depth32Float
  webgpu::TextureView depth_view;
  gpu::TextureTarget reactive;   // "particle reactive", R8Unorm: TAA's reactive input
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ParticleSystem {
  std::vector<std::optional<EffectSlot>> effects;
  std::vector<std::uint32_t> generations;  // one per effect slot
  std::uint32_t pool_size = MIN_POOL;
  std::uint32_t serial = 0;
  float time = 0.0f;

  // Inputs the renderer sets before each update.
  std::uint32_t light_interval = 1;  // first tuning word
  std::uint32_t ray_steps = 16;      // second tuning word
  glm::vec2 wind{0.0f};              // m/s, (east, south)
  float floor_height = 0.0f;         // the sea level with an ocean, else 0
  bool rain_drawn = false;

  // The statistics' read-back slot and the figures it last gave.
  std::shared_ptr<profiler::ReadbackSlot> stats_slot = std::make_shared<profiler::ReadbackSlot>();
  ParticleStats last_stats;
  // Some emitter slot is in use.
  bool active = false;
};

// The pool size for a requested count: at most the device's largest storage
// binding and buffer over 64 bytes a particle, and at least 64.
std::uint32_t limited_pool_size(std::uint32_t requested, const WGPULimits& limits);

ParticleSystem build_pipelines(const gpu::GpuContext& context, const webgpu::Buffer& frame_uniform,
                               std::uint32_t capacity, const webgpu::BindGroupLayout& environment_layout,
                               const ocean::waterline::Waterline& waterline);

// Keeps the effect in the first empty effect slot; none (with the warning
// "no room for another particle effect") when it cannot be placed.
std::optional<EffectHandle> add_effect(ParticleSystem& system, const ParticleEffect& effect,
                                       const glm::mat4& transform);
// Dead handles and unknown names change nothing.
void set_parameter(ParticleSystem& system, EffectHandle handle, std::string_view name, float value);
void set_transform(ParticleSystem& system, EffectHandle handle, const glm::mat4& transform);

// Sets the pool size from the requested count (limited as above).
void resize_pool(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t capacity);

// The per-frame update: `seconds` already clamped to 0..0.25, `rate_scale`
// multiplies every spawn rate and burst.
void update(ParticleSystem& system, const gpu::GpuContext& context, const Camera& camera, float seconds,
            float rate_scale);

// `color` and `depth`: the lit scene and its depth the particles draw against.
ParticleTargets create_targets(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t width,
                               std::uint32_t height, const webgpu::TextureView& color,
                               const webgpu::TextureView& depth);

void encode_simulation(ParticleSystem& system, const webgpu::CommandEncoder& encoder);
void encode_collide(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                    const webgpu::BindGroup& environment, const ParticleTargets& targets,
                    std::uint32_t resolve_binding);
void encode_light(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment);
void encode_sort(ParticleSystem& system, const webgpu::CommandEncoder& encoder);
// `overdraw`: the particle debug view, which shows the layers over black.
void encode_draw(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const webgpu::TextureView& color,
                 const ParticleTargets& targets, const clouds::WeatherPreset& weather, bool overdraw);

// After the frame's passes: records the statistics' copy when one is due.
void read_stats(ParticleSystem& system, const webgpu::CommandEncoder& encoder);
ParticleStats stats(const ParticleSystem& system);

}  // namespace tarnwick::render::particles
