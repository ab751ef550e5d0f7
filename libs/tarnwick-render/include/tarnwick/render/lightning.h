#pragma once
// Lightning: at most one bolt at a time, its flash lighting the clouds and
// the scene, its channel drawn into the lit scene. This is a stand-in: no
// bolt ever strikes, so there is no flash and nothing is drawn; the state
// and the bolt's buffers exist as the frame reads and binds them.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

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
  // A strike is asked for; the next update strikes at once.
  bool forced = false;
};

// A flash this frame: from the camera towards the bolt's light, and the
// illuminance it gives.
struct Flash {
  glm::vec3 direction{0.0f, 1.0f, 0.0f};
  float illuminance = 0.0f;
};

struct BoltPipelines {
  webgpu::Buffer uniform;   // "bolt", 32 bytes
  webgpu::Buffer segments;  // "bolt segments", 384 x 32 bytes
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
};

BoltPipelines build(const gpu::GpuContext& context, WGPUTextureFormat color_format);

void update(LightningState& state, const clouds::WeatherPreset& weather, glm::vec3 camera_position,
            glm::vec3 camera_forward, float dt);

// None while no bolt is lit.
std::optional<Flash> flash(const LightningState& state, glm::vec3 camera_position);

// Draws the active bolt's channel additively into the lit scene.
void encode(const BoltPipelines& pipelines, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const LightningState& state, const webgpu::TextureView& color,
            const webgpu::TextureView& depth);

}  // namespace tarnwick::render::lightning
