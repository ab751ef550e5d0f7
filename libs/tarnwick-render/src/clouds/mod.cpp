/*
 * Draws the clouds with compute shaders: it blends the weather towards a target, fills noise
 * textures once, and encodes the passes for a shadow map, a panorama and a half-size screen image.
 * build makes the GPU objects, then restores the noise, bakes it or leaves it to the first draw.
 * In a frame, encode_frame_maps advances the weather, writes the uniform and redraws the maps if
 * maps_hold finds the old ones out of date; encode_screen then writes one of two history images.
 * The shared state sits in Clouds, where noise_ready and maps_drawn_for decide what still has to
 * be encoded.
 */
#include "tarnwick/render/clouds/mod.h"

#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/bake_count.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/warmup_notes.h"

namespace tarnwick::render::clouds {

namespace {

constexpr float DEG = 0.017453292519943295f;
// Metres a shadow-map texel spans: the map follows the camera in whole texels.
constexpr float SHADOW_TEXEL = SHADOW_EXTENT / static_cast<float>(SHADOW_TEXELS);

// fmod brought into [0, period). A tiny negative remainder plus the period
// rounds to the period itself, which is 0 again.
float wrap(float value, float period) {
  // The remainder takes the sign of the value, so a negative one is lifted by a period: -30 with a
  // period of 360 becomes 330.
  const float r = std::fmod(value, period);
  const float w = r < 0.0f ? r + period : r;
  return w < period ? w : 0.0f;
}

// `e` is the fraction of the way: 0 keeps the current value, 1 lands on the target, and 0.25 takes
// 10 towards 20 to 12.5.
float approach(float current, float target, float e) { return current + (target - current) * e; }

// The direction the wind blows towards, not normalised: speed x (sin, -cos)
// of the direction it comes from plus 180 degrees.
glm::vec2 wind_vector(const WeatherPreset& w) {
  // Wind from 250 at speed 7 blows towards 430 degrees, the same as 70, which gives about (6.6,
  // -2.4). The angle needs no wrapping here, since sine and cosine repeat.
  const float towards = (w.wind_from + 180.0f) * DEG;
  return w.wind_speed * glm::vec2(std::sin(towards), -std::cos(towards));
}

// Every field of the weather `e` of the way to the target, the wind along
// the shorter arc.
void blend_weather(WeatherState& weather, float e) {
  WeatherPreset& c = weather.current;
  const WeatherPreset& t = weather.target;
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
  // The turn is brought into [-180, 180): from 350 to 10 it is 10 - 350 + 540 = 200, less 180, so
  // 20 degrees forward through 0 and not 340 back. Exactly opposite directions give -180 and turn
  // backwards.
  const float d = wrap(t.wind_from - c.wind_from + 540.0f, 360.0f) - 180.0f;
  // Wrapped, so that many small turns cannot carry the angle out of [0, 360).
  c.wind_from = wrap(c.wind_from + d * e, 360.0f);
}

// The drift and the evolution of `seconds` in the current weather, summed
// in double so that a long span loses nothing to f32's steps. An endless
// span has no place to drift to.
void drift_steadily(WeatherState& weather, double seconds) {
  // Infinity would come out of fmod as NaN and stay in the offsets for good.
  if (!std::isfinite(seconds)) return;
  const glm::dvec2 drift = seconds * glm::dvec2(wind_vector(weather.current));
  // The remainder is taken in double, before the value is narrowed; the f32 wrap then lifts
  // negative values and catches one that narrowing rounded up to the period.
  const auto wrapped = [](double value, float period) {
    return wrap(static_cast<float>(std::fmod(value, static_cast<double>(period))), period);
  };
  weather.wind_offset = {wrapped(weather.wind_offset.x + drift.x, WIND_OFFSET_WRAP),
                         wrapped(weather.wind_offset.y + drift.y, WIND_OFFSET_WRAP)};
  // The same rate as in advance_weather, four units a second at evolution 1. The two must stay
  // equal, or the evolution would change pace past the stepped day.
  weather.evolution_phase = wrapped(weather.evolution_phase + weather.current.evolution * 4.0 * seconds, EVOLUTION_WRAP);
}

// Seconds of weather taken in 1 s steps; past them the weather has long
// reached its target (time constants are minutes), and the rest is taken
// at once.
constexpr double STEPPED_SECONDS = 86'400.0;

}  // namespace

// Moves the weather on by `seconds`: up to a day in steps of at most 1 s, each of which blends
// first and then drifts with the blended wind, and the rest in one piece. A negative span counts
// as 0 and changes nothing. For 90000 s it takes 86400 steps and then 3600 s at once.
void advance_weather(WeatherState& weather, float seconds) {
  float left = std::max(seconds, 0.0f);
  // Taking whole seconds off an f32 stops changing it past 2^24 s: what
  // lies past the stepped day goes in one piece.
  const double beyond = std::max(static_cast<double>(left) - STEPPED_SECONDS, 0.0);
  // This also bounds the loop for an infinite span, for which `beyond` is infinite too.
  if (beyond > 0.0) left = static_cast<float>(STEPPED_SECONDS);
  while (left > 0.0f) {
    // Whole seconds first, then what is left: 2.25 s is taken as 1, 1 and 0.25.
    const float b = std::min(left, 1.0f);
    left -= b;
    // An exponential approach: with a time constant of 60 s, one second covers 1 - exp(-1/60),
    // about 1.7 %, of what is left. Such fractions compound, so two steps of 1 s blend as far as
    // one of 2 s, and the frame rate does not alter the pace. A constant of zero or less jumps to
    // the target, which also avoids dividing by zero.
    blend_weather(weather, weather.time_constant <= 0.0f ? 1.0f : 1.0f - std::exp(-b / weather.time_constant));
    // The drift uses the wind as it stands after this step's blend. Short steps therefore keep the
    // path close to that of a wind that is still turning or rising.
    const glm::vec2 drift = b * wind_vector(weather.current);
    weather.wind_offset = {wrap(weather.wind_offset.x + drift.x, WIND_OFFSET_WRAP),
                           wrap(weather.wind_offset.y + drift.y, WIND_OFFSET_WRAP)};
    weather.evolution_phase = wrap(weather.evolution_phase + weather.current.evolution * 4.0f * b, EVOLUTION_WRAP);
  }
  if (beyond > 0.0) {
    const double constant = weather.time_constant;
    // An endless span gives exp(-inf) = 0 and so a fraction of 1: the weather arrives at its
    // target, though drift_steadily then leaves the offsets alone.
    blend_weather(weather, constant <= 0.0 ? 1.0f : static_cast<float>(1.0 - std::exp(-beyond / constant)));
    drift_steadily(weather, beyond);
  }
}

glm::vec2 wind_direction(const WeatherPreset& weather) {
  const glm::vec2 v = wind_vector(weather);
  const float length = std::sqrt(v.x * v.x + v.y * v.y);
  // A calm has length 0 and an overflowing speed an infinite one; NaN fails the first test as
  // well. All three fall back to +x, so the division below cannot yield NaN.
  if (!(length > 0.0f) || !std::isfinite(length)) return {1.0f, 0.0f};
  return v / length;
}

CloudUniform uniform_of(const WeatherState& weather, bool enabled, glm::vec3 camera, glm::vec4 flash) {
  // Packs the current weather, not the target. The result is written to the params buffer by
  // update and also compared by maps_hold, so it must depend on nothing but the arguments.
  const WeatherPreset& w = weather.current;
  CloudUniform u;
  u.wind_offset = weather.wind_offset;
  u.evolution = weather.evolution_phase;
  u.coverage = w.coverage;
  u.cloud_type = w.cloud_type;
  u.base = w.base;
  // The thickness becomes an absolute height: base 1200 and thickness 1600 give a top of 2800.
  u.top = w.base + w.thickness;
  u.density = w.density;
  u.cirrus = w.cirrus;
  u.rain = w.rain;
  u.shadow_extent = SHADOW_EXTENT;
  u.enabled = enabled ? 1.0f : 0.0f;
  // The camera is snapped down to a texel corner, and half the extent is taken off to put it near
  // the middle of the map. A camera 10.7 texels along snaps to 10 and one at -0.3 to -1, since
  // floor rounds down on both sides of zero. While the camera stays within one texel the origin is
  // bit for bit the same, which the exact comparison in maps_hold counts on.
  u.shadow_origin = {std::floor(camera.x / SHADOW_TEXEL) * SHADOW_TEXEL - SHADOW_EXTENT / 2.0f,
                     std::floor(camera.z / SHADOW_TEXEL) * SHADOW_TEXEL - SHADOW_EXTENT / 2.0f};
  u.wind_direction = wind_direction(w);
  u.flash = flash;
  return u;
}

// Tells whether maps drawn for `drawn` can still serve `now`. The cloud settings and the sky must
// be equal, while wind offset, evolution and camera may stray by less than MAP_DRIFT. A weather
// that is still blending changes its settings and so fails the test. The flash is not compared: a
// change in it alone draws no new maps.
bool maps_hold(const MapInputs& drawn, const MapInputs& now) {
  const CloudUniform& a = drawn.params;
  const CloudUniform& b = now.params;
  const bool same = a.coverage == b.coverage && a.cloud_type == b.cloud_type && a.base == b.base && a.top == b.top &&
                    a.density == b.density && a.cirrus == b.cirrus && a.rain == b.rain &&
                    a.shadow_extent == b.shadow_extent && a.enabled == b.enabled &&
                    a.shadow_origin == b.shadow_origin && a.wind_direction == b.wind_direction &&
                    std::memcmp(&drawn.sky, &now.sky, sizeof now.sky) == 0;
  if (!same) return false;
  // The drift and the evolution wrap: the shorter way round counts.
  const auto apart = [](float x, float y, float period) {
    // Offsets of 1 and period - 1 lie period - 2 apart one way but only 2 apart across the seam,
    // and the smaller distance counts.
    const float d = std::fabs(x - y);
    return std::min(d, period - d);
  };
  // Both offsets and the evolution form one vector, so small shifts in each add up against a
  // single limit.
  const glm::vec3 drift{apart(a.wind_offset.x, b.wind_offset.x, WIND_OFFSET_WRAP),
                        apart(a.wind_offset.y, b.wind_offset.y, WIND_OFFSET_WRAP),
                        apart(a.evolution, b.evolution, EVOLUTION_WRAP)};
  // Measured from the camera the maps were drawn for, not from the last frame's, so slow movement
  // adds up until it calls for a redraw. The squared lengths are held against the squared limit,
  // which spares the square root.
  const glm::vec3 moved = now.camera - drawn.camera;
  return glm::dot(drift, drift) < MAP_DRIFT * MAP_DRIFT && glm::dot(moved, moved) < MAP_DRIFT * MAP_DRIFT;
}

namespace {

constexpr std::uint32_t MAP_WORKGROUP = 8;

// Rounds up, so that a partly used last workgroup still reaches the edge: 16 texels in groups of 8
// take 2, and 17 take 3.
std::uint32_t groups_of(std::uint32_t size, std::uint32_t side = MAP_WORKGROUP) { return (size + side - 1) / side; }

// Four channels of 8 bits, as in the RGBA8Unorm format of the noise textures.
constexpr std::uint32_t TEXEL_BYTES = 4;
// A bake is copied out of the textures to be stored and copied into them to be restored; WebGPU
// refuses such copies on textures made without these usages.
constexpr WGPUTextureUsage BAKED_USAGE = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst;
// Raised whenever the noise changes other than through its shaders or sizes.
constexpr std::uint32_t NOISE_BAKE_VERSION = 1;

webgpu::Texture volume(const gpu::GpuContext& context, std::string_view label, std::uint32_t side) {
  objects::TextureShape shape;
  shape.dimension = WGPUTextureDimension_3D;
  shape.width = shape.height = shape.depth_or_layers = side;
  return objects::texture(context, label, shape, WGPUTextureFormat_RGBA8Unorm,
                          WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | BAKED_USAGE);
}

// The five steps that fill the noise volumes, the weather map and the
// coverage table.
std::vector<Generation> generation_steps(const Clouds& c, const gpu::GpuContext& context) {
  // Stand in for the output a generation step does not write.
  const webgpu::Texture no_volume = volume(context, "no volume", 1);
  const webgpu::TextureView no_volume_view = objects::view(no_volume, WGPUTextureViewDimension_3D);
  const gpu::TextureTarget no_map = gpu::storage_texture(context, "no map", 1, 1, WGPUTextureFormat_RGBA8Unorm);

  // One layout serves the three noise entry points: a volume and a flat map, both write-only.
  // WebGPU wants both bound in each step, hence the one-texel textures above.
  const webgpu::BindGroupLayout noise_layout =
      vg::LayoutEntries(WGPUShaderStage_Compute)
          .storage_texture(WGPUTextureFormat_RGBA8Unorm, WGPUStorageTextureAccess_WriteOnly,
                           WGPUTextureViewDimension_3D)
          .storage_texture(WGPUTextureFormat_RGBA8Unorm, WGPUStorageTextureAccess_WriteOnly)
          .finish(context, "cloud noise");
  const webgpu::BindGroupLayout coverage_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                                                      .texture(WGPUTextureSampleType_Float)
                                                      .storage(false)
                                                      .storage(false)
                                                      .finish(context, "cloud coverage");
  const webgpu::ShaderModule noise = shaders::module(context.device, "clouds/noise.wgsl");
  const webgpu::ShaderModule coverage = shaders::module(context.device, "clouds/coverage.wgsl");

  const auto noise_group = [&](std::string_view label, const webgpu::TextureView& volume_out,
                               const webgpu::TextureView& map_out) {
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(volume_out), gpu::Resource::of(map_out)};
    return gpu::bind_group(context, label, noise_layout, resources);
  };
  // In the order of coverage_layout. The views and buffers must exist by now, so create_noise has
  // to run before the steps are made.
  const std::array<gpu::Resource, 3> coverage_resources = {gpu::Resource::of(c.weather_map.view),
                                                           gpu::Resource::of(c.coverage_bins),
                                                           gpu::Resource::of(c.coverage_cdf)};
  const webgpu::BindGroup coverage_group = gpu::bind_group(context, "cloud coverage", coverage_layout, coverage_resources);
  const std::array<WGPUBindGroupLayout, 1> noise_layouts = {noise_layout.get()};
  const std::array<WGPUBindGroupLayout, 1> coverage_layouts = {coverage_layout.get()};
  // The entry name is the label as well as the function called in the shader, so renaming a step
  // means renaming that function too.
  const auto step = [&](std::string_view entry, const webgpu::ShaderModule& module,
                        std::span<const WGPUBindGroupLayout> layouts, webgpu::BindGroup group, glm::uvec3 workgroups) {
    return Generation{entry, gpu::compute_pipeline(context, entry, module, entry, layouts), std::move(group),
                      workgroups};
  };
  // The order counts: the coverage steps bind the weather map that the third step writes, and they
  // share the bins between them. The volumes are dispatched in cubes of 4 texels a side, the flat
  // maps in squares of 8.
  return {
      step("shape", noise, noise_layouts, noise_group("shape", c.shape_view, no_map.view),
           glm::uvec3(groups_of(SHAPE_NOISE_SIZE, 4))),
      step("detail", noise, noise_layouts, noise_group("detail", c.detail_view, no_map.view),
           glm::uvec3(groups_of(DETAIL_NOISE_SIZE, 4))),
      step("weather", noise, noise_layouts, noise_group("weather", no_volume_view, c.weather_map.view),
           {groups_of(WEATHER_MAP_SIZE), groups_of(WEATHER_MAP_SIZE), 1}),
      step("histogram", coverage, coverage_layouts, coverage_group,
           {groups_of(WEATHER_MAP_SIZE), groups_of(WEATHER_MAP_SIZE), 1}),
      step("accumulate", coverage, coverage_layouts, coverage_group, {1, 1, 1}),
  };
}

// Declared ahead for encode_noise_steps; both are defined further down.
webgpu::ComputePassEncoder compute_pass(const webgpu::CommandEncoder& encoder, std::string_view label);
void begin(const webgpu::ComputePassEncoder& pass, const webgpu::ComputePipeline& pipeline,
           const webgpu::BindGroup& group);

// The generation steps from `first` up to (not including) `end`.
void encode_noise_steps(const Clouds& clouds, const webgpu::CommandEncoder& encoder, std::size_t first,
                        std::size_t end) {
  // The steps in the range share one pass. WebGPU makes the writes of one dispatch visible to the
  // next, so a later step can read what an earlier one made.
  const webgpu::ComputePassEncoder pass = compute_pass(encoder, "cloud noise");
  for (std::size_t i = first; i < end; ++i) {
    const Generation& g = clouds.generation[i];
    begin(pass, g.pipeline, g.group);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), g.workgroups.x, g.workgroups.y, g.workgroups.z);
  }
  wgpuComputePassEncoderEnd(pass.get());
}

