#pragma once
// The wind near the ground: a snapshot of it each frame for everything that
// moves with it (rain, water, swaying), and the wind field pass over the
// scene's "wind field" texture. The mean wind follows the weather, its speed
// and direction wandering slowly; the shaders add gusts, rolls and veer that
// are fixed in the air and carried downwind ("common/wind.wgsl").

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::wind {

// Texels along each side of the wind field.
inline constexpr std::uint32_t FIELD_TEXELS = 128;

// The wind at one moment; host and WGSL share it.
struct WindSnapshot {
  glm::vec2 mean{0.0f};    // m/s 10 m up, (east, south)
  glm::vec2 offset{0.0f};  // metres the air has carried everything, (x, z)
  float time = 0.0f;       // seconds since the wind began
  float gusts = 0.0f;
  float turbulence = 0.0f;
  float pad = 0.0f;
};
static_assert(sizeof(WindSnapshot) == 32);

// The packed form the water's uniforms carry: (mean, gusts, turbulence),
// (offset, time, 0).
std::array<glm::vec4, 2> pack(const WindSnapshot& snapshot);

// The renderer's wind, zeroed when its passes are built.
struct WindState {
  double time = 0.0;
  std::array<double, 2> offset{0.0, 0.0};
  WindSnapshot now;
  WindSnapshot previous;
  bool started = false;
};

// The wind field pass's uniform.
struct FieldParams {
  WindSnapshot now;
  WindSnapshot previous;
  glm::vec2 origin{0.0f};  // world (x, z) of texel (0, 0)'s centre
  float texel = 0.0f;      // metres between texel centres
  float sway = 0.0f;       // 1 when things sway this frame
  glm::vec2 fade{0.0f};    // distances over which swaying fades out
  glm::vec2 pad{0.0f};
};
static_assert(sizeof(FieldParams) == 96);
static_assert(offsetof(FieldParams, origin) == 64);
static_assert(offsetof(FieldParams, fade) == 80);

// Metres between the field's texel centres.
inline constexpr float FIELD_TEXEL = 2.0f;

struct WindField {
  webgpu::BindGroupLayout layout;  // "wind field": 0 uniform, 1 the field (write-only storage)
  webgpu::ComputePipeline pipeline;  // "wind field", "wind/field.wgsl"
  webgpu::Buffer uniform;          // "wind field", 96 bytes
  webgpu::BindGroup group;         // "wind field"
};

// Only for a scene that sways; `field` is the view of its "wind field".
WindField build_field(const gpu::GpuContext& context, const webgpu::TextureView& field);

// Keeps last frame's snapshot and makes this frame's from the weather's wind,
// `dt` seconds on (a negative step counts as none). The first update makes
// both snapshots alike, so the first frame shows no motion.
void update(WindState& state, const clouds::WeatherPreset& weather, float dt);

// Writes the uniform and fills the field: this frame's and last frame's wind
// at each texel, and the parameter row.
void encode_field(const WindField& field, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const FieldParams& params);

// The frame's wind: `update` by `seconds` and, for a scene with a field,
// the field filled around `origin` (world x, z of texel (0, 0)'s centre),
// swaying, fading out over `fade` metres.
void encode_frame(WindState& state, const WindField* field, const gpu::GpuContext& context,
                  const webgpu::CommandEncoder& encoder, const clouds::WeatherPreset& weather, float seconds,
                  glm::vec2 origin, glm::vec2 fade);

}  // namespace tarnwick::render::wind
