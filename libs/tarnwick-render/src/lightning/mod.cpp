/*
 * Runs one lightning bolt at a time, from the random strike to the draw call. update ages the bolt
 * in LightningState, may start another when none is alive, and stores the generator's state back
 * for the next call. flash and encode both scale by brightness, so the light on the scene and the
 * drawn channel flicker together. The GPU objects are made by build or, failing that, by the first
 * encode that has something to draw.
 */
#include "tarnwick/render/lightning/mod.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/lightning/lists.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::lightning {

namespace {

constexpr float TAU = 2.0f * std::numbers::pi_v<float>;
// A random strike's chance of going to the ground rather than staying in
// the cloud.
constexpr float GROUND_SHARE = 0.35f;
constexpr std::uint32_t CHANNEL_STEPS = 48;
// Branches start from the first 42 steps, with this chance a step.
constexpr std::uint32_t BRANCHING_STEPS = 42;
constexpr float BRANCH_CHANCE = 0.18f;
constexpr float MAIN_WIDTH = 3.0f;
constexpr float BRANCH_WIDTH = 1.5f;
// The channel's radiance at full brightness, and the air's extinction.
constexpr glm::vec3 CHANNEL_RADIANCE{200000.0f, 220000.0f, 260000.0f};
constexpr float AIR_EXTINCTION = 1.0f / 4500.0f;

// The jagged line from the cloud down to below the camera, with branches;
// only the first MAX_SEGMENTS remain.
std::vector<BoltSegment> channel(Xorshift64Star& g, glm::vec3 start, float camera_y) {
  std::vector<BoltSegment> segments;
  const float bottom = camera_y - 30.0f;
  // The minimum of 100 keeps the step positive even when the camera is above the cloud. A start at
  // 1000 with the camera at 0 gives 1030 / 48, about 21.5.
  const float step = std::max(start.y - bottom, 100.0f) / static_cast<float>(CHANNEL_STEPS);
  glm::vec3 point = start;
  glm::vec2 drift(0.0f);
  for (std::uint32_t k = 0; k < CHANNEL_STEPS; ++k) {
    const float dx = (2.0f * g.next_unit() - 1.0f) * step * 0.9f;
    const float dz = (2.0f * g.next_unit() - 1.0f) * step * 0.9f;
    // Keeping 60% of the last sideways move makes the line wander rather than shake about a
    // vertical; the drift on each axis stays under 2.25 steps.
    drift = 0.6f * drift + glm::vec2(dx, dz);
    const float v = g.next_unit();
    // A fall of 0.7 to 1.3 steps averages one step, and the last point is set to the bottom to
    // absorb the accumulated difference.
    const float height = k + 1 == CHANNEL_STEPS ? bottom : point.y - (0.7f + 0.6f * v) * step;
    const glm::vec3 next(point.x + drift.x, height, point.z + drift.y);
    segments.push_back({point, next, MAIN_WIDTH, 1.0f});
    if (k < BRANCHING_STEPS) {
      const float u = g.next_unit();
      // A branch has 4 to 15 segments, so with at least 17 places free it cannot fill the list by
      // itself.
      if (u < BRANCH_CHANCE && segments.size() <= MAX_SEGMENTS - 17) {
        const float azimuth = TAU * g.next_unit();
        const auto length = static_cast<std::uint32_t>(std::floor(12.0f * g.next_unit())) + 4;
        const glm::vec2 along = 0.8f * step * glm::vec2(std::cos(azimuth), std::sin(azimuth));
        glm::vec3 from = next;
        for (std::uint32_t j = 0; j < length; ++j) {
          const float jx = (2.0f * g.next_unit() - 1.0f) * 0.7f * step;
          const float jz = (2.0f * g.next_unit() - 1.0f) * 0.7f * step;
          const float w = g.next_unit();
          const float drop = from.y - (0.4f + 0.6f * w) * step;
          if (drop < bottom + step) break;
          const glm::vec3 to(from.x + along.x + jx, drop, from.z + along.y + jz);
          // A branch dims along its length: with four segments the brightness runs 0.45, 0.3375,
          // 0.225, 0.1125.
          const float fading = 1.0f - static_cast<float>(j) / static_cast<float>(length);
          segments.push_back({from, to, BRANCH_WIDTH, 0.45f * fading});
          from = to;
          if (segments.size() >= MAX_SEGMENTS) break;
        }
      }
    }
    point = next;
  }
  if (segments.size() > MAX_SEGMENTS) segments.resize(MAX_SEGMENTS);
  return segments;
}

}  // namespace

