// The records' own defaults: the quality presets, the debug views' names,
// the sky with no clock, and a record's start.

#include "options.h"

#include <glm/geometric.hpp>
#include <map>

#include "tarnwick/base/fatal.h"

namespace tarnwick::viewer::options {

using render::clouds::WeatherPreset;

// The name is looked up before any field is written, so an unknown name leaves the settings
// exactly as they were.
bool RenderSettings::apply_quality(std::string_view name) {
  struct Row {
    float lod, aux, scale;
    std::uint32_t fft, probes, surface, capacity;
    float particles;
    std::array<std::uint32_t, 2> tuning;
    std::array<float, 2> sway;
    RainDetail rain;
    std::uint32_t ponds;
  };
  // Each row is filled by position in the order of Row's members, so a member added or moved there
  // must shift in all three rows.
  static const std::map<std::string_view, Row> rows = {
      {"high", {1.0f, 1.0f, 1.0f, 256, 8, 32, 262'144, 1.0f, {1, 16}, {40.0f, 60.0f}, {1.0f, {64, 32, 64}, 1.0f}, 4}},
      {"medium", {1.5f, 2.0f, 0.8f, 256, 8, 32, 131'072, 0.6f, {2, 12}, {30.0f, 45.0f}, {0.6f, {48, 24, 48}, 1.33f}, 2}},
      {"low", {2.0f, 4.0f, 0.6f, 128, 6, 16, 65'536, 0.35f, {4, 8}, {20.0f, 30.0f}, {0.35f, {32, 16, 32}, 2.0f}, 1}},
  };
  const auto row = rows.find(name);
  if (row == rows.end()) return false;
  const Row& q = row->second;
  lod_threshold = q.lod;
  aux_lod_scale = q.aux;
  render_scale = q.scale;
  ocean_fft_size = q.fft;
  probe_rays = q.probes;
  ocean_surface_size = q.surface;
  particle_capacity = q.capacity;
  particle_scale = q.particles;
  particle_tuning = q.tuning;
  sway_fade = q.sway;
  rain_detail = q.rain;
  pond_rays = q.ponds;
  return true;
}

// The array index is the view's number, so "gi" gives 7; a miss gives 16, one past the last index.
std::uint32_t debug_view_from_name(std::string_view name) {
  for (std::size_t i = 0; i < DEBUG_VIEW_NAMES.size(); ++i) {
    if (DEBUG_VIEW_NAMES[i] == name) return static_cast<std::uint32_t>(i);
  }
  return UNKNOWN_DEBUG_VIEW;
}

render::sky::SkyLighting default_sky() {
  render::sky::SkyLighting sky;
  sky.sun_disc.reset();
  sky.moon_disc.reset();
  // The vector's length is about 0.90, so normalizing gives roughly (0.689, 0.466, 0.555); the
  // three numbers set only the direction, never the brightness.
  sky.sun_direction = glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f));
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 0.85f;
  sky.daylight_illuminance = 0.0f;
  sky.night_sky = 0.0f;
  sky.stars = 0.0f;
  sky.star_pole = glm::vec3(0.0f, 1.0f, 0.0f);
  sky.star_equinox = glm::vec3(1.0f, 0.0f, 0.0f);
  sky.moon_radiance = 0.0f;
  return sky;
}

// The weather has no initializer in the record, so it is looked up on each construction. The
// dereference relies on fatal not returning when the preset is absent.
ViewerOptions::ViewerOptions() {
  std::optional<render::clouds::WeatherPreset> fair = WeatherPreset::built_in("fair");
  if (!fair) fatal("the built-in weather \"fair\" is missing");
  weather = *fair;
}

}  // namespace tarnwick::viewer::options
