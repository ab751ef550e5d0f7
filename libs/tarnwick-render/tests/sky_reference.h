/*
 * Maps directions and radii to table coordinates and back, then builds sky colour, sunlight, cloud
 * shade, haze and a march through nested distance grids on top. Directions reach the sky images
 * through sky_view_uv, and radius and cosine pairs reach the transmittance table through
 * transmittance_uv. clear_sky_radiance feeds both sky_radiance and aerial_perspective, which also
 * draws on cloud_shadow. Nothing here changes state: Environment holds a reference to the probe's
 * inputs, which must outlive it.
 */
#pragma once
// The tests' own C++ evaluation of the sky's shader functions: the
// atmosphere's table mappings and the environment's functions over the same
// inputs a probe binds, so the GPU's answers can be checked within stated
// tolerances.

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>

#include "environment_testing.h"
#include "shader_math.h"

namespace tarnwick::render::reference {

inline constexpr float PI = 3.14159265358979f;
inline constexpr float TAU = 6.28318530717959f;
inline constexpr float GROUND_RADIUS = 6360.0f;
inline constexpr float TOP_RADIUS = 6460.0f;

using testing::smoothstep;
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
inline glm::vec3 mix(glm::vec3 a, glm::vec3 b, float t) { return a + (b - a) * t; }
inline float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }
inline float sign(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }

// Length of the tangent from the ground to the top sphere, about 1132 km. It is also the largest
// rho, so it scales the table's rows.
inline float horizon_distance() { return std::sqrt(TOP_RADIUS * TOP_RADIUS - GROUND_RADIUS * GROUND_RADIUS); }

// The columns measure distance to the top between its least value, straight up, and its greatest,
// past the horizon. On the ground, mu = 1 gives d = 100 and u = 0, while mu = 0 gives d = h and u
// = 1.
inline glm::vec2 transmittance_uv(float r, float mu) {
  const float h = horizon_distance();
  const float rho = std::sqrt(std::max(r * r - GROUND_RADIUS * GROUND_RADIUS, 0.0f));
  const float d = std::max(0.0f, -r * mu + std::sqrt(std::max(r * r * (mu * mu - 1.0f) + TOP_RADIUS * TOP_RADIUS, 0.0f)));
  const float d_min = TOP_RADIUS - r;
  const float d_max = rho + h;
  return {(d - d_min) / (d_max - d_min), rho / h};
}

// (r, mu) of a transmittance texel's uv.
inline glm::vec2 transmittance_params(glm::vec2 uv) {
  const float h = horizon_distance();
  const float rho = h * uv.y;
  const float r = std::sqrt(rho * rho + GROUND_RADIUS * GROUND_RADIUS);
  const float d_min = TOP_RADIUS - r;
  const float d_max = rho + h;
  const float d = d_min + uv.x * (d_max - d_min);
  // Solves the triangle of r, d and the top radius for the cosine, using h * h - rho * rho = top
  // squared minus r squared. d is zero only at the very top, where any division is avoided by
  // taking straight up.
  const float mu = d > 0.0f ? std::clamp((h * h - rho * rho - d * d) / (2.0f * r * d), -1.0f, 1.0f) : 1.0f;
  return {r, mu};
}

inline glm::vec2 sky_view_uv(glm::vec3 d) {
  const float azimuth = std::atan2(d.z, d.x);
  const float elevation = std::asin(std::clamp(d.y, -1.0f, 1.0f));
  const float v = 0.5f + 0.5f * sign(elevation) * std::sqrt(std::fabs(elevation) / (PI * 0.5f));
  return {azimuth / TAU + 0.5f, 1.0f - v};
}

inline glm::vec3 sky_view_direction(glm::vec2 uv) {
  const float azimuth = (uv.x - 0.5f) * TAU;
  const float s = (1.0f - uv.y) * 2.0f - 1.0f;
  const float elevation = sign(s) * s * s * PI * 0.5f;
  return {std::cos(elevation) * std::cos(azimuth), std::sin(elevation), std::cos(elevation) * std::sin(azimuth)};
}

// From above the ground the horizon lies below level, so dip is negative: about -0.009 at 250 m.
// The result is one half exactly at the dip.
inline float above_horizon(float radius, float mu) {
  const float ratio = GROUND_RADIUS / radius;
  const float dip = -std::sqrt(std::max(1.0f - ratio * ratio, 0.0f));
  return smoothstep(dip - 0.006f, dip + 0.006f, mu);
}

