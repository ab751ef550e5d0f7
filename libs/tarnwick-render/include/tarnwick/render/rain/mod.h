#pragma once
// Rain: how wet the world is, the rain map seen from above (where the first
// surface the rain meets stands, where puddles gather, where eaves drip),
// the light in the falling rain, the ripple tile of the puddles, the drops
// drawn over the scene, and the group the visibility resolve binds for rain
// on surfaces. Nothing runs on the GPU while nothing is wet and it does not
// rain: only the uniform is written.

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/wind/mod.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::shadow {
struct SunShadows;
}

namespace tarnwick::render::rain {

inline constexpr std::uint32_t MAP_TEXELS = 512;
inline constexpr float MAP_TEXEL_METRES = 0.25f;
inline constexpr std::uint32_t RIPPLE_TEXELS = 256;
inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_RGBA32Float;
inline constexpr WGPUTextureFormat RIPPLE_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr WGPUTextureFormat LIGHT_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr WGPUTextureFormat REACTIVE_FORMAT = WGPUTextureFormat_R8Unorm;
// The cover view: its top stands this far above the camera's 16 m cell, and
// it sees this far down.
inline constexpr float COVER_ABOVE = 150.0f;
inline constexpr float COVER_REACH = 400.0f;
inline constexpr float COVER_CELL = 16.0f;
// Drops drawn per layer of each ring, splash droplets and drips.
inline constexpr std::uint32_t DROPS_PER_LAYER = 6400;
inline constexpr std::uint32_t SPLASH_DROPLETS = 4704;
inline constexpr std::uint32_t DRIPS = 4096;
// An instance index carries its kind (ring 0 to 2, splash, drip) from this bit.
inline constexpr std::uint32_t KIND_SHIFT = 20;

// How wet the world is.
struct RainState {
  double time = 0.0;      // seconds since the rain began; kept while anything is wet
  float rate = 0.0f;      // mm/h
  float wetness = 0.0f;   // open surfaces, 0..1
  float puddles = 0.0f;   // 0..1
};

// The uniform "rain" (`RainParams` in WGSL).
struct RainUniform {
  glm::vec4 map{0.0f};     // map corner x, z, metres per texel, 1 once drawn
  glm::vec4 camera{0.0f};  // camera x, y, z, seconds of rain
  glm::vec4 wind{0.0f};    // mean x, y, offset x, y
  glm::vec4 rain{0.0f};    // rate, drop density, wetness, puddles
  glm::vec4 drops{0.0f};   // diameter, fall speed, streak exposure, layers
  glm::vec4 extra{0.0f};   // eave drip strength
  glm::vec4 light{0.0f};   // light volume corner x, y, z, metres per cell
};
static_assert(sizeof(RainUniform) == 112);

// The uniform "rain map" (`MapParams` in WGSL).
struct MapParams {
  float top = 0.0f;    // world height of the cover view's top
  float reach = 0.0f;  // how far down it sees
  float pad[2] = {0.0f, 0.0f};
};
static_assert(sizeof(MapParams) == 16);

// The quality-dependent settings the renderer hands over each frame.
struct RainDetail {
  float layers = 1.0f;  // the drop layer factor
  std::array<std::uint32_t, 3> cells{64, 32, 64};
  float cell_size = 1.0f;
  bool operator==(const RainDetail&) const = default;
};

// Where the cover view was last placed.
struct CoverView {
  glm::mat4 view_proj{1.0f};
  glm::vec2 corner{0.0f};
  float top = 0.0f;
  float lod_threshold = 0.0f;
  bool operator==(const CoverView&) const = default;
};

// The cover view for a camera at `camera`: centred on its 16 m cell, its
// top 150 m above the cell's height, looking straight down over 128 m with
// depth 0 at the top and 1 at 400 m below.
CoverView cover_view_for(glm::vec3 camera, float lod_threshold);

// The drops the rain rate makes.
struct Drops {
  float density = 0.0f;   // visible drops, 0..1 (the heaviest rain about 1)
  float diameter = 0.0f;  // metres
  float speed = 0.0f;     // fall speed, m/s
};
Drops drops_for(float rate);

// A 3-D light volume of the rain.
struct LightVolume {
  webgpu::Texture texture;
  webgpu::TextureView view;
};

struct RainPasses {
  webgpu::Buffer uniform;  // "rain", 112 bytes
  RainUniform host;
  RainState state;
  RainDetail detail;
  // Drops, splashes and drips to draw: rings 0 to 2, splashes, drips.
  std::array<std::uint32_t, 5> instance_counts{};
  // Set by the renderer when the kept views must be drawn again.
  bool stale = false;
  // The rain map has been drawn at least once.
  bool drawn = false;
  // The cover view last drawn (none until then) and where its map lies.
  std::optional<CoverView> cover_cache;
  glm::vec2 map_corner{0.0f};
  float map_top = 0.0f;

  // The pipelines, and the cover, the map and the ripple tile at their full
  // sizes, exist. A renderer builds the passes without them (the textures
  // the resolve binds are 1 x 1 until then); the first frame that rains or
  // is wet makes them.
  bool ready = true;
  // What the pipelines are made from, kept for that frame.
  webgpu::BindGroupLayout raster_layout;
  webgpu::ShaderModule depth_module;  // the hardware rasteriser's, for its depth vertex shader
  webgpu::BindGroupLayout environment_layout;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  WGPUTextureFormat reactive_format = WGPUTextureFormat_Undefined;
  webgpu::Texture cover;            // "rain cover", 512 x 512, Depth32Float
  webgpu::TextureView cover_view;
  gpu::TextureTarget map;           // "rain map", 512 x 512, RGBA32 float
  webgpu::Buffer map_params;        // "rain map", 16 bytes
  gpu::TextureTarget ripples;       // "rain ripples", 256 x 256, RGBA16 float
  std::optional<LightVolume> ambient_light;  // "rain ambient light", made on first use
  std::optional<LightVolume> sunlight;       // "rain sunlight"
  std::array<std::uint32_t, 3> light_cells{};  // the size the light volumes were made at
  webgpu::Sampler light_sampler;    // "rain light"