void encode_noise(Clouds& clouds, const webgpu::CommandEncoder& encoder) {
  encode_noise_steps(clouds, encoder, 0, clouds.generation.size());
  // Set on encoding, before the GPU has run anything: the caller must submit this encoder no later
  // than work that reads the noise.
  clouds.noise_ready = true;
}

// How long a told bake waits for one step: a CPU driver on a busy machine
// takes seconds for the largest, and a step that never ends is the first
// frame's to find.
constexpr std::chrono::minutes BAKE_STEP_WAIT{10};

void submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder) {
  // Finishing closes the encoder, which can record nothing more. `commands` owns the buffer and
  // has to outlive the submit, as `raw` only borrows it.
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
}

// A step at a time, each waited for and told: the noise takes the CPU
// driver seconds, which a loading screen would otherwise show as nothing.
void bake_noise_told(Clouds& c, const gpu::GpuContext& context, const BakeTeller& tell) {
  const auto total = static_cast<std::uint32_t>(c.generation.size());
  // With five steps the teller hears 0 of 5 here, then 1 of 5 up to 5 of 5 as the loop goes on.
  tell(0, total);
  for (std::uint32_t step = 0; step < total; ++step) {
    const auto started = std::chrono::steady_clock::now();
    // A fresh encoder for each step: its work has to be submitted separately before it can be
    // waited for and timed.
    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    encode_noise_steps(c, encoder, step, step + 1);
    submit(context, encoder);
    // A failed wait is only logged. The step stays submitted, the count goes on to the total, and
    // the noise is marked ready all the same.
    if (auto waited = webgpu::wait_for_queue(context.gpu(), BAKE_STEP_WAIT); !waited) {
      log::warn(bake_cache::LOG_TARGET, "cloud noise step {} of {}: {}", step + 1, total, waited.error().message);
    }
    log::debug(bake_cache::LOG_TARGET, "cloud noise step {} of {} ({}): {:.2f}s", step + 1, total,
               c.generation[step].entry_point,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    tell(step + 1, total);
  }
  c.noise_ready = true;
}

// The stored form of the noise: the shape volume, the detail volume, the
// weather map and the coverage table, one after another.
struct NoisePart {
  std::uint32_t width, height, depth;
};
// Matched by index with noise_textures when a bake is stored or restored, so both must keep one
// order. The order is not part of the bake's key: changing it calls for a new NOISE_BAKE_VERSION,
// or old bytes would land in the wrong textures.
constexpr std::array<NoisePart, 3> NOISE_TEXTURES = {{{SHAPE_NOISE_SIZE, SHAPE_NOISE_SIZE, SHAPE_NOISE_SIZE},
                                                      {DETAIL_NOISE_SIZE, DETAIL_NOISE_SIZE, DETAIL_NOISE_SIZE},
                                                      {WEATHER_MAP_SIZE, WEATHER_MAP_SIZE, 1}}};
constexpr std::size_t COVERAGE_BYTES = COVERAGE_BINS * 4;

std::size_t part_bytes(const NoisePart& part) {
  // Widened at the first factor, so that the whole product is computed in size_t and not in 32
  // bits.
  return std::size_t{part.width} * part.height * part.depth * TEXEL_BYTES;
}

std::array<webgpu::Texture, 3> noise_textures(const Clouds& c) {
  return {c.shape_noise, c.detail_noise, c.weather_map.texture};
}

// The noise as a bake, run from the generation steps made beforehand, and
// stored once the renderer is made.
bake_cache::Bake noise_bake(Clouds& c, const gpu::GpuContext& context) {
  // The sources of both shaders, the sizes, the version and the device all go into the key, so a
  // change in one of them asks for a different bake.
  std::string sources = shaders::source("clouds/noise.wgsl");
  sources += shaders::source("clouds/coverage.wgsl");
  // The spaces keep the numbers apart: run together, 12 and 8 would look the same as 1 and 28.
  const std::string sizes = fmt::format("{} {} {} {}", SHAPE_NOISE_SIZE, DETAIL_NOISE_SIZE, WEATHER_MAP_SIZE,
                                        COVERAGE_BINS);
  const std::array<std::string_view, 2> inputs{sources, sizes};
  bake_cache::Bake bake;
  bake.title = "cloud noise";
  bake.key = bake_cache::make_key("cloud-noise", NOISE_BAKE_VERSION, inputs, bake_cache::device_identity(context.info));
  // The exact length of the stored bytes, table and textures together, which restore relies on
  // when it cuts them up.
  bake.size = COVERAGE_BYTES;
  for (const NoisePart& part : NOISE_TEXTURES) bake.size += part_bytes(part);
  // Holds c and context by reference, as restore does, so the Bake must be used while both stay
  // where they are. It runs c.generation, which has to be filled beforehand.
  bake.bake = [&c, &context] {
    // With a teller the steps are submitted and waited for one by one; otherwise they go in a
    // single submission without a wait here.
    if (const BakeTeller* tell = BakeCount::current(); tell && *tell) {
      bake_noise_told(c, context, *tell);
      return;
    }
    const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
    encode_noise(c, encoder);
    submit(context, encoder);
  };
  // Captures the handles and not c, and is given its context when called, so it still works once
  // the Clouds has been moved out of the function that built it.
  bake.read_back = [textures = noise_textures(c), cdf = c.coverage_cdf](const gpu::GpuContext& later) {
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < textures.size(); ++i) {
      const NoisePart& part = NOISE_TEXTURES[i];
      const std::vector<std::byte> texels =
          bake_cache::read_texture(later, textures[i].get(), part.width, part.height, part.depth, TEXEL_BYTES);
      // One part of the wrong length makes the whole result empty, so that a partial bake is never
      // passed on.
      if (texels.size() != part_bytes(part)) return std::vector<std::byte>{};
      bytes.insert(bytes.end(), texels.begin(), texels.end());
    }
    const std::vector<std::byte> table = bake_cache::read_buffer(later, cdf.get(), COVERAGE_BYTES);
    if (table.size() != COVERAGE_BYTES) return std::vector<std::byte>{};
    bytes.insert(bytes.end(), table.begin(), table.end());
    return bytes;
  };
  // Cuts the bytes in the order in which read_back joined them. They must be bake.size long, since
  // first and subspan need enough bytes to cut from; after the three textures just the coverage
  // table is left.
  bake.restore = [&c, &context](std::span<const std::byte> bytes) {
    const auto textures = noise_textures(c);
    for (std::size_t i = 0; i < textures.size(); ++i) {
      const NoisePart& part = NOISE_TEXTURES[i];
      bake_cache::write_texture(context, textures[i].get(), part.width, part.height, part.depth, TEXEL_BYTES,
                                bytes.first(part_bytes(part)));
      bytes = bytes.subspan(part_bytes(part));
    }
    wgpuQueueWriteBuffer(context.queue.get(), c.coverage_cdf.get(), 0, bytes.data(), COVERAGE_BYTES);
    // Queue writes come before whatever is submitted later, so the noise counts as ready without a
    // wait.
    c.noise_ready = true;
  };
  return bake;
}

