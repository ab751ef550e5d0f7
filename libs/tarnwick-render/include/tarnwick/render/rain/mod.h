#pragma once
// Rain: how wet the world is, the rain map seen from above, the light in the
// falling rain and the drops drawn over the scene, and the group the
// visibility resolve binds for rain on surfaces. This is a stand-in: the
// world stays dry (rate, wetness and puddles 0, the map never drawn), the
// cover view is never asked for and no drop is drawn.

#include <webgpu/webgpu.h>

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
#include "tarnwick/render/wind.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::shadow {
struct SunShadows;
}

namespace tarnwick::render::rain {

inline constexpr std::uint32_t MAP_TEXELS = 512;
inline constexpr std::uint32_t RIPPLE_TEXELS = 256;
inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_RGBA32Float;
inline constexpr WGPUTextureFormat RIPPLE_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr WGPUTextureFormat LIGHT_FORMAT = WGPUTextureFormat_RGBA16Float;

// How wet the world is.
struct RainState {
  double time = 0.0;      // seconds since the rain began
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

// The quality-dependent settings the renderer hands over each frame.
struct RainDetail {
  float layers = 1.0f;
  std::array<std::uint32_t, 3> cells{64, 32, 64};
  float cell_size = 1.0f;
  bool operator==(const RainDetail&) const = default;
};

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
  bool drawn = false;

  webgpu::Texture cover;            // "rain cover", 512 x 512, Depth32Float
  webgpu::TextureView cover_view;
  gpu::TextureTarget map;           // "rain map", 512 x 512, RGBA32 float
  webgpu::Buffer map_params;        // "rain map", 16 bytes
  gpu::TextureTarget ripples;       // "rain ripples", 256 x 256, RGBA16 float
  std::optional<LightVolume> ambient_light;  // "rain ambient light", made on first use
  std::optional<LightVolume> sunlight;       // "rain sunlight"
  webgpu::Sampler light_sampler;    // "rain light"

  // "rain on surfaces": 0 the uniform, 1 the rain map, 2 the ripple tile;
  // the visibility resolve's group 3.
  webgpu::BindGroupLayout surface_layout;
  webgpu::BindGroup surface_group;

  // The light volumes exist: the drops can be drawn.
  bool has_targets() const { return ambient_light.has_value() && sunlight.has_value(); }
  // Something is to be drawn.
  bool has_draws() const;
};

RainPasses build(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster,
                 const webgpu::BindGroupLayout& environment_layout, WGPUTextureFormat color_format);

// Advances the rain rate, the wetness and the puddles over `seconds`.
void update_wetness(RainState& state, const clouds::WeatherPreset& weather, const wind::WindState& wind,
                    float seconds);

// Writes the uniform and, when the cover must be drawn again, its view in
// `slot`; tells whether the cover is drawn this frame.
bool prepare(RainPasses& rain, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t slot,
             glm::vec3 camera_position, const wind::WindState& wind, const clouds::WeatherPreset& weather,
             float lod_threshold, float frame_seconds);

void encode_cover(RainPasses& rain, const webgpu::CommandEncoder& encoder, const vg::raster::RasterPipelines& raster,
                  const vg::culling::CullPipelines& cull, const webgpu::BindGroup& aux_scene_group,
                  const vg::SceneBindings& scene, vg::culling::CullResources& aux_cull,
                  const vg::raster::RasterBindGroups& raster_groups, std::uint32_t slot);

void encode_light(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment, const shadow::SunShadows& shadows,
                  const scene::GpuScene& scene);

void encode_draw(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                 const webgpu::TextureView& color, const webgpu::TextureView& reactive,
                 const webgpu::TextureView& depth);

}  // namespace tarnwick::render::rain
