/*
 * Turns a weather preset into a slowly wandering wind and records the compute pass that writes it
 * to a field texture. Each frame the update advances the clock, derives the mean wind and adds it
 * to a travelled offset; the current and previous snapshots then go into the uniform bound to the
 * pass. The pipeline and bind group must be built before encoding, but the wind state advances
 * even without a field.
 */
#include "tarnwick/render/wind/mod.h"

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include <algorithm>
#include <cmath>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::wind {

namespace {

// Separate seeds keep speed and direction from following the same noise curve.
constexpr std::uint32_t SPEED_SEED = 0x85ebca6bu;
constexpr std::uint32_t DIRECTION_SEED = 0x9e3779b9u;
// How far the mean wind's speed and direction wander.
constexpr float SPEED_WANDER = 0.15f;
constexpr float DIRECTION_WANDER_DEGREES = 12.0f;

// A slow noise of time, its argument kept within 65536 cells so that hours
// of play do not eat its precision.
float slow_noise(double cells, std::uint32_t seed) {
  // Wrapped in double, before narrowing to float: 65537.25 becomes 1.25, and -1 becomes 65535.
  double wrapped = std::fmod(cells, 65536.0);
  if (wrapped < 0.0) wrapped += 65536.0;
  const float value = noise::gradient_noise({static_cast<float>(wrapped), 0.37f, 0.71f}, seed).x;
  return std::clamp(2.0f * value, -1.0f, 1.0f);
}

}  // namespace

std::array<glm::vec4, 2> pack(const WindSnapshot& s) {
  return {glm::vec4(s.mean, s.gusts, s.turbulence), glm::vec4(s.offset, s.time, 0.0f)};
}

WindField build_field(const gpu::GpuContext& context, const webgpu::TextureView& field) {
  WindField f;
  f.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                 .uniform()
                 .storage_texture(WGPUTextureFormat_RGBA32Float, WGPUStorageTextureAccess_WriteOnly)
                 .finish(context, "wind field");
  const webgpu::ShaderModule module = shaders::module(context.device, "wind/field.wgsl");
  // The pipeline and the bind group share this one layout, which lets encode_field bind the group
  // at index 0.
  const std::array<WGPUBindGroupLayout, 1> layouts = {f.layout.get()};
  f.pipeline = gpu::compute_pipeline(context, "wind field", module, "main", layouts);
  f.uniform = objects::uniform_of(context, "wind field", FieldParams{});
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(f.uniform), gpu::Resource::of(field)};
  f.group = gpu::bind_group(context, "wind field", f.layout, resources);
  return f;
}

void update(WindState& state, const clouds::WeatherPreset& weather, float dt) {
  state.previous = state.now;
  // Zero, negative and NaN steps all become 0, so neither clock nor offset moves.
  const double step = dt > 0.0f ? static_cast<double>(dt) : 0.0;
  state.time += step;

  // wind_from is where the wind comes from, hence the half turn. Without wander, 0 degrees gives a
  // mean along +z and 270 one along +x.
  const float towards = glm::radians(weather.wind_from + 180.0f);
  // With a weather speed of 10 the mean's speed stays between 4.25 and 5.75.
  const float speed_factor = 1.0f + SPEED_WANDER * slow_noise(state.time / 23.0, SPEED_SEED);
  const float wander = glm::radians(DIRECTION_WANDER_DEGREES) * slow_noise(state.time / 45.0, DIRECTION_SEED);
  // Near the ground the wind is half the weather's.
  const float speed = 0.5f * weather.wind_speed * speed_factor;
  const glm::vec2 mean(speed * std::sin(towards + wander), -speed * std::cos(towards + wander));

  // Summed step by step because the mean changes: total time multiplied by the current mean would
  // make the offset jump whenever the wind turned. The float copy in now is made afresh from this
  // sum, so its rounding does not build up.
  state.offset[0] += step * static_cast<double>(mean.x);
  state.offset[1] += step * static_cast<double>(mean.y);
  state.now.mean = mean;
  state.now.offset = {static_cast<float>(state.offset[0]), static_cast<float>(state.offset[1])};
  state.now.time = static_cast<float>(state.time);
  state.now.gusts = weather.gusts;
  state.now.turbulence = weather.turbulence;
  state.now.pad = 0.0f;
  // The first call has no earlier snapshot, so previous equals now and shows no motion.
  if (!state.started) {
    state.previous = state.now;
    state.started = true;
  }
}

void encode_field(const WindField& field, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const FieldParams& params) {
  objects::write(context, field.uniform, params);
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("wind field");
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), field.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, field.group.get(), 0, nullptr);
  // The field and its parameter row: 128 x 136 threads.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), FIELD_TEXELS / 8, FIELD_TEXELS / 8 + 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

void encode_frame(WindState& state, const WindField* field, const gpu::GpuContext& context,
                  const webgpu::CommandEncoder& encoder, const clouds::WeatherPreset& weather, float seconds,
                  glm::vec2 origin, glm::vec2 fade) {
  update(state, weather, seconds);
  if (field == nullptr) return;
  FieldParams params;
  params.now = state.now;
  params.previous = state.previous;
  params.origin = origin;
  params.texel = FIELD_TEXEL;
  params.sway = 1.0f;
  params.fade = fade;
  encode_field(*field, context, encoder, params);
}

}  // namespace tarnwick::render::wind