// The noise volumes, the weather map and the coverage table, unfilled.
void create_noise(Clouds& c, const gpu::GpuContext& context) {
  c.shape_noise = volume(context, "cloud shape noise", SHAPE_NOISE_SIZE);
  c.detail_noise = volume(context, "cloud detail noise", DETAIL_NOISE_SIZE);
  c.shape_view = objects::view(c.shape_noise, WGPUTextureViewDimension_3D);
  c.detail_view = objects::view(c.detail_noise, WGPUTextureViewDimension_3D);
  c.weather_map = gpu::storage_texture(context, "cloud weather map", WEATHER_MAP_SIZE, WEATHER_MAP_SIZE,
                                       WGPUTextureFormat_RGBA8Unorm, BAKED_USAGE);
  // Buffers start zeroed: the bins are counted once, from nothing.
  c.coverage_bins = objects::buffer(context, "cloud coverage bins", COVERAGE_BINS * 4, WGPUBufferUsage_Storage);
  // The table is stored and restored, hence the copy usages. The bins are working memory for the
  // coverage steps and need none.
  c.coverage_cdf = objects::buffer(context, "cloud coverage cdf", COVERAGE_BINS * 4,
                                   WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
}

// The noise, its sampler, the output and the coverage table, in the order
// the map passes and the screen pass bind them.
std::vector<gpu::Resource> noise_resources(const Clouds& c) {
  // Gives just the four bindings that the passes share; callers append their output and what
  // follows it. The order must match noise_entries in build_unfilled.
  return {gpu::Resource::of(c.shape_view), gpu::Resource::of(c.detail_view), gpu::Resource::of(c.weather_map.view),
          gpu::Resource::of(c.noise_sampler)};
}

void begin(const webgpu::ComputePassEncoder& pass, const webgpu::ComputePipeline& pipeline,
           const webgpu::BindGroup& group) {
  // Group 0 changes with the pipeline. Group 1, the environment, is set once by the passes that
  // need it and stays bound through these calls.
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
}

webgpu::ComputePassEncoder compute_pass(const webgpu::CommandEncoder& encoder, std::string_view label) {
  // The descriptor only views the label, whose text has to last until the pass has begun. The
  // caller must end the pass before opening another on this encoder or finishing it.
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  return webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
}

}  // namespace

