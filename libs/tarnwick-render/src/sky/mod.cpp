/*
 * Computes sun, moon and star directions, turns them into lighting for a frame, and builds the sky
 * look-up tables with compute shaders. SkyLighting::at and frame_constants prepare values on the
 * CPU. build_luts creates textures, pipelines and bind groups but records no work; dispatch_luts
 * fills the tables and must be given the same SkyLuts each frame, since it keeps there what was
 * last written. The first dispatch runs three stages in order, each later one reading what the
 * earlier ones wrote, and later dispatches rerun only the sky view.
 */
#include "tarnwick/render/sky/mod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::sky {
namespace {

constexpr float PI = 3.14159265358979f;
constexpr float DEG = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float AXIAL_TILT = 0.40910518f;
constexpr float COS_TILT = 0.91747713f;
constexpr float SYNODIC_MONTH = 29.53059f;
// In radians, like the angles snap_direction divides by it.
constexpr float SNAP_STEP = 0.0008726646f;  // 0.05 degrees

// Only x and z mix, so a body keeps its altitude whatever the turn.
glm::vec3 turned(glm::vec3 v, float turn) {
  const float c = std::cos(turn), s = std::sin(turn);
  return {v.x * c + v.z * s, v.y, -v.x * s + v.z * c};
}

glm::vec3 from_altitude_azimuth(float altitude, float azimuth) {
  return {std::cos(altitude) * std::sin(azimuth), std::sin(altitude), -std::cos(altitude) * std::cos(azimuth)};
}

// Direction of a body of declination d at hour angle t, seen from latitude phi.
glm::vec3 body_direction(float phi, float d, float t) {
  // The sine of the altitude. With d = 0 and t = 0 it is cos(phi): on the equator the body is then
  // straight overhead.
  float sin_alt = std::sin(phi) * std::sin(d) + std::cos(phi) * std::cos(d) * std::cos(t);
  sin_alt = std::max(sin_alt, -1.0f);
  if (sin_alt > 1.0f) sin_alt = 1.0f;
  const float altitude = std::asin(sin_alt);
  // The minus sign puts a body with negative t, before its highest point, on the +x side: with d =
  // 0 and t = -PI/2 the azimuth is PI/2.
  const float azimuth =
      std::atan2(-std::cos(d) * std::sin(t), std::cos(phi) * std::sin(d) - std::sin(phi) * std::cos(d) * std::cos(t));
  return from_altitude_azimuth(altitude, azimuth);
}

// Returns the position within a cycle for negative x as well, so days before the reference new
// moon still give a valid phase.
float positive_fraction(float x) {
  float f = std::fmod(x, 1.0f);
  if (f < 0.0f) f += 1.0f;
  return f;
}

float smoothstep01(float x) { return x * x * (3.0f - 2.0f * x); }

// Expects a unit vector, whose y is the sine of the altitude. The clamp keeps rounding errors out
// of asin.
float altitude_degrees(glm::vec3 v) { return std::asin(std::clamp(v.y, -1.0f, 1.0f)) * RAD_TO_DEG; }

}  // namespace

// Latitude is in degrees but turn is in radians. The directions are first worked out with north
// along -z and turned at the end.
SkyPositions sun_direction(std::pair<float, float> day_hour, std::pair<float, float> latitude_turn) {
  const auto [day, hour] = day_hour;
  const auto [latitude, turn] = latitude_turn;
  const float phi = latitude * DEG;

  const float a = (day + 10.0f) * 2.0f * PI / 365.0f;
  const float delta = -AXIAL_TILT * std::cos(a);
  // Zero at noon, 15 degrees for each hour: hour 6 gives -PI/2 and hour 18 gives PI/2.
  const float h = (hour - 12.0f) * 2.0f * PI / 24.0f;

  const float phase = 2.0f * PI * positive_fraction((hour / 24.0f + day - 6.0f) / SYNODIC_MONTH);
  // The moon trails the sun by its phase. At full moon the lag is PI, so it stands highest at
  // midnight, and its declination is the opposite of the sun's.
  const float h_moon = h - phase;
  const float delta_moon = delta * std::cos(phase);

  SkyPositions p;
  p.sun = body_direction(phi, delta, h);
  p.moon = body_direction(phi, delta_moon, h_moon);
  // Lit share of the disc: 0 at new moon, 0.5 at the quarters, 1 at full moon.
  p.moon_lit = 0.5f - 0.5f * std::cos(phase);
  // The pole stands due north at an altitude equal to the latitude.
  p.pole = {0.0f, std::sin(phi), -std::cos(phi)};

  const float lambda = a - PI / 2.0f;
  const float alpha = std::atan2(std::sin(lambda) * COS_TILT, std::cos(lambda));
  const float theta = alpha + h;
  // The same formulas as in body_direction with a declination of 0, which drops the terms with
  // sin(d).
  const float eq_altitude = std::asin(std::clamp(std::cos(phi) * std::cos(theta), -1.0f, 1.0f));
  const float eq_azimuth = std::atan2(-std::sin(theta), -std::sin(phi) * std::cos(theta));
  p.equinox = from_altitude_azimuth(eq_altitude, eq_azimuth);

  p.sun = turned(p.sun, turn);
  p.moon = turned(p.moon, turn);
  p.pole = turned(p.pole, turn);
  p.equinox = turned(p.equinox, turn);
  return p;
}

