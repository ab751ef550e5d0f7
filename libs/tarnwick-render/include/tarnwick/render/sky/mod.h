#pragma once
// Where the sun, moon, celestial pole and March equinox stand for a moment,
// and the scene's light that follows from them.
//
// Axes: x east, y up, z south (north is -z); azimuths from north towards east.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::sky {

struct SkyPositions {
  glm::vec3 sun{0.0f};
  glm::vec3 moon{0.0f};
  float moon_lit = 0.0f;  // 0 at new moon, 1 at full
  glm::vec3 pole{0.0f};
  glm::vec3 equinox{0.0f};
};

struct SkyLighting {
  std::optional<glm::vec3> sun_disc;
  std::optional<glm::vec3> moon_disc;  // absent: no moon is drawn
  glm::vec3 sun_direction{0.0f, 1.0f, 0.0f};
  float sun_illuminance = 0.0f;
  glm::vec3 sun_color{1.0f};
  float sky_intensity = 1.0f;
  float gi_intensity = 1.0f;
  float daylight_illuminance = 0.0f;
  float night_sky = 0.0f;
  float stars = 0.0f;
  glm::vec3 star_pole{0.0f, 1.0f, 0.0f};
  glm::vec3 star_equinox{1.0f, 0.0f, 0.0f};
  float moon_radiance = 0.0f;

  // The lighting of that moment, from the base's illuminance, colour and
  // intensities. Pure; cannot fail.
  static SkyLighting at(const SkyLighting& base, std::pair<float, float> day_hour,
                        std::pair<float, float> latitude_turn);
};

// The part of the frame constants that comes from a SkyLighting.
struct SkyFrameConstants {
  glm::vec3 sun_direction{0.0f};
  float sun_illuminance = 0.0f;
  glm::vec3 sun_color{0.0f};
  float sky_intensity = 0.0f;
  float gi_intensity = 0.0f;
  float daylight_illuminance = 0.0f;
  float night_sky = 0.0f;
  float stars = 0.0f;
  glm::vec3 star_pole{0.0f};
  glm::vec3 star_equinox{0.0f};
  float moon_radiance = 0.0f;
  glm::vec3 sun_disc{0.0f};
  glm::vec3 moon_disc{0.0f};
};

// Where the bodies stand: (day of year 1..365, hour 0..24), (latitude in
// degrees, turn in radians). A free function here because SkyLighting has a
// field of the same name.
SkyPositions sun_direction(std::pair<float, float> day_hour, std::pair<float, float> latitude_turn);

SkyFrameConstants frame_constants(const SkyLighting& lighting);

// The light direction snapped to a 0.05 degree grid of elevation and
// azimuth, halves away from zero, so sky tables rebuild only when it moves a step.
glm::vec3 snap_direction(glm::vec3 direction);

// ---- Sky look-up tables ----
// The atmosphere's tables: transmittance and multiple scattering depend on
// the atmosphere alone and are computed once, in the first frame; the sky
// view depends on the light direction and the viewer's height and is
// recomputed only when their bytes change.

inline constexpr WGPUTextureFormat LUT_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr std::uint32_t TRANSMITTANCE_WIDTH = 256;
inline constexpr std::uint32_t TRANSMITTANCE_HEIGHT = 64;
inline constexpr std::uint32_t MULTI_SCATTER_SIZE = 32;
inline constexpr std::uint32_t SKY_VIEW_WIDTH = 256;
inline constexpr std::uint32_t SKY_VIEW_HEIGHT = 144;
inline constexpr float GROUND_RADIUS_KM = 6360.0f;

// The uniform "sky params" (`SkyParams` in WGSL).
struct SkyParams {
  glm::vec3 sun_direction{0.0f, 1.0f, 0.0f};  // unit vector towards the light
  float viewer_radius = GROUND_RADIUS_KM;     // km from the planet's centre
};
static_assert(sizeof(SkyParams) == 16);

// One table builder: its pipeline (labelled with its entry point) and group.
struct LutStage {
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;
};

struct SkyLuts {
  gpu::TextureTarget transmittance;  // "sky transmittance", 256 x 64
  gpu::TextureTarget multi_scatter;  // "sky multi scatter", 32 x 32 (read by the sky view's group)
  gpu::TextureTarget sky_view;       // "sky view", 256 x 144, the top row the zenith
  webgpu::Buffer params;             // "sky params", 16 bytes
  LutStage transmittance_stage;      // "build_transmittance"
  LutStage multi_scatter_stage;      // "build_multi_scatter"
  LutStage sky_view_stage;           // "build_sky_view"
  // The parameter bytes written last, once any were.
  std::optional<SkyParams> written;
  bool tables_built = false;
};

// The viewer's distance from the planet's centre in km: the camera never
// below 1 m above the ground sphere.
float viewer_radius(float camera_height);

SkyLuts build_luts(const gpu::GpuContext& context);

// Brings the tables up to date for the light direction (snapped) and the
// camera's height in metres: the first time all three, then the sky view
// whenever the parameters' bytes change, and nothing at all otherwise.
void dispatch_luts(SkyLuts& luts, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                   glm::vec3 light_direction, float camera_height);

}  // namespace tarnwick::render::sky