Clouds build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout) {
  Clouds c = build_unfilled(context, environment_layout);
  // Before bake_noise, which goes by the noise_due left here to tell whether there is anything to
  // bake.
  prepare_noise(c, context);
  bake_noise(c, context);
  return c;
}

void prepare_noise(Clouds& c, const gpu::GpuContext& context) {
  // With no folder to store a bake in, only the steps are made. noise_due stays empty, so
  // bake_noise does nothing and the first encode_maps fills the noise on its own encoder.
  if (!context.bake_folder) {
    c.generation = generation_steps(c, context);
    return;
  }
  const bake_cache::Stored stored = bake_cache::restore_stored(context, noise_bake(c, context));
  // The restore has set noise_ready already, so neither the steps nor their pipelines are made.
  if (stored.restored) return;
  {
    // Made again only by a start that finds no noise stored.
    const warmup::Unlisted unlisted;
    c.generation = generation_steps(c, context);
  }
  c.noise_due = stored;
}

void bake_noise(Clouds& c, const gpu::GpuContext& context) {
  // Empty when the noise was restored, when there is no bake folder, and after a first call, so a
  // repeated call does nothing.
  if (!c.noise_due) return;
  // The Bake is made anew because its functions refer to this c and context. It may run
  // c.generation, so the steps can be cleared only afterwards.
  bake_cache::bake_unstored(context, noise_bake(c, context), *c.noise_due);
  c.noise_due.reset();
  // The steps are needed only once.
  c.generation.clear();
}