SkyLighting SkyLighting::at(const SkyLighting& base, std::pair<float, float> day_hour,
                            std::pair<float, float> latitude_turn) {
  const SkyPositions p = sky::sun_direction(day_hour, latitude_turn);
  const float e_sun = altitude_degrees(p.sun);
  const float e_moon = altitude_degrees(p.moon);
  // Read from base before out.sun_illuminance is overwritten; the brightness values below are
  // scaled from it.
  const float noon = base.sun_illuminance;

  SkyLighting out = base;
  out.sun_disc = p.sun;
  out.moon_disc = p.moon;
  out.star_pole = p.pole;
  out.star_equinox = p.equinox;
  out.daylight_illuminance = noon;

  const float c = std::clamp((e_sun + 14.0f) * 0.125f, 0.0f, 1.0f);
  const float night = 1.0f - smoothstep01(c);
  out.night_sky = 1.2e-4f * noon;
  out.stars = 0.002f * night * noon;
  // Falls from 0.03 of noon by day to 0.0024 at full night.
  out.moon_radiance = (0.03f - 0.0276f * night) * noon;

  glm::vec3 light;
  if (e_sun > -10.0f) {
    light = p.sun;
    // The sun gives full light from -5 degrees up and fades to nothing at -10. At -7.5, s is 0.5
    // and half of noon is left.
    const float s = std::clamp((e_sun + 10.0f) / 5.0f, 0.0f, 1.0f);
    out.sun_illuminance = noon * smoothstep01(s);
  } else {
    light = p.moon;
    out.sun_color = base.sun_color * glm::vec3(1.0f, 0.97f, 0.92f);
    // u brings the moonlight in as the sun sinks from -10 to -14 degrees; v does so as the moon
    // climbs from -4 to 6. A new moon gives no light, because moon_lit is 0.
    const float u = std::clamp((-10.0f - e_sun) / 4.0f, 0.0f, 1.0f);
    const float v = std::clamp((e_moon + 4.0f) / 10.0f, 0.0f, 1.0f);
    out.sun_illuminance = 4e-4f * noon * p.moon_lit * smoothstep01(u) * smoothstep01(v);
  }
  // Only the light direction is snapped; the discs and stars keep their exact directions and move
  // smoothly.
  out.sun_direction = snap_direction(light);
  return out;
}

glm::vec3 snap_direction(glm::vec3 d) {
  // std::round takes halves away from zero.
  const float elevation = std::round(std::asin(std::clamp(d.y, -1.0f, 1.0f)) / SNAP_STEP) * SNAP_STEP;
  // Undoes the azimuth convention of from_altitude_azimuth, hence x first and -z second.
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
  // Without a moon direction the radiance is zero, and the disc below is placed straight down.
  f.moon_radiance = s.moon_disc ? s.moon_radiance : 0.0f;
  f.daylight_illuminance = s.daylight_illuminance > 0.0f ? s.daylight_illuminance : s.sun_illuminance;
  f.sun_disc = s.sun_disc.value_or(s.sun_direction);
  f.moon_disc = s.moon_disc.value_or(glm::vec3(0.0f, -1.0f, 0.0f));
  return f;
}

// ---- Sky look-up tables ----

namespace {

constexpr std::uint32_t LUT_WORKGROUP = 8;

// Rounds up so that a partly filled group still covers the last texels: 16 gives 2 groups, 17
// gives 3.
std::uint32_t groups_of(std::uint32_t size) { return (size + LUT_WORKGROUP - 1) / LUT_WORKGROUP; }

}  // namespace

// Converts metres to kilometres and holds the viewer at least one metre above the ground radius. A
// height of 500 adds 0.5.
float viewer_radius(float camera_height) { return GROUND_RADIUS_KM + std::max(camera_height, 1.0f) * 0.001f; }

