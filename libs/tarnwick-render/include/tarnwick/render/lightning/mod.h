#pragma once
// Lightning in a thundery weather: at the weather's rate of strikes a
// minute a flash inside the cloud or a bolt to the ground strikes at a random
// distance around the camera, at most one at a time. A bolt's channel is a
// jagged line of segments with branches, drawn while it flashes as
// camera-facing ribbons added to the lit scene; either kind flashes in a few
// strokes or flickers whose light at the camera lights the clouds and sky.
// The generator carries on across strikes, so the same weather and frame
// times give the same storm.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::lightning {

// The generator's seed when the renderer's passes are built.
inline constexpr std::uint64_t SEED = 0x2545F4914F6CDD1DULL;
inline constexpr std::uint32_t MAX_SEGMENTS = 384;
// A bolt is gone this long after its strike.
inline constexpr float BOLT_LIFE = 1.5f;
// The brightest a flash lights the scene, lux.
inline constexpr float MOST_FLASH = 8000.0f;
inline constexpr std::uint64_t SEGMENT_SIZE = 32;
inline constexpr std::uint64_t BOLT_UNIFORM_SIZE = 32;

// One stroke or flicker, its time from the strike and strength 0..1.
struct Stroke {
  float time = 0.0f;
  float strength = 0.0f;
};

struct BoltSegment {
  glm::vec3 upper{0.0f};
  glm::vec3 lower{0.0f};
  float width = 0.0f;       // metres
  float brightness = 0.0f;  // 0..1
};

struct Bolt {
  std::vector<Stroke> flashes;
  std::vector<BoltSegment> segments;  // empty for a flash inside the cloud
  glm::vec3 position{0.0f};           // where its light comes from
  float distance = 0.0f;              // horizontal metres from the camera at the strike
  float age = 0.0f;                   // seconds since the strike
  bool in_cloud = false;
};

struct LightningState {
  std::optional<Bolt> bolt;
  std::uint64_t random = SEED;
  // A ground strike in view is asked for; it waits while a bolt is alive and
  // is cleared when it happens.
  bool forced = false;
};

// A flash this frame: from the camera towards the bolt's light, and the
// illuminance it gives.
struct Flash {
  glm::vec3 direction{0.0f, 1.0f, 0.0f};
  float illuminance = 0.0f;
};

// The uniform "bolt" (WGSL `BoltParams`).
struct BoltUniform {
  glm::vec4 color{0.0f};  // the channel's radiance at full brightness; w how bright it is now
  glm::vec4 air{0.0f};    // x the air's extinction per metre, y the segments in use
};
static_assert(sizeof(BoltUniform) == BOLT_UNIFORM_SIZE);

struct BoltPipelines {
  webgpu::Buffer uniform;   // "bolt", 32 bytes
  webgpu::Buffer segments;  // "bolt segments", 384 x 32 bytes
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  webgpu::BindGroupLayout layout;   // "bolt": frame, uniform, segments, scene depth
  webgpu::RenderPipeline pipeline;  // "bolt": additive ribbons
  webgpu::BindGroup group;          // "bolt", made again for another depth view
  WGPUTextureView group_depth = nullptr;
  // What "bolt segments" holds: the first segment's upper end and the count.
  glm::vec3 uploaded_first{0.0f};
  std::uint32_t uploaded_count = 0;
};

// With `now` false only the format is kept: the buffers and the pipeline
// are made by the first encode that draws a bolt.
BoltPipelines build(const gpu::GpuContext& context, WGPUTextureFormat color_format, bool now = true);
// The buffers, the layout and the pipeline; once.
void make(BoltPipelines& pipelines, const gpu::GpuContext& context);

// Ages the bolt (gone at 1.5 s) and decides whether lightning strikes this
// frame; `dt` below 0 counts as 0.
void update(LightningState& state, const clouds::WeatherPreset& weather, glm::vec3 camera_position,
            glm::vec3 camera_forward, float dt);

// How bright a bolt is at its age, 0..1: each stroke rises in 4 ms and
// falls in 45 ms, and the last leaves an afterglow.
float brightness(const Bolt& bolt);

// None while no bolt is lit; the illuminance is at most 8000.
std::optional<Flash> flash(const LightningState& state, glm::vec3 camera_position);

// Draws the active bolt's channel additively into the lit scene, making
// the pipelines first when they are not made yet.
void encode(BoltPipelines& pipelines, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const LightningState& state, const webgpu::TextureView& color,
            const webgpu::TextureView& depth);

}  // namespace tarnwick::render::lightning
