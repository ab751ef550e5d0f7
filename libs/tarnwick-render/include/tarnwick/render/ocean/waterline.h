#pragma once
// The water line: a 512 x 512 map around the camera of how high the sea has
// stood lately and stands now, which the visibility resolve reads to wet
// what the waves reach. This is a stand-in: the maps and the resolve's
// group exist with their final form, the map's window is placed far from any
// scene so that readers fall back to the calm sea's level, and no update
// pass is recorded.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstdint>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean {
namespace surface {
struct OceanSurface;
}
namespace waves {
struct Waves;
}
}  // namespace tarnwick::render::ocean

namespace tarnwick::render::ocean::waterline {

inline constexpr std::uint32_t MAP_TEXELS = 512;
inline constexpr float METRES_PER_TEXEL = 0.25f;
inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_RG32Float;
// Where the stand-in's window starts, in texels: no scene reaches it.
inline constexpr float FAR_WINDOW = 1.0e9f;

// The uniform "water line" (`WaterlineParams`).
struct WaterlineUniform {
  glm::vec4 window{0.0f};  // this frame's first texel (x, z), last frame's (x, z)
  glm::vec4 grid{0.0f};    // metres per texel, texels across, drying factor, keep
};
static_assert(sizeof(WaterlineUniform) == 32);

struct Waterline {
  std::array<gpu::TextureTarget, 2> maps;  // "water line a", "water line b"
  webgpu::Buffer uniform;                  // "water line", 32 bytes
  // "water line for resolve": 0 the uniform, 1 a map (unfilterable float).
  webgpu::BindGroupLayout resolve_layout;
  std::array<webgpu::BindGroup, 2> resolve_groups;  // reading map a, map b
  std::uint32_t current = 0;  // the map written this frame
  bool keep = false;          // last frame's map holds valid heights
  glm::vec2 last_first{0.0f};

  // The readers' group of the map written this frame.
  const webgpu::BindGroup& resolve_group() const { return resolve_groups[current]; }
};

Waterline build(const gpu::GpuContext& context);

// Called early each frame; `has_sea`: the renderer has an ocean and its
// surface.
void write_params(Waterline& waterline, const gpu::GpuContext& context, glm::vec3 camera_position, float dt,
                  bool has_sea);

// Records this frame's update of the map, with a sea only.
void encode(Waterline& waterline, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::OceanSurface& surface, const waves::Waves& waves);

}  // namespace tarnwick::render::ocean::waterline
