#pragma once
// The clouds' object: the weather state that drifts towards its target, the
// "cloud params" uniform every lighting pass reads, the noise the clouds are
// carved from (generated once), and the four passes: the ground's shadow
// map, its mean and the sky panorama that the environment group binds (with
// placeholders for the cloud passes themselves), and the clouds seen on
// screen, marched at half resolution and blended into last frame's.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::clouds {

inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr std::uint32_t SHADOW_TEXELS = 256;
inline constexpr std::uint32_t PANORAMA_WIDTH = 192;
inline constexpr std::uint32_t PANORAMA_HEIGHT = 108;
// Ground the shadow map covers along each side, metres.
inline constexpr float SHADOW_EXTENT = 12000.0f;
// The weather's drift and evolution wrap at these, metres.
inline constexpr float WIND_OFFSET_WRAP = 252000.0f;
inline constexpr float EVOLUTION_WRAP = 7000.0f;

// The uniform "cloud params" (`CloudParams` in WGSL).
struct CloudUniform {
  glm::vec2 wind_offset{0.0f};
  float evolution = 0.0f;
  float coverage = 0.0f;
  float cloud_type = 0.0f;
  float base = 0.0f;
  float top = 0.0f;
  float density = 0.0f;
  float cirrus = 0.0f;
  float rain = 0.0f;
  float shadow_extent = SHADOW_EXTENT;
  float enabled = 0.0f;
  glm::vec2 shadow_origin{0.0f};
  glm::vec2 wind_direction{1.0f, 0.0f};
  glm::vec4 flash{0.0f};  // xyz towards the flash from the camera, w its illuminance
};
static_assert(sizeof(CloudUniform) == 80);
static_assert(offsetof(CloudUniform, shadow_origin) == 48);
static_assert(offsetof(CloudUniform, flash) == 64);

// The weather now and the one it approaches; it changes only when the app
// sets a target.
struct WeatherState {
  WeatherPreset current;
  WeatherPreset target;
  float time_constant = 0.0f;  // seconds; 0 or less: the target at once
  glm::vec2 wind_offset{0.0f};  // metres the weather has drifted, in [0, 252000)
  float evolution_phase = 0.0f;  // metres of noise, in [0, 7000)
};

// Advances the weather by `seconds` in steps of at most 1 s: every field
// moves towards the target by 1 - exp(-step / time constant), the wind
// direction along the shorter arc; the drift follows the wind and the
// evolution phase its rate. 0 or less changes nothing. Past a day of steps
// the rest is taken in one piece, so any span takes bounded time.
void advance_weather(WeatherState& weather, float seconds);

// The unit direction the wind blows towards, (x, z); (1, 0) without wind.
glm::vec2 wind_direction(const WeatherPreset& weather);

// The uniform for this frame's weather, seen from `camera`.
CloudUniform uniform_of(const WeatherState& weather, bool enabled, glm::vec3 camera, glm::vec4 flash);

// What the shadow map and the panorama are drawn from: the uniform, the
// sky's lighting and the camera.
struct MapInputs {
  CloudUniform params;
  sky::SkyFrameConstants sky;
  glm::vec3 camera{0.0f};
};

// Metres the clouds may drift (wind and evolution together) or the camera
// move before the maps are drawn again: a sixth of a shadow texel, and a
// fraction of a panorama texel at the cloud deck's distance.
inline constexpr float MAP_DRIFT = 8.0f;

// Whether maps drawn for `drawn` still show `now`: nothing but the drift
// and the camera changed, and those by less than MAP_DRIFT. The flash is
// not in the maps.
bool maps_hold(const MapInputs& drawn, const MapInputs& now);

// Sizes of the noise the clouds are carved from.
inline constexpr std::uint32_t SHAPE_NOISE_SIZE = 128;
inline constexpr std::uint32_t DETAIL_NOISE_SIZE = 32;
inline constexpr std::uint32_t WEATHER_MAP_SIZE = 512;
inline constexpr std::uint32_t COVERAGE_BINS = 256;

// One step of the noise generation: a pipeline, its group and its workgroups.
struct Generation {
  std::string_view entry_point;
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;
  glm::uvec3 workgroups{1};
};

// A compute pipeline with the bind group it runs with.
struct CloudPass {
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;
};

struct Clouds {
  WeatherState weather;
  // The flash of lightning the frame hands over before each update.
  glm::vec4 flash{0.0f};
  // Clouds on; the renderer sets it from its settings.
  bool enabled = true;

