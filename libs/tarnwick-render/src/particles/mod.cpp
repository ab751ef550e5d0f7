#include "tarnwick/render/particles/mod.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gpu_objects.h"

namespace tarnwick::render::particles {

std::uint32_t limited_pool_size(std::uint32_t requested, const WGPULimits& limits) {
  const std::uint64_t largest = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize) / PARTICLE_SIZE;
  const std::uint64_t size = std::min<std::uint64_t>(requested, largest);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, MIN_POOL));
}

ParticleSystem build_pipelines(const gpu::GpuContext& context, const webgpu::Buffer&, std::uint32_t capacity,
                               const webgpu::BindGroupLayout&, const ocean::waterline::Waterline&) {
  ParticleSystem s;
  s.pool_size = limited_pool_size(capacity, context.limits);
  return s;
}

// Stand-in: the effect is kept and its handle works, but it is given no part
// of the pool and never spawns.
std::optional<EffectHandle> add_effect(ParticleSystem& system, const ParticleEffect& effect,
                                       const glm::mat4& transform) {
  EffectSlot slot;
  slot.effect = effect;
  for (const EffectParam& p : effect.params) slot.values.push_back(p.default_value);
  slot.transform = transform;
  slot.serial = system.serial++;
  const auto empty = std::find_if(system.effects.begin(), system.effects.end(), [](const auto& e) { return !e; });
  std::uint32_t index = 0;
  if (empty == system.effects.end()) {
    index = static_cast<std::uint32_t>(system.effects.size());
    system.effects.emplace_back(std::move(slot));
    system.generations.push_back(0);
  } else {
    index = static_cast<std::uint32_t>(empty - system.effects.begin());
    *empty = std::move(slot);
  }
  return EffectHandle{index, system.generations[index]};
}

namespace {

EffectSlot* live(ParticleSystem& system, EffectHandle handle) {
  if (handle.slot >= system.effects.size() || system.generations[handle.slot] != handle.generation) return nullptr;
  auto& slot = system.effects[handle.slot];
  return slot ? &*slot : nullptr;
}

}  // namespace

void set_parameter(ParticleSystem& system, EffectHandle handle, std::string_view name, float value) {
  EffectSlot* slot = live(system, handle);
  if (!slot) return;
  for (std::size_t i = 0; i < slot->effect.params.size(); ++i) {
    if (slot->effect.params[i].name == name) slot->values[i] = value;
  }
}

void set_transform(ParticleSystem& system, EffectHandle handle, const glm::mat4& transform) {
  if (EffectSlot* slot = live(system, handle)) slot->transform = transform;
}

void resize_pool(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t capacity) {
  system.pool_size = limited_pool_size(capacity, context.limits);
}

// Stand-in: only the clock runs; no emitter is in use.
void update(ParticleSystem& system, const gpu::GpuContext&, const Camera&, float seconds, float) {
  system.time = std::fmod(system.time + std::max(seconds, 0.0f), 86400.0f);
  system.active = false;
}

ParticleTargets create_targets(ParticleSystem&, const gpu::GpuContext& context, std::uint32_t width,
                               std::uint32_t height, const webgpu::TextureView&, const webgpu::TextureView&) {
  ParticleTargets t;
  t.width = std::max(width, 1u);
  t.height = std::max(height, 1u);
  t.depth = objects::texture(context, "particle depth", {WGPUTextureDimension_2D, t.width, t.height, 1, 1},
                             WGPUTextureFormat_Depth32Float, WGPUTextureUsage_RenderAttachment);
  t.depth_view = objects::view(t.depth, WGPUTextureViewDimension_2D);
  gpu::TextureTarget& r = t.reactive;
  r.width = t.width;
  r.height = t.height;
  r.format = REACTIVE_FORMAT;
  r.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  r.texture = objects::texture(context, "particle reactive", {WGPUTextureDimension_2D, r.width, r.height, 1, 1},
                               r.format, r.usage);
  r.view = objects::view(r.texture, WGPUTextureViewDimension_2D);
  return t;
}

void encode_simulation(ParticleSystem&, const webgpu::CommandEncoder&) {}
void encode_collide(ParticleSystem&, const webgpu::CommandEncoder&, const webgpu::BindGroup&, const ParticleTargets&,
                    std::uint32_t) {}
void encode_light(ParticleSystem&, const webgpu::CommandEncoder&, const webgpu::BindGroup&) {}
void encode_sort(ParticleSystem&, const webgpu::CommandEncoder&) {}

// With nothing alive, only the overdraw view draws: its black background
// with no layer on it, and a clean reactive mask. The mask is also cleared
// when the rain marked it last frame.
void encode_draw(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const webgpu::TextureView& color,
                 const ParticleTargets& targets, const clouds::WeatherPreset&, bool overdraw) {
  const bool marked = std::exchange(system.rain_drawn, false);
  if (!overdraw && !marked) return;
  std::array<WGPURenderPassColorAttachment, 2> attachments{};
  for (auto& a : attachments) {
    a = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    a.loadOp = WGPULoadOp_Clear;
    a.storeOp = WGPUStoreOp_Store;
  }
  attachments[0].view = color.get();
  attachments[0].clearValue = {0.0, 0.0, 0.0, 1.0};
  attachments[1].view = targets.reactive.view.get();
  attachments[1].clearValue = {0.0, 0.0, 0.0, 0.0};
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("particle clear");
  // Outside the overdraw view only the mask is cleared.
  desc.colorAttachmentCount = overdraw ? attachments.size() : 1;
  desc.colorAttachments = overdraw ? attachments.data() : &attachments[1];
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderEnd(pass.get());
}

// Stand-in: nothing is alive, so the statistics stay at zero.
void read_stats(ParticleSystem& system, const webgpu::CommandEncoder&) { system.last_stats = {}; }

ParticleStats stats(const ParticleSystem& system) {
  ParticleStats s = system.last_stats;
  s.reserved = 0;
  s.pool = system.pool_size;
  return s;
}

}  // namespace tarnwick::render::particles