// The environment's functions over a probe's inputs.
struct Environment {
  const testing::EnvironmentData& in;

  float viewer_radius() const { return GROUND_RADIUS + std::max(in.frame.camera_position.y, 1.0f) * 0.001f; }

  // The table is scaled by the sun's illuminance but the night glow is not, so the glow remains
  // when the sun gives nothing. Its factor falls from 2.4 at or below level to about 0.41
  // overhead.
  glm::vec3 clear_sky_radiance(glm::vec3 d) const {
    const glm::vec3 colour(in.sky_view.sample(sky_view_uv(d), true));
    const float horizon = std::exp(-5.0f * std::clamp(d.y, 0.0f, 1.0f));
    const glm::vec3 glow = mix(glm::vec3(0.3f, 0.45f, 1.0f), glm::vec3(0.62f, 0.7f, 0.9f), horizon) *
                           in.frame.night_sky * (0.4f + 2.0f * horizon);
    return colour * in.frame.sun_illuminance * in.frame.sky_intensity + glow * in.frame.sky_intensity;
  }

  static glm::vec3 toward_horizon(glm::vec3 d) { return glm::normalize(glm::vec3(d.x, std::max(d.y, 0.003f), d.z)); }

  glm::vec3 flash_glow(glm::vec3 d) const {
    const glm::vec4 flash = in.clouds.flash;
    if (flash.w <= 0.0f) return glm::vec3(0.0f);
    const float toward = std::max(glm::dot(d, glm::vec3(flash)), 0.0f);
    const float lobe = 0.15f + 1.5f * std::pow(toward, 8.0f);
    const float above = smoothstep(-0.1f, 0.2f, d.y);
    return glm::vec3(0.82f, 0.88f, 1.0f) * flash.w * 0.3f * lobe * above;
  }

  // cloud.w is the share of clear sky that gets through and the colour is the cloud's own light,
  // added unscaled. The flash comes on top, not dimmed by cloud.
  glm::vec3 sky_radiance(glm::vec3 d) const {
    const glm::vec4 cloud = in.cloud_sky.sample(sky_view_uv(d), true);
    return clear_sky_radiance(d) * cloud.w + glm::vec3(cloud) + flash_glow(d);
  }

  glm::vec3 transmittance(float r, float mu) const { return glm::vec3(in.transmittance.sample(transmittance_uv(r, mu))); }

  // The transmittance mapping spans only rays that clear the ground, so above_horizon has to fade
  // the sun out as it sets.
  glm::vec3 sun_irradiance() const {
    const float r = viewer_radius(), mu = in.frame.sun_direction.y;
    return transmittance(r, mu) * in.frame.sun_color * in.frame.sun_illuminance * above_horizon(r, mu);
  }

  float cloud_shadow(glm::vec3 p) const {
    if (in.clouds.enabled < 0.5f) return 1.0f;
    const glm::vec3 sun = in.frame.sun_direction;
    // Slides the point along the sun's direction to height zero, where the map is laid out. The
    // floor of 0.08 bounds the slide for a sun near or below the horizon.
    const glm::vec2 ground = glm::vec2(p.x, p.z) - glm::vec2(sun.x, sun.z) * (p.y / std::max(sun.y, 0.08f));
    const glm::vec2 uv = (ground - in.clouds.shadow_origin) / in.clouds.shadow_extent;
    const float mapped = in.shadow_map.sample(glm::clamp(uv, glm::vec2(0.0f), glm::vec2(1.0f))).x;
    // Zero at the map's centre and one at its border. From 0.75 on the mean takes over, so the
    // shade has no seam where the map ends: uv.x = 0.9 gives 0.8 and a blend of about 0.1.
    const float edge = 2.0f * std::max(std::fabs(uv.x - 0.5f), std::fabs(uv.y - 0.5f));
    const float mean = in.shadow_mean.texel(0, 0, 0).x;
    return mix(mapped, mean, smoothstep(0.75f, 1.0f, edge));
  }