  // The noise: read back from the bake cache or baked when built, or (with
  // no cache folder) made by the generation list the first time the maps
  // are recorded; never changed afterwards.
  webgpu::Texture shape_noise;     // "cloud shape noise", 128^3 RGBA8
  webgpu::Texture detail_noise;    // "cloud detail noise", 32^3 RGBA8
  gpu::TextureTarget weather_map;  // "cloud weather map", 512 x 512 RGBA8
  webgpu::TextureView shape_view, detail_view;
  webgpu::Buffer coverage_bins;    // "cloud coverage bins", 256 u32
  webgpu::Buffer coverage_cdf;     // "cloud coverage cdf", 256 f32
  // shape, detail, weather, histogram, accumulate; none once the noise came
  // from the bake cache or was baked at build time.
  std::vector<Generation> generation;
  bool noise_ready = false;
  // Neither read back nor baked yet: what bake_noise is to bake.
  std::optional<bake_cache::Stored> noise_due;
  webgpu::Sampler noise_sampler;   // "cloud noise": repeating, linear

  webgpu::Buffer params;              // "cloud params", 80 bytes
  gpu::TextureTarget shadow;          // "cloud shadow", 256 x 256: R light let through
  gpu::TextureTarget panorama;        // "cloud panorama", 192 x 108: RGB cloud light, A sky showing
  gpu::TextureTarget shadow_mean;     // "cloud shadow mean", 1 x 1
  gpu::TextureTarget no_clouds;       // "no clouds", (0, 0, 0, 1)
  gpu::TextureTarget no_cloud_shadow; // "no cloud shadow", (1, 1, 1, 1)

  webgpu::BindGroupLayout maps_layout;    // "clouds"
  webgpu::BindGroupLayout mean_layout;    // "cloud shadow mean"
  webgpu::BindGroupLayout screen_layout;  // "cloud screen"
  // What the maps were last drawn for; none before the first drawing.
  std::optional<MapInputs> maps_drawn_for;
  // Counts the drawings, so passes that read the maps can tell a new one.
  std::uint32_t maps_drawn = 0;
  CloudPass shadow_pass;                  // "clouds/shadow.wgsl"
  CloudPass panorama_pass;                // "clouds/panorama.wgsl"
  CloudPass mean_pass;                    // "cloud shadow mean"
  webgpu::ComputePipeline screen_pipeline;  // "cloud screen"
};

// The on-screen clouds at half the render size, by frame parity: group i
// writes "clouds i" and reads the other as history.
struct CloudTargets {
  std::array<gpu::TextureTarget, 2> screen;  // "clouds 0", "clouds 1": RGB light, A sky showing, -1 unknown
  std::array<webgpu::BindGroup, 2> groups;   // "cloud screen"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The current and target weather start as the built-in "fair".
Clouds build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout);
// The same in three steps: everything but the noise's texels; the noise
// read back from the bake cache, or else its generation steps made (with no
// cache folder, left to the first encode_maps); then their bake run. A CPU
// driver compiles a bake's shaders on its queue unless they were compiled
// before, and makes no pipeline while its queue runs, so a renderer makes
// the steps early and runs the bake once its own pipelines are made.
Clouds build_unfilled(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout);
void prepare_noise(Clouds& clouds, const gpu::GpuContext& context);
void bake_noise(Clouds& clouds, const gpu::GpuContext& context);

CloudTargets create_targets(const Clouds& clouds, const gpu::GpuContext& context, std::uint32_t width,
                            std::uint32_t height, const webgpu::TextureView& depth);

// Advances the weather by dt (clamped to 0..0.25 s) and writes the uniform.
void update(Clouds& clouds, const gpu::GpuContext& context, float dt, glm::vec3 camera_position);

// The noise generation ("cloud noise") the first time, then the pass
// "clouds": the shadow map, the panorama and the shadow mean. `environment`
// is the cloud passes' variant.
void encode_maps(Clouds& clouds, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment);

// The maps for this frame's inputs, unless the last ones still hold (see
// maps_hold); tells whether they were drawn.
bool encode_maps_if_changed(Clouds& clouds, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                            const MapInputs& now);

// The pass "clouds on screen" into "clouds `index`" once the depth is known;
// `index` is the frame parity, and 2 or more ends the run.
void encode_screen(const Clouds& clouds, const webgpu::CommandEncoder& encoder, const CloudTargets& targets,
                   const webgpu::BindGroup& environment, std::uint32_t index);

// The frame's cloud maps: the weather advanced by dt (`update`), then the
// maps for the new weather, the sky's lighting and the camera, unless the
// last ones still hold. The flash is taken as already set for this frame.
void encode_frame_maps(Clouds& clouds, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                       const webgpu::BindGroup& environment, float dt, glm::vec3 camera_position,
                       const sky::SkyLighting& lighting);

}  // namespace tarnwick::render::clouds
