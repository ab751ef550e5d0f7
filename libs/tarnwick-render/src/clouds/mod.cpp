#include "tarnwick/render/clouds/mod.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu_objects.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::render::clouds {

namespace {

constexpr float DEG = 0.017453292519943295f;
// Metres a shadow-map texel spans: the map follows the camera in whole texels.
constexpr float SHADOW_TEXEL = SHADOW_EXTENT / static_cast<float>(SHADOW_TEXELS);

// fmod brought into [0, period). A tiny negative remainder plus the period
// rounds to the period itself, which is 0 again.
float wrap(float value, float period) {
  const float r = std::fmod(value, period);
  const float w = r < 0.0f ? r + period : r;
  return w < period ? w : 0.0f;
}

float approach(float current, float target, float e) { return current + (target - current) * e; }

// The direction the wind blows towards, not normalised: speed x (sin, -cos)
// of the direction it comes from plus 180 degrees.
glm::vec2 wind_vector(const WeatherPreset& w) {
  const float towards = (w.wind_from + 180.0f) * DEG;
  return w.wind_speed * glm::vec2(std::sin(towards), -std::cos(towards));
}

}  // namespace

void advance_weather(WeatherState& weather, float seconds) {
  float left = std::max(seconds, 0.0f);
  WeatherPreset& c = weather.current;
  const WeatherPreset& t = weather.target;
  while (left > 0.0f) {
    const float b = std::min(left, 1.0f);
    left -= b;
    const float e = weather.time_constant <= 0.0f ? 1.0f : 1.0f - std::exp(-b / weather.time_constant);
    c.coverage = approach(c.coverage, t.coverage, e);
    c.cloud_type = approach(c.cloud_type, t.cloud_type, e);
    c.base = approach(c.base, t.base, e);
    c.thickness = approach(c.thickness, t.thickness, e);
    c.density = approach(c.density, t.density, e);
    c.cirrus = approach(c.cirrus, t.cirrus, e);
    c.wind_speed = approach(c.wind_speed, t.wind_speed, e);
    c.gusts = approach(c.gusts, t.gusts, e);
    c.turbulence = approach(c.turbulence, t.turbulence, e);
    c.evolution = approach(c.evolution, t.evolution, e);
    c.rain = approach(c.rain, t.rain, e);
    c.thunder = approach(c.thunder, t.thunder, e);
    // The wind turns along the shorter arc.
    const float d = wrap(t.wind_from - c.wind_from + 540.0f, 360.0f) - 180.0f;
    c.wind_from = wrap(c.wind_from + d * e, 360.0f);

    const glm::vec2 drift = b * wind_vector(c);
    weather.wind_offset = {wrap(weather.wind_offset.x + drift.x, WIND_OFFSET_WRAP),
                           wrap(weather.wind_offset.y + drift.y, WIND_OFFSET_WRAP)};
    weather.evolution_phase = wrap(weather.evolution_phase + c.evolution * 4.0f * b, EVOLUTION_WRAP);
  }
}

glm::vec2 wind_direction(const WeatherPreset& weather) {
  const glm::vec2 v = wind_vector(weather);
  const float length = std::sqrt(v.x * v.x + v.y * v.y);
  if (!(length > 0.0f) || !std::isfinite(length)) return {1.0f, 0.0f};
  return v / length;
}

CloudUniform uniform_of(const WeatherState& weather, bool enabled, glm::vec3 camera, glm::vec4 flash) {
  const WeatherPreset& w = weather.current;
  CloudUniform u;
  u.wind_offset = weather.wind_offset;
  u.evolution = weather.evolution_phase;
  u.coverage = w.coverage;
  u.cloud_type = w.cloud_type;
  u.base = w.base;
  u.top = w.base + w.thickness;
  u.density = w.density;
  u.cirrus = w.cirrus;
  u.rain = w.rain;
  u.shadow_extent = SHADOW_EXTENT;
  u.enabled = enabled ? 1.0f : 0.0f;
  u.shadow_origin = {std::floor(camera.x / SHADOW_TEXEL) * SHADOW_TEXEL - SHADOW_EXTENT / 2.0f,
                     std::floor(camera.z / SHADOW_TEXEL) * SHADOW_TEXEL - SHADOW_EXTENT / 2.0f};
  u.wind_direction = wind_direction(w);
  u.flash = flash;
  return u;
}

// Stand-in maps: they hold no cloud and are never marched.
Clouds build(const gpu::GpuContext& context, const webgpu::BindGroupLayout&) {
  Clouds c;
  const auto fair = WeatherPreset::built_in("fair");
  if (!fair) fatal("built-in weather fair is missing");
  c.weather.current = *fair;
  c.weather.target = *fair;
  c.params = objects::uniform_of(context, "cloud params", uniform_of(c.weather, c.enabled, glm::vec3(0.0f), c.flash));

  const auto clear_sky = objects::half4({0.0f, 0.0f, 0.0f, 1.0f});
  const auto all_light = objects::half4(glm::vec4(1.0f));
  c.shadow = objects::filled_target(context, "cloud shadow", SHADOW_TEXELS, SHADOW_TEXELS, MAP_FORMAT,
                                    objects::half4({1.0f, 0.0f, 0.0f, 0.0f}));
  c.panorama = objects::filled_target(context, "cloud panorama", PANORAMA_WIDTH, PANORAMA_HEIGHT, MAP_FORMAT, clear_sky);
  c.shadow_mean = objects::filled_target(context, "cloud shadow mean", 1, 1, MAP_FORMAT,
                                         objects::half4({1.0f, 0.0f, 0.0f, 1.0f}));
  c.no_clouds = objects::filled_target(context, "no clouds", 1, 1, MAP_FORMAT, clear_sky);
  c.no_cloud_shadow = objects::filled_target(context, "no cloud shadow", 1, 1, MAP_FORMAT, all_light);
  return c;
}

// Stand-in: clear sky over every half-resolution texel.
CloudTargets create_targets(const Clouds&, const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                            const webgpu::TextureView&) {
  CloudTargets t;
  t.width = std::max((width + 1) / 2, 1u);
  t.height = std::max((height + 1) / 2, 1u);
  const auto clear_sky = objects::half4({0.0f, 0.0f, 0.0f, 1.0f});
  for (std::uint32_t i = 0; i < 2; ++i) {
    t.screen[i] = objects::filled_target(context, fmt::format("clouds {}", i), t.width, t.height, MAP_FORMAT, clear_sky);
  }
  return t;
}

void update(Clouds& clouds, const gpu::GpuContext& context, float dt, glm::vec3 camera_position) {
  advance_weather(clouds.weather, std::clamp(dt, 0.0f, 0.25f));
  objects::write(context, clouds.params, uniform_of(clouds.weather, clouds.enabled, camera_position, clouds.flash));
}

// Stand-in: the maps keep their clear sky.
void encode_maps(Clouds&, const webgpu::CommandEncoder&, const webgpu::BindGroup&) {}

void encode_screen(const Clouds&, const webgpu::CommandEncoder&, const CloudTargets&, const webgpu::BindGroup&,
                   std::uint32_t index) {
  if (index >= 2) fatal(fmt::format("the clouds' history index must be 0 or 1, not {}", index));
}

}  // namespace tarnwick::render::clouds
