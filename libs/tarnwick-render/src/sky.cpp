/*
 * Works out where sun, moon and stars stand for a day, hour, latitude and turn, and derives the
 * light of the scene from that. SkyLighting::at takes the directions from sun_direction, sets the
 * night values from the sun's altitude and passes the chosen light through snap_direction.
 * frame_constants then replaces absent optional values with usable ones. The look-up tables here
 * are filled from the CPU with plain colours, and dispatch_luts records nothing, so they keep what
 * build_luts wrote.
 */
#include "tarnwick/render/sky.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "gpu_objects.h"

namespace tarnwick::render::sky {
namespace {

constexpr float PI = 3.14159265358979f;
constexpr float DEG = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float AXIAL_TILT = 0.40910518f;
// Cosine of AXIAL_TILT, which is in radians (about 23.44 degrees); the two must change together.
constexpr float COS_TILT = 0.91747713f;
constexpr float SYNODIC_MONTH = 29.53059f;
constexpr float SNAP_STEP = 0.0008726646f;  // 0.05 degrees

// Rotates about the vertical axis, so altitude and length stay the same. A quarter turn takes
// north (0, 0, -1) to (-1, 0, 0).
glm::vec3 turned(glm::vec3 v, float turn) {
  const float c = std::cos(turn), s = std::sin(turn);
  return {v.x * c + v.z * s, v.y, -v.x * s + v.z * c};
}

// Angles are in radians and y is up. Azimuth 0 points along -z and a quarter turn along +x.
glm::vec3 from_altitude_azimuth(float altitude, float azimuth) {
  return {std::cos(altitude) * std::sin(azimuth), std::sin(altitude), -std::cos(altitude) * std::cos(azimuth)};
}

// Direction of a body of declination d at hour angle t, seen from latitude phi.
glm::vec3 body_direction(float phi, float d, float t) {
  // Rounding can carry this sum slightly past 1 in size, where asin would return NaN, hence the
  // limits below.
  float sin_alt = std::sin(phi) * std::sin(d) + std::cos(phi) * std::cos(d) * std::cos(t);
  sin_alt = std::max(sin_alt, -1.0f);
  if (sin_alt > 1.0f) sin_alt = 1.0f;
  const float altitude = std::asin(sin_alt);
  const float azimuth =
      std::atan2(-std::cos(d) * std::sin(t), std::cos(phi) * std::sin(d) - std::sin(phi) * std::cos(d) * std::cos(t));
  return from_altitude_azimuth(altitude, azimuth);
}

// fmod keeps the sign of x, so negative values are moved up: -0.25 becomes 0.75.
float positive_fraction(float x) {
  float f = std::fmod(x, 1.0f);
  if (f < 0.0f) f += 1.0f;
  return f;
}

// Flat at both ends, so ramps start and stop without a kink. Callers clamp x to 0..1 first.
float smoothstep01(float x) { return x * x * (3.0f - 2.0f * x); }

float altitude_degrees(glm::vec3 v) { return std::asin(std::clamp(v.y, -1.0f, 1.0f)) * RAD_TO_DEG; }

}  // namespace

SkyPositions sun_direction(std::pair<float, float> day_hour, std::pair<float, float> latitude_turn) {
  const auto [day, hour] = day_hour;
  const auto [latitude, turn] = latitude_turn;
  const float phi = latitude * DEG;

  // Angle of the year. At day 172.5 it is PI, which makes delta its largest, +AXIAL_TILT; at day
  // -10 it is 0 and delta is lowest.
  const float a = (day + 10.0f) * 2.0f * PI / 365.0f;
  const float delta = -AXIAL_TILT * std::cos(a);
  const float h = (hour - 12.0f) * 2.0f * PI / 24.0f;

  // The phase is 0 (new moon) at day 6, hour 0, and PI (full moon) half a SYNODIC_MONTH later.
  const float phase = 2.0f * PI * positive_fraction((hour / 24.0f + day - 6.0f) / SYNODIC_MONTH);
  const float h_moon = h - phase;
  const float delta_moon = delta * std::cos(phase);

  SkyPositions p;
  p.sun = body_direction(phi, delta, h);
  p.moon = body_direction(phi, delta_moon, h_moon);
  p.moon_lit = 0.5f - 0.5f * std::cos(phase);
  p.pole = {0.0f, std::sin(phi), -std::cos(phi)};

  // lambda is 0 where delta crosses zero going up. alpha is the same angle measured along the
  // equator, and adding h gives the hour angle of the equinox point.
  const float lambda = a - PI / 2.0f;
  const float alpha = std::atan2(std::sin(lambda) * COS_TILT, std::cos(lambda));
  const float theta = alpha + h;
  const float eq_altitude = std::asin(std::clamp(std::cos(phi) * std::cos(theta), -1.0f, 1.0f));
  const float eq_azimuth = std::atan2(-std::sin(theta), -std::sin(phi) * std::cos(theta));
  p.equinox = from_altitude_azimuth(eq_altitude, eq_azimuth);

  // The four directions get the same turn, so their places relative to each other hold.
  p.sun = turned(p.sun, turn);
  p.moon = turned(p.moon, turn);
  p.pole = turned(p.pole, turn);
  p.equinox = turned(p.equinox, turn);
  return p;
}

// The sun_illuminance of base is read as the full daylight value. Passing an earlier result as
// base would dim it a second time.
SkyLighting SkyLighting::at(const SkyLighting& base, std::pair<float, float> day_hour,
                            std::pair<float, float> latitude_turn) {
  const SkyPositions p = sky::sun_direction(day_hour, latitude_turn);
  const float e_sun = altitude_degrees(p.sun);
  const float e_moon = altitude_degrees(p.moon);
  const float noon = base.sun_illuminance;

  SkyLighting out = base;
  out.sun_disc = p.sun;
  out.moon_disc = p.moon;
  out.star_pole = p.pole;
  out.star_equinox = p.equinox;
  out.daylight_illuminance = noon;

  // night is 1 with the sun at -14 degrees or lower, 0.5 at -10 and 0 from -6 up.
  const float c = std::clamp((e_sun + 14.0f) * 0.125f, 0.0f, 1.0f);
  const float night = 1.0f - smoothstep01(c);
  out.night_sky = 1.2e-4f * noon;
  out.stars = 0.002f * night * noon;
  out.moon_radiance = (0.03f - 0.0276f * night) * noon;

  glm::vec3 light;
  // Both branches bring the illuminance to zero at -10 degrees, so the light can jump from sun to
  // moon without a visible step.
  if (e_sun > -10.0f) {
    light = p.sun;
    const float s = std::clamp((e_sun + 10.0f) / 5.0f, 0.0f, 1.0f);
    out.sun_illuminance = noon * smoothstep01(s);
  } else {
    light = p.moon;
    out.sun_color = base.sun_color * glm::vec3(1.0f, 0.97f, 0.92f);
    const float u = std::clamp((-10.0f - e_sun) / 4.0f, 0.0f, 1.0f);
    const float v = std::clamp((e_moon + 4.0f) / 10.0f, 0.0f, 1.0f);
    out.sun_illuminance = 4e-4f * noon * p.moon_lit * smoothstep01(u) * smoothstep01(v);
  }
  out.sun_direction = snap_direction(light);
  return out;
}

// Rounds both angles to whole steps, so 30.03 degrees becomes 30.05, and a light that moves less
// than a step mostly keeps its exact direction.
glm::vec3 snap_direction(glm::vec3 d) {
  // std::round takes halves away from zero.
  const float elevation = std::round(std::asin(std::clamp(d.y, -1.0f, 1.0f)) / SNAP_STEP) * SNAP_STEP;
  const float azimuth = std::round(std::atan2(d.x, -d.z) / SNAP_STEP) * SNAP_STEP;
  return from_altitude_azimuth(elevation, azimuth);
}

SkyFrameConstants frame_constants(const SkyLighting& s) {
  SkyFrameConstants f;
  f.sun_direction = s.sun_direction;
  f.sun_illuminance = s.sun_illuminance;
  f.sun_color = s.sun_color;
  f.sky_intensity = s.sky_intensity;
  f.gi_intensity = s.gi_intensity;
  f.night_sky = s.night_sky;
  f.stars = s.stars;
  f.star_pole = s.star_pole;
  f.star_equinox = s.star_equinox;
  f.moon_radiance = s.moon_disc ? s.moon_radiance : 0.0f;
  // A daylight value of zero or less counts as not set, and the current sun illuminance takes its
  // place.
  f.daylight_illuminance = s.daylight_illuminance > 0.0f ? s.daylight_illuminance : s.sun_illuminance;
  f.sun_disc = s.sun_disc.value_or(s.sun_direction);
  f.moon_disc = s.moon_disc.value_or(glm::vec3(0.0f, -1.0f, 0.0f));
  return f;
}

// Stand-in tables: made once and never recomputed.
SkyLuts build_luts(const gpu::GpuContext& context) {
  SkyLuts luts;
  luts.transmittance = objects::filled_target(context, "sky transmittance", TRANSMITTANCE_WIDTH,
                                              TRANSMITTANCE_HEIGHT, LUT_FORMAT, objects::half4(glm::vec4(1.0f)));
  luts.sky_view =
      gpu::storage_texture(context, "sky view", SKY_VIEW_WIDTH, SKY_VIEW_HEIGHT, LUT_FORMAT, WGPUTextureUsage_CopyDst);
  // Rows above the middle look up (the top row is the zenith), rows below it
  // down at the ground.
  const auto sky = objects::half4(glm::vec4(PLAIN_SKY, 1.0f));
  const auto ground = objects::half4(glm::vec4(PLAIN_GROUND, 1.0f));
  std::vector<std::array<std::uint16_t, 4>> texels;
  texels.reserve(static_cast<std::size_t>(SKY_VIEW_WIDTH) * SKY_VIEW_HEIGHT);
  // Texels are appended row by row from the top, the order the upload layout below describes.
  for (std::uint32_t y = 0; y < SKY_VIEW_HEIGHT; ++y) {
    texels.insert(texels.end(), SKY_VIEW_WIDTH, y < SKY_VIEW_HEIGHT / 2 ? sky : ground);
  }
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = luts.sky_view.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = SKY_VIEW_WIDTH * sizeof(texels[0]);
  layout.rowsPerImage = SKY_VIEW_HEIGHT;
  const WGPUExtent3D extent = {SKY_VIEW_WIDTH, SKY_VIEW_HEIGHT, 1};
  // The queue copies the data during the call, so the local vector may go away afterwards.
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * sizeof(texels[0]), &layout,
                        &extent);
  return luts;
}

void dispatch_luts(SkyLuts&, const gpu::GpuContext&, const webgpu::CommandEncoder&, glm::vec3, float) {}

}  // namespace tarnwick::render::sky