  glm::vec3 aerial_perspective(glm::vec3 colour, glm::vec3 world, glm::vec3 view, float distance,
                               float lit = 1.0f) const {
    const glm::vec3 camera = in.frame.camera_position;
    const float transmittance = std::exp(-distance * 0.0011f * (1.0f + 2.5f * in.clouds.rain));
    const float far = (1.0f - transmittance) * (1.0f - transmittance);
    const glm::vec3 haze_direction = glm::normalize(glm::vec3(-view.x, std::max(-view.y, 0.2f), -view.z));
    const float shade = mix(0.35f, 1.0f, cloud_shadow((world + camera) * 0.5f));
    const glm::vec3 haze_sky = clear_sky_radiance(haze_direction) * shade;
    glm::vec3 haze = mix(glm::vec3(luminance(haze_sky)), haze_sky, 0.55f);
    const glm::vec3 sun = in.frame.sun_direction;
    const glm::vec3 away = glm::normalize(glm::vec3(-sun.x, 0.2f, -sun.z));
    // Caps the haze at twice the luminance of the sky opposite the sun, to stop it glaring when
    // looking sunward. One factor for all channels keeps the hue. The far blend follows the cap,
    // so distant surfaces still melt into the sky behind them.
    const float limit = luminance(clear_sky_radiance(away)) * shade * 2.0f;
    haze *= std::min(limit / std::max(luminance(haze), 1.0e-4f), 1.0f);
    haze = mix(haze, clear_sky_radiance(toward_horizon(-view)) * shade, far);
    return mix(haze * lit, colour, transmittance);
  }

  // ---- The GI volume ----

  std::uint32_t volume_level_at(glm::vec3 p, std::uint32_t first) const {
    for (std::uint32_t level = first; level < 5; ++level) {
      const glm::vec4 grid = in.volume.levels[level];
      const glm::vec3 local = (p - glm::vec3(grid)) / grid.w;
      // The margin of 1.5 voxels keeps filtered reads off a level's border. The first level that
      // holds the point wins, and 5 means none does.
      const float inner = in.volume.resolution - 1.5f;
      if (glm::all(glm::greaterThan(local, glm::vec3(1.5f))) && glm::all(glm::lessThan(local, glm::vec3(inner)))) {
        return level;
      }
    }
    return 5;
  }

  glm::vec4 sample_volume(glm::vec3 p, std::uint32_t level) const {
    const glm::vec4 grid = in.volume.levels[level];
    const glm::vec3 local = (p - glm::vec3(grid)) / grid.w * in.volume.inv_resolution;
    const float half_texel = 0.5f * in.volume.inv_resolution;
    // The five levels are stacked along z in one atlas. Staying half a texel inside the slab keeps
    // filtering from mixing in the neighbouring level; z = 0.5 in level 2 reads at 0.5.
    const float z = std::clamp(local.z, half_texel, 1.0f - half_texel);
    return in.atlas.sample(glm::vec3(local.x, local.y, (z + float(level)) / 5.0f));
  }

  struct Hit {
    bool hit = false;
    float t = 0.0f;
    glm::vec3 radiance{0.0f};
    float escaped = 0.0f;
  };

  Hit trace(glm::vec3 origin, glm::vec3 direction, float start, float max_t, std::uint32_t max_steps, float hit_voxels,
            bool any_level) const {
    float t = start;
    std::uint32_t level = 0, measured = 5;
    float previous = 0.0f;
    glm::vec4 last(0.0f);
    for (std::uint32_t steps = 0; steps < max_steps && t < max_t; ++steps) {
      const glm::vec3 p = origin + direction * t;
      // Without any_level the search resumes at the current level, so the ray can only move on to
      // higher ones.
      level = volume_level_at(p, any_level ? 0 : level);
      if (level == 5) break;
      const float voxel = in.volume.levels[level].w;
      const glm::vec4 s = sample_volume(p, level);
      last = glm::vec4(glm::vec3(s), s.w / voxel);
      // A hit needs two readings in the same level with the distance not growing. A ray that
      // starts on a surface and leaves it thus doesn't strike its own origin, and the first sample
      // can never hit.
      const bool approaching = level == measured && s.w <= previous;
      measured = level;
      previous = s.w;
      if (s.w < voxel * hit_voxels && approaching) return Hit{true, t, glm::vec3(s), 0.0f};
      // Half a voxel is held back from the stored distance, yet at least 0.6 voxel is taken so the
      // march always advances: 3 voxels give 2.5, and 0.2 gives 0.6.
      t += std::max(s.w - 0.5f * voxel, 0.6f * voxel);
    }
    if (level == 5 || t >= max_t) return Hit{false, t, glm::vec3(0.0f), 1.0f};
    // Out of steps inside the volume: the last sample's colour is returned, with escaped judged by
    // its distance in voxels. One or less counts as blocked, two as half open, three as open.
    return Hit{false, t, glm::vec3(last), smoothstep(1.0f, 3.0f, last.w)};
  }
};

}  // namespace tarnwick::render::reference