  webgpu::RenderPipeline cover_pipeline;   // "rain cover": depth only
  webgpu::BindGroupLayout map_layout;      // "rain map"
  webgpu::ComputePipeline map_pipeline;    // "rain map"
  webgpu::BindGroup map_group;             // "rain map"
  webgpu::BindGroupLayout ripple_layout;   // "rain ripples"
  webgpu::ComputePipeline ripple_pipeline;  // "rain ripples"
  webgpu::BindGroup ripple_group;          // "rain ripples"
  webgpu::BindGroupLayout light_layout;    // "rain light"
  webgpu::ComputePipeline light_pipeline;  // "rain light": 0 its own, 1 the environment
  webgpu::BindGroup light_group;           // "rain light", made with the light volumes
  webgpu::BindGroupLayout draw_layout;     // "rain draw"
  webgpu::RenderPipeline draw_pipeline;    // "rain draw"
  webgpu::BindGroup draw_group;            // "rain draw", remade for another depth view
  WGPUTextureView draw_depth = nullptr;    // the scene depth the draw group was made with

  // "rain on surfaces": 0 the uniform, 1 the rain map, 2 the ripple tile;
  // the visibility resolve's group 3.
  webgpu::BindGroupLayout surface_layout;
  webgpu::BindGroup surface_group;

  // The light volumes exist: the drops can be drawn.
  bool has_targets() const { return ambient_light.has_value() && sunlight.has_value(); }
  // Something is to be drawn.
  bool has_draws() const;
  // It rains or something is wet: the passes run.
  bool active() const;
};

// The layout of "rain on surfaces", the group the visibility resolve binds.
webgpu::BindGroupLayout surface_layout(const gpu::GpuContext& context);

// `color_format` and `reactive_format`: the frame's HDR target and the
// temporal filter's reactive mask, which the drops are drawn into.
// With `ready` false only the uniforms and the group the resolve binds are
// made, over 1 x 1 stand-ins (dry surfaces never read them); prepare makes
// the rest in the first frame the rain runs, in time for its drawing.
// `surfaces`: the layout of that group when the resolve was built over it
// first; made here when null.
RainPasses build(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster,
                 const webgpu::BindGroupLayout& environment_layout, WGPUTextureFormat color_format,
                 WGPUTextureFormat reactive_format = REACTIVE_FORMAT, bool ready = true,
                 webgpu::BindGroupLayout surfaces = {});

// The pipelines, and the cover, the map and the ripple tile at their full
// sizes with the groups that bind them; once.
void make_ready(RainPasses& rain, const gpu::GpuContext& context);

// Advances the rain rate, the wetness and the puddles over `seconds`: open
// surfaces wet quickly and puddles fill slowly while it rains; both dry
// afterwards, faster in wind, and snap to 0 below 0.001.
void update_wetness(RainState& state, const clouds::WeatherPreset& weather, const wind::WindState& wind,
                    float seconds);

// Writes the uniform and, when the cover must be drawn again, its view in
// `slot` and the map's parameters; tells whether the cover is drawn this
// frame. Also sets the instance counts for drawing.
bool prepare(RainPasses& rain, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t slot,
             glm::vec3 camera_position, const wind::WindState& wind, const clouds::WeatherPreset& weather,
             float lod_threshold, float frame_seconds);

// Culls and draws the cover view in `slot` into the cover depth and makes
// the rain map from it.
void encode_cover(RainPasses& rain, const webgpu::CommandEncoder& encoder, const vg::raster::RasterPipelines& raster,
                  const vg::culling::CullPipelines& cull, const webgpu::BindGroup& aux_scene_group,
                  const vg::SceneBindings& scene, vg::culling::CullResources& aux_cull,
                  const vg::raster::RasterBindGroups& raster_groups, std::uint32_t slot);

// The rain map from the cover depth as it stands.
void encode_map(RainPasses& rain, const webgpu::CommandEncoder& encoder);

// The light volumes (made on the first wet frame and when their size
// changes) and, while it rains, the ripple tile.
void encode_light(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment, const shadow::SunShadows& shadows,
                  const scene::GpuScene& gpu_scene);

// Draws the drops, splashes and drips over the lit scene (`color`) and into
// the reactive mask; `frame_uniform` is the frame's "frame" buffer.
void encode_draw(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                 const webgpu::Buffer& frame_uniform, const webgpu::TextureView& color,
                 const webgpu::TextureView& reactive, const webgpu::TextureView& depth);

// The frame's rain before any pass: the drop detail taken, the wetness
// advanced by `seconds` (`update_wetness`), then `prepare`; tells whether
// the cover view is drawn this frame.
bool prepare_frame(RainPasses& rain, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t slot,
                   glm::vec3 camera_position, const wind::WindState& wind, const clouds::WeatherPreset& weather,
                   const RainDetail& detail, float seconds, float lod_threshold, float frame_seconds);

}  // namespace tarnwick::render::rain