SkyLuts build_luts(const gpu::GpuContext& context) {
  SkyLuts luts;
  // One layout serves the three stages. The order of entries must match the resources array in the
  // stage lambda: parameters, two inputs, sampler, output.
  const webgpu::BindGroupLayout layout =
      vg::LayoutEntries(WGPUShaderStage_Compute)
          .uniform()
          .texture(WGPUTextureSampleType_Float)
          .texture(WGPUTextureSampleType_Float)
          .sampler(WGPUSamplerBindingType_Filtering)
          .storage_texture(LUT_FORMAT, WGPUStorageTextureAccess_WriteOnly)
          .finish(context, "sky");
  const webgpu::ShaderModule module = shaders::module(context.device, "sky/luts.wgsl");
  luts.params = objects::uniform_of(context, "sky params", SkyParams{});

  // Clamping keeps filtering at one edge of a table from blending in texels of the opposite edge.
  constexpr auto CLAMP = WGPUAddressMode_ClampToEdge;
  const webgpu::Sampler sampler = objects::linear_sampler(context, "sky", {CLAMP, CLAMP, CLAMP});

  luts.transmittance = gpu::storage_texture(context, "sky transmittance", TRANSMITTANCE_WIDTH, TRANSMITTANCE_HEIGHT,
                                            LUT_FORMAT);
  luts.multi_scatter =
      gpu::storage_texture(context, "sky multi scatter", MULTI_SCATTER_SIZE, MULTI_SCATTER_SIZE, LUT_FORMAT);
  luts.sky_view = gpu::storage_texture(context, "sky view", SKY_VIEW_WIDTH, SKY_VIEW_HEIGHT, LUT_FORMAT);
  // Stands in for an input a builder does not read.
  const gpu::TextureTarget placeholder = gpu::storage_texture(context, "sky placeholder", 1, 1, LUT_FORMAT);

  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const auto stage = [&](std::string_view entry, const gpu::TextureTarget& a, const gpu::TextureTarget& b,
                         const gpu::TextureTarget& output) {
    const std::array<gpu::Resource, 5> resources = {gpu::Resource::of(luts.params), gpu::Resource::of(a.view),
                                                    gpu::Resource::of(b.view), gpu::Resource::of(sampler),
                                                    gpu::Resource::of(output.view)};
    return LutStage{gpu::compute_pipeline(context, entry, module, entry, layouts),
                    gpu::bind_group(context, entry, layout, resources)};
  };
  // The unused inputs get the placeholder, not the stage's own output: WebGPU forbids sampling a
  // texture in the same dispatch that writes it as storage.
  luts.transmittance_stage = stage("build_transmittance", placeholder, placeholder, luts.transmittance);
  luts.multi_scatter_stage = stage("build_multi_scatter", luts.transmittance, placeholder, luts.multi_scatter);
  luts.sky_view_stage = stage("build_sky_view", luts.transmittance, luts.multi_scatter, luts.sky_view);
  return luts;
}

// Records at most one compute pass, and only when the light direction or viewer radius has
// changed. The caller must submit the encoder: the state is marked as written while recording, so
// dropped commands would not be recorded again for the same values.
void dispatch_luts(SkyLuts& luts, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                   glm::vec3 light_direction, float camera_height) {
  const SkyParams params{light_direction, viewer_radius(camera_height)};
  // Raw bytes: a still camera under a steady sky records no pass at all.
  if (luts.written && std::memcmp(&*luts.written, &params, sizeof params) == 0) return;
  luts.written = params;
  objects::write(context, luts.params, params);

  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("sky");
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  const auto run = [&](const LutStage& stage, std::uint32_t x, std::uint32_t y) {
    wgpuComputePassEncoderSetPipeline(pass.get(), stage.pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, stage.group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, 1);
  };
  // These two tables are built once, on the first pass; a new light direction or height does not
  // rebuild them. They must come before the sky view, which samples both. Each dispatch sees the
  // storage writes of those before it, so one pass is enough.
  if (!luts.tables_built) {
    run(luts.transmittance_stage, groups_of(TRANSMITTANCE_WIDTH), groups_of(TRANSMITTANCE_HEIGHT));
    run(luts.multi_scatter_stage, groups_of(MULTI_SCATTER_SIZE), groups_of(MULTI_SCATTER_SIZE));
    luts.tables_built = true;
  }
  run(luts.sky_view_stage, groups_of(SKY_VIEW_WIDTH), groups_of(SKY_VIEW_HEIGHT));
  // The pass must end before the encoder can record anything else or be finished.
  wgpuComputePassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::sky
