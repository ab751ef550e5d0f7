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
// A stand-in until the atmosphere is computed: the tables exist with their
// final labels, sizes and format, transmittance holds 1 everywhere and the
// sky view a plain sky (a blue above the horizon, a dim grey ground below),
// and nothing is recorded per frame.

inline constexpr WGPUTextureFormat LUT_FORMAT = WGPUTextureFormat_RGBA16Float;
inline constexpr std::uint32_t TRANSMITTANCE_WIDTH = 256;
inline constexpr std::uint32_t TRANSMITTANCE_HEIGHT = 64;
inline constexpr std::uint32_t SKY_VIEW_WIDTH = 256;
inline constexpr std::uint32_t SKY_VIEW_HEIGHT = 144;

// Radiance per unit of the light's illuminance that the plain sky view holds
// above the horizon and below it.
inline constexpr glm::vec3 PLAIN_SKY{0.035f, 0.06f, 0.11f};
inline constexpr glm::vec3 PLAIN_GROUND{0.02f, 0.02f, 0.02f};

struct SkyLuts {
  gpu::TextureTarget transmittance;  // "sky transmittance", 256 x 64
  gpu::TextureTarget sky_view;       // "sky view", 256 x 144, the top row the zenith
};

SkyLuts build_luts(const gpu::GpuContext& context);

// Brings the sky view up to date for the light direction (snapped) and the
// camera's height in metres.
void dispatch_luts(SkyLuts& luts, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                   glm::vec3 light_direction, float camera_height);

}  // namespace tarnwick::render::sky
