#pragma once
// The water line: a 512 x 512 map fixed in the world round the camera, 0.25 m
// a texel, of how high the sea has stood lately and stands now (world
// heights), which the visibility resolve and the particles read to wet what
// the waves reach. The two maps alternate: each frame one is read as last
// frame's and the other written. Until a sea is drawn the window lies far
// from any scene, so readers take the calm sea's level.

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
// Where the window starts before any sea, in texels: no scene reaches it.
inline constexpr float FAR_WINDOW = 1.0e9f;

// The uniform "water line" (`WaterlineParams`).
struct WaterlineUniform {
  glm::vec4 window{0.0f};  // this frame's first texel (x, z), last frame's (x, z)
  glm::vec4 grid{0.0f};    // metres per texel, texels across, drying factor, keep
};
static_assert(sizeof(WaterlineUniform) == 32);

struct Waterline {
  std::array<gpu::TextureTarget, 2> maps;  // "water line a", "water line b"
  // The maps are 1 x 1 until a sea first needs them, when a renderer builds
  // the water line without them (no reader looks at them without a sea).
  bool full_maps = false;
  webgpu::Buffer uniform;                  // "water line", 32 bytes
  // "water line for resolve": 0 the uniform, 1 a map (unfilterable float).
  webgpu::BindGroupLayout resolve_layout;
  std::array<webgpu::BindGroup, 2> resolve_groups;  // reading map a, map b
  webgpu::BindGroupLayout update_layout;  // "water line update"
  webgpu::ComputePipeline update;
  // Reading map b and writing a (current 0), reading a and writing b.
  std::array<webgpu::BindGroup, 2> update_groups;
  std::uint64_t groups_waves = 0;  // the Waves and OceanSurface they were made for
  std::uint64_t groups_surface = 0;
  std::uint32_t current = 0;  // the map written this frame
  bool keep = false;          // last frame's map holds valid heights
  glm::vec2 last_first{0.0f};

  // The readers' group of the map written this frame.
  const webgpu::BindGroup& resolve_group() const { return resolve_groups[current]; }
};

// The layout of "water line for resolve", the group the readers bind.
webgpu::BindGroupLayout resolve_layout(const gpu::GpuContext& context);

// `readers`: that layout, when a reader was built over it first; made here
// when null.
Waterline build(const gpu::GpuContext& context, bool full_maps = true, webgpu::BindGroupLayout readers = {});

// The maps at their full size, with the groups that read them; the update's
// groups are made again with the next encode.
void make_maps(Waterline& waterline, const gpu::GpuContext& context);

// The frame's parameters with a sea: the maps flip, the window follows the
// camera, and last frame's heights are kept when it had a sea.
WaterlineUniform advance(Waterline& waterline, glm::vec3 camera_position, float dt);

// Called early each frame; `has_sea`: the renderer has an ocean and its
// surface. Without one it only forgets last frame's map.
void write_params(Waterline& waterline, const gpu::GpuContext& context, glm::vec3 camera_position, float dt,
                  bool has_sea);

// Records this frame's update of the map ("water line"), with a sea only.
void encode(Waterline& waterline, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::OceanSurface& surface, const waves::Waves& waves);

}  // namespace tarnwick::render::ocean::waterline