BoltPipelines build(const gpu::GpuContext& context, WGPUTextureFormat color_format, bool now) {
  BoltPipelines p;
  p.color_format = color_format;
  if (now) make(p, context);
  return p;
}

// Repeated calls cost nothing, because the pipeline is set last and its presence means that the
// rest exists too. color_format must be set before the first call.
void make(BoltPipelines& p, const gpu::GpuContext& context) {
  if (p.pipeline) return;
  p.uniform = objects::buffer(context, "bolt", BOLT_UNIFORM_SIZE, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  p.segments = objects::buffer(context, "bolt segments", MAX_SEGMENTS * SEGMENT_SIZE,
                               WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  // The order must match the resources bound in encode: frame uniform, bolt uniform, segments,
  // depth.
  p.layout = vg::LayoutEntries(WGPUShaderStage_Vertex | WGPUShaderStage_Fragment)
                 .uniform()
                 .uniform()
                 .storage(true)
                 .texture(WGPUTextureSampleType_UnfilterableFloat)
                 .finish(context, "bolt");
  const std::array<WGPUBindGroupLayout, 1> layouts = {p.layout.get()};
  const webgpu::ShaderModule module = shaders::module(context.device, "lightning/bolt.wgsl");
  // One plus one blending adds the bolt's light to the image, so overlapping segments need no
  // sorting.
  const std::array<objects::BlendedTarget, 1> targets = {objects::BlendedTarget{
      p.color_format, objects::blend_of(WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One)}};
  p.pipeline = objects::blended_pipeline(context, "bolt", layouts, module, targets);
}

void update(LightningState& state, const clouds::WeatherPreset& weather, glm::vec3 camera_position,
            glm::vec3 camera_forward, float dt) {
  // A negative or NaN dt counts as no time passed.
  const float step = dt > 0.0f ? dt : 0.0f;
  // Ageing comes before the strike test, so a bolt that ends in this call already leaves room for
  // the next.
  if (state.bolt) {
    state.bolt->age += step;
    if (state.bolt->age >= BOLT_LIFE) state.bolt.reset();
  }
  Xorshift64Star g{state.random};
  bool strike = false;
  bool ground = false;
  // Copied because state.forced is cleared below, while the choice of distance still needs to
  // know.
  const bool forced = state.forced;
  if (forced) {
    // A forced strike waits for the bolt alive now.
    if (!state.bolt) {
      state.forced = false;
      strike = true;
      ground = true;
    }
  } else if (const float rate = weather.thunder / 60.0f; rate > 0.0f) {
    const float u = g.next_unit();
    // The exponential makes the chance independent of how time is cut up: two half steps give the
    // same odds as one whole. With thunder 6 the rate is 0.1, and a step of 0.5 gives 1 -
    // exp(-0.05), about 0.049.
    if (1.0f - std::exp(-step * rate) > u && !state.bolt) {
      strike = true;
      ground = g.next_unit() < GROUND_SHARE;
    }
  }
  if (strike) {
    // For an unforced strike, an a of 0.5 becomes about 0.379 under the power of 1.4, a distance
    // near 3783 instead of the 4800 halfway.
    const float a = g.next_unit();
    const float b = g.next_unit();
    float distance = 0.0f;
    float azimuth = 0.0f;
    if (forced) {
      // In view, within half a radian, not too near.
      const float c = g.next_unit();
      const float e = g.next_unit();
      distance = 1500.0f + 2500.0f * c;
      azimuth = std::atan2(camera_forward.z, camera_forward.x) + e - 0.5f;
    } else {
      // Near strikes are more likely.
      distance = 600.0f + 8400.0f * std::pow(a, 1.4f);
      azimuth = TAU * b;
    }
    const float x = camera_position.x + distance * std::cos(azimuth);
    const float z = camera_position.z + distance * std::sin(azimuth);
    const float top = std::max(weather.base, 300.0f);
    const float h = g.next_unit();
    const float n = g.next_unit();
    Bolt bolt;
    float t = 0.0f;
    // A ground strike gets 1 to 5 strokes and a cloud flash 1 to 3: an n of 0.95 gives
    // floor(4.275) + 1 = 5 or floor(2.375) + 1 = 3.
    const std::vector<TimedStrength> times =
        ground ? stroke_times(t, g, 0, static_cast<std::uint32_t>(std::floor(4.5f * n)) + 1)
               : flicker_times(t, g, 0, static_cast<std::uint32_t>(std::floor(2.5f * n)) + 1);
    for (const TimedStrength& s : times) bolt.flashes.push_back({s.time, s.strength});
    // A bolt within the cloud keeps no segments, so encode skips it and it shows only through
    // flash.
    if (ground) bolt.segments = channel(g, {x, top, z}, camera_position.y);
    // The light comes from inside the cloud, above its base.
    bolt.position = {x, top + 100.0f + 800.0f * h, z};
    bolt.distance = distance;
    bolt.in_cloud = !ground;
    state.bolt = std::move(bolt);
  }
  state.random = g.state;
}

// Takes the strongest stroke at the bolt's present age rather than the sum, so close strokes do
// not pile up. Each rises over 0.004 and decays over 0.045; the last also leaves a slower glow.
// For a last stroke of strength 1 at 0.045 after its start, that is 0.368 + 0.150, about 0.52.
float brightness(const Bolt& bolt) {
  float b = 0.0f;
  for (std::size_t i = 0; i < bolt.flashes.size(); ++i) {
    const Stroke& s = bolt.flashes[i];
    const float since = bolt.age - s.time;
    // Written as a negation so that a NaN is skipped along with strokes still to come.
    if (!(since >= 0.0f)) continue;
    const float rise = std::min(since / 0.004f, 1.0f);
    float term = std::exp(-since / 0.045f) * rise * s.strength;
    if (i + 1 == bolt.flashes.size()) term += 0.18f * std::exp(-4.0f * since) * rise * s.strength;
    b = std::max(b, term);
  }
  return b;
}

std::optional<Flash> flash(const LightningState& state, glm::vec3 camera_position) {
  if (!state.bolt) return std::nullopt;
  const Bolt& bolt = *state.bolt;
  // Light falls with the square of distance, with 2000 as the reference: a ground strike at 4000
  // and full brightness gives 0.25 * 600 = 150 before the cap. The floor of 600 limits the gain
  // close by.
  const float near = 2000.0f / std::max(bolt.distance, 600.0f);
  const float kind = bolt.in_cloud ? 250.0f : 600.0f;
  const float illuminance = std::min(near * near * kind * brightness(bolt), MOST_FLASH);
  if (!(illuminance > 0.0f)) return std::nullopt;
  Flash f;
  f.illuminance = illuminance;
  const glm::vec3 towards = bolt.position - camera_position;
  const float length = glm::length(towards);
  // Points from the camera to the flash, or straight up when the two coincide or the length is not
  // finite.
  f.direction = length > 0.0f && std::isfinite(length) ? towards / length : glm::vec3(0.0f, 1.0f, 0.0f);
  return f;
}

void encode(BoltPipelines& pipelines, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const LightningState& state, const webgpu::TextureView& color,
            const webgpu::TextureView& depth) {
  if (!state.bolt || state.bolt->segments.empty()) return;
  const Bolt& bolt = *state.bolt;
  const float b = brightness(bolt);
  if (b < 0.001f) return;
  make(pipelines, context);
  const std::vector<Segment> records = segment_records(bolt.segments, MAX_SEGMENTS);
  const auto count = static_cast<std::uint32_t>(records.size());
  const glm::vec3 first = bolt.segments.front().upper;
  // The first point and the count identify the uploaded bolt, so its segments are sent once and
  // not every frame. Code that alters segments in place must also make this test fail.
  if (first != pipelines.uploaded_first || count != pipelines.uploaded_count) {
    wgpuQueueWriteBuffer(context.queue.get(), pipelines.segments.get(), 0, records.data(),
                         records.size() * sizeof(Segment));
    pipelines.uploaded_first = first;
    pipelines.uploaded_count = count;
  }
  objects::write(context, pipelines.uniform,
                 BoltUniform{glm::vec4(CHANNEL_RADIANCE, b),
                             glm::vec4(AIR_EXTINCTION, static_cast<float>(count), 0.0f, 0.0f)});
  // The group refers to one particular depth view, so it is rebuilt when a different view arrives.
  if (!pipelines.group || pipelines.group_depth != depth.get()) {
    const std::array<gpu::Resource, 4> resources = {gpu::Resource::of(frame_uniform),
                                                    gpu::Resource::of(pipelines.uniform),
                                                    gpu::Resource::of(pipelines.segments), gpu::Resource::of(depth)};
    pipelines.group = gpu::bind_group(context, "bolt", pipelines.layout, resources);
    pipelines.group_depth = depth.get();
  }
  WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  attachment.view = color.get();
  // Loading keeps the scene already drawn; clearing would leave the bolt alone on an empty image.
  attachment.loadOp = WGPULoadOp_Load;
  attachment.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("bolt");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &attachment;
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipelines.pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, pipelines.group.get(), 0, nullptr);
  // One instance per segment, six vertices each, with no vertex buffer bound.
  wgpuRenderPassEncoderDraw(pass.get(), 6, count, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::lightning