Clouds build_unfilled(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout) {
  Clouds c;
  const auto fair = WeatherPreset::built_in("fair");
  if (!fair) fatal("built-in weather fair is missing");
  // Current and target start out equal, so nothing blends until another target is set.
  c.weather.current = *fair;
  c.weather.target = *fair;
  c.params = objects::uniform_of(context, "cloud params", uniform_of(c.weather, c.enabled, glm::vec3(0.0f), c.flash));
  constexpr auto REPEAT = WGPUAddressMode_Repeat;
  // Repeating on all three axes lets a lookup past one edge of a texture come round at the other.
  c.noise_sampler = objects::linear_sampler(context, "cloud noise", {REPEAT, REPEAT, REPEAT});
  create_noise(c, context);

  const auto clear_sky = objects::half4({0.0f, 0.0f, 0.0f, 1.0f});
  c.shadow = gpu::storage_texture(context, "cloud shadow", SHADOW_TEXELS, SHADOW_TEXELS, MAP_FORMAT);
  c.panorama = gpu::storage_texture(context, "cloud panorama", PANORAMA_WIDTH, PANORAMA_HEIGHT, MAP_FORMAT);
  c.shadow_mean = gpu::storage_texture(context, "cloud shadow mean", 1, 1, MAP_FORMAT);
  c.no_clouds = objects::filled_target(context, "no clouds", 1, 1, MAP_FORMAT, clear_sky);
  c.no_cloud_shadow = objects::filled_target(context, "no cloud shadow", 1, 1, MAP_FORMAT, objects::half4(glm::vec4(1.0f)));

  // The chain works on a temporary that ends with the return statement. The plain auto return type
  // makes a separate value, which the layouts below extend with their own entries.
  const auto noise_entries = [] {
    return std::move(vg::LayoutEntries(WGPUShaderStage_Compute)
                         .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                         .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                         .texture(WGPUTextureSampleType_Float)
                         .sampler(WGPUSamplerBindingType_Filtering));
  };
  // After the noise come the output and the coverage table, as map_pass appends them.
  c.maps_layout = noise_entries()
                      .storage_texture(MAP_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                      .storage(true)
                      .finish(context, "clouds");
  c.mean_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                      .texture(WGPUTextureSampleType_Float)
                      .storage_texture(MAP_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                      .finish(context, "cloud shadow mean");
  // After the noise come the output, the other history image, the depth and the coverage table, in
  // the order in which create_targets binds them. The unfilterable depth can be loaded in the
  // shader but not read through the filtering sampler.
  c.screen_layout = noise_entries()
                        .storage_texture(MAP_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                        .texture(WGPUTextureSampleType_Float)
                        .texture(WGPUTextureSampleType_UnfilterableFloat)
                        .storage(true)
                        .finish(context, "cloud screen");

  // Group 0 belongs to the pass and group 1 is the environment; encode_maps sets them by these
  // numbers.
  const std::array<WGPUBindGroupLayout, 2> with_environment = {c.maps_layout.get(), environment_layout.get()};
  const auto map_pass = [&](std::string_view path, const gpu::TextureTarget& output) {
    std::vector<gpu::Resource> resources = noise_resources(c);
    resources.push_back(gpu::Resource::of(output.view));
    resources.push_back(gpu::Resource::of(c.coverage_cdf));
    return CloudPass{gpu::compute_pipeline(context, path, shaders::module(context.device, path), "main", with_environment),
                     gpu::bind_group(context, path, c.maps_layout, resources)};
  };
  c.shadow_pass = map_pass("clouds/shadow.wgsl", c.shadow);
  c.panorama_pass = map_pass("clouds/panorama.wgsl", c.panorama);

  const std::array<WGPUBindGroupLayout, 1> mean_layouts = {c.mean_layout.get()};
  const std::array<gpu::Resource, 2> mean_resources = {gpu::Resource::of(c.shadow.view),
                                                       gpu::Resource::of(c.shadow_mean.view)};
  c.mean_pass = CloudPass{gpu::compute_pipeline(context, "cloud shadow mean",
                                                shaders::module(context.device, "clouds/shadow_mean.wgsl"), "main",
                                                mean_layouts),
                          gpu::bind_group(context, "cloud shadow mean", c.mean_layout, mean_resources)};

  const std::array<WGPUBindGroupLayout, 2> screen_layouts = {c.screen_layout.get(), environment_layout.get()};
  const std::array<std::pair<std::string, double>, 1> spread{gpu::spread_runs(context)};
  c.screen_pipeline = gpu::compute_pipeline(context, "cloud screen", shaders::module(context.device, "clouds/screen.wgsl"),
                                            "main", screen_layouts, spread);
  return c;
}

CloudTargets create_targets(const Clouds& clouds, const gpu::GpuContext& context, std::uint32_t width,
                            std::uint32_t height, const webgpu::TextureView& depth) {
  CloudTargets t;
  // Half size, rounded up, and at least one texel: 1921 gives 961, and 0 gives 1, since a texture
  // cannot be empty.
  t.width = std::max((width + 1) / 2, 1u);
  t.height = std::max((height + 1) / 2, 1u);
  // New targets start zeroed, and zero counts as marched history.
  for (std::uint32_t i = 0; i < 2; ++i) {
    t.screen[i] = gpu::storage_texture(context, fmt::format("clouds {}", i), t.width, t.height, MAP_FORMAT);
  }
  // Group i writes image i and reads the other as history. Both images must exist before the first
  // group is made, hence a second loop. The groups keep this depth view, so a new depth texture
  // calls for new targets.
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::vector<gpu::Resource> resources = noise_resources(clouds);
    resources.push_back(gpu::Resource::of(t.screen[i].view));
    resources.push_back(gpu::Resource::of(t.screen[1 - i].view));
    resources.push_back(gpu::Resource::of(depth));
    resources.push_back(gpu::Resource::of(clouds.coverage_cdf));
    t.groups[i] = gpu::bind_group(context, "cloud screen", clouds.screen_layout, resources);
  }
  return t;
}

void update(Clouds& clouds, const gpu::GpuContext& context, float dt, glm::vec3 camera_position) {
  // After a stall the weather moves on by at most a quarter of a second instead of jumping, and a
  // negative dt counts as 0. Within this limit advance_weather takes no more than one step.
  advance_weather(clouds.weather, std::clamp(dt, 0.0f, 0.25f));
  objects::write(context, clouds.params, uniform_of(clouds.weather, clouds.enabled, camera_position, clouds.flash));
}

void encode_maps(Clouds& clouds, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment) {
  // In a pass of its own on the same encoder, ahead of the map passes that read the noise.
  if (!clouds.noise_ready) {
    encode_noise(clouds, encoder);
  }
  const webgpu::ComputePassEncoder pass = compute_pass(encoder, "clouds");
  // Set once, because the shadow and panorama pipelines share this layout and the mean pipeline
  // uses group 0 alone.
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  begin(pass, clouds.shadow_pass.pipeline, clouds.shadow_pass.group);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_of(SHADOW_TEXELS), groups_of(SHADOW_TEXELS), 1);
  begin(pass, clouds.panorama_pass.pipeline, clouds.panorama_pass.group);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_of(PANORAMA_WIDTH), groups_of(PANORAMA_HEIGHT), 1);
  // Must follow the shadow pass, whose map it reads to write its single texel.
  begin(pass, clouds.mean_pass.pipeline, clouds.mean_pass.group);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

bool encode_maps_if_changed(Clouds& clouds, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                            const MapInputs& now) {
  // Without noise or earlier maps there is nothing to keep, so either case forces a draw. False
  // tells the caller that nothing was encoded.
  if (clouds.noise_ready && clouds.maps_drawn_for && maps_hold(*clouds.maps_drawn_for, now)) return false;
  encode_maps(clouds, encoder, environment);
  // Recorded only on a redraw: updating it on skipped frames would let slow drift go on without
  // ever reaching the limit.
  clouds.maps_drawn_for = now;
  ++clouds.maps_drawn;
  return true;
}

void encode_screen(const Clouds& clouds, const webgpu::CommandEncoder& encoder, const CloudTargets& targets,
                   const webgpu::BindGroup& environment, std::uint32_t index) {
  // The index picks the image to write, with the other one bound as history, so a caller has to
  // alternate 0 and 1 between frames. There are just two groups to choose from.
  if (index >= 2) fatal(fmt::format("the clouds' history index must be 0 or 1, not {}", index));
  const webgpu::ComputePassEncoder pass = compute_pass(encoder, "clouds on screen");
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  begin(pass, clouds.screen_pipeline, targets.groups[index]);
  // A 1920 x 1080 screen has targets of 960 x 540 and takes 120 x 68 workgroups.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_of(targets.width), groups_of(targets.height), 1);
  wgpuComputePassEncoderEnd(pass.get());
}

void encode_frame_maps(Clouds& clouds, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                       const webgpu::BindGroup& environment, float dt, glm::vec3 camera_position,
                       const sky::SkyLighting& lighting) {
  // Comes first, so that the uniform in the buffer and the inputs compared below stem from the
  // same, already advanced weather.
  update(clouds, context, dt, camera_position);
  MapInputs maps;
  maps.params = uniform_of(clouds.weather, clouds.enabled, camera_position, clouds.flash);
  maps.sky = sky::frame_constants(lighting);
  maps.camera = camera_position;
  encode_maps_if_changed(clouds, encoder, environment, maps);
}

}  // namespace tarnwick::render::clouds
