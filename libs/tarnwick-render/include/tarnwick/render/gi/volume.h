#pragma once
// The voxel GI volume: five clipmap levels of 96^3 voxels around the camera,
// read by every lighting pass through the environment group as the
// parameters "gi volume" and the 3-D atlas "gi atlas". This is a stand-in:
// the atlas holds zero radiance and the levels are placed far from any
// scene, so every trace escapes and brings no light of its own.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::lighting {
struct LightShadows;
}

namespace tarnwick::render::gi::volume {

inline constexpr std::uint32_t VOLUME_LEVELS = 5;
// Voxels along each side of a level.
inline constexpr std::uint32_t RESOLUTION = 96;
inline constexpr WGPUTextureFormat ATLAS_FORMAT = WGPUTextureFormat_RGBA16Float;
// Level i's voxels are FINEST_VOXEL x 2^i metres across.
inline constexpr float FINEST_VOXEL = 0.2f;

// The uniform "gi volume" (`VolumeParams`).
struct VolumeParams {
  // Per level: the world position of the grid's corner, and the voxel size.
  std::array<glm::vec4, VOLUME_LEVELS> levels{};
  float resolution = static_cast<float>(RESOLUTION);
  float inv_resolution = 1.0f / static_cast<float>(RESOLUTION);
  float pad0 = 0.0f;
  float pad1 = 0.0f;
};
static_assert(sizeof(VolumeParams) == 96);
static_assert(offsetof(VolumeParams, resolution) == 80);

// What `update` plans for `encode`: levels built whole this frame and the
// level whose radiance is lit.
struct GiVolumePlan {
  std::vector<std::uint32_t> build_levels;
  std::optional<std::uint32_t> lit_level;
};

struct GiVolume {
  webgpu::Buffer params;        // "gi volume", 96 bytes, uniform
  webgpu::Texture atlas;        // "gi atlas": 96 x 96 x 480, RGBA16 float, 3-D
  webgpu::TextureView atlas_view;
  VolumeParams host;

  // Per level: its voxels must be drawn again where it stands.
  std::array<bool, VOLUME_LEVELS> dirty{};
  // An invalidation arrived while levels were still dirty.
  bool invalidate_pending = false;
  // Set by the renderer before `update`: a cascade is redrawn this frame.
  bool hold_request = false;
  float speck_texels = 0.0f;
};

// The atlas is 96 x 96 x (96 x 5): level i in depth slices 96i to 96i + 95.
inline constexpr std::uint32_t ATLAS_DEPTH = RESOLUTION * VOLUME_LEVELS;

GiVolume build(const gpu::GpuContext& context, const scene::GpuScene& scene,
               const vg::culling::CullResources& aux_cull, const webgpu::BindGroupLayout& environment_layout,
               const lighting::LightShadows& light_shadows);

// Follows the camera: writes the level views from `first_slot` and the
// parameters.
GiVolumePlan update(GiVolume& volume, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                    std::uint32_t first_slot, glm::vec3 camera_position);

// Records the volume's passes; marks the timing sections 7 to 12 itself
// when a profiler is given.
void encode(GiVolume& volume, const webgpu::CommandEncoder& encoder, const vg::culling::CullPipelines& cull,
            const webgpu::BindGroup& aux_scene_group, const scene::GpuScene& scene, const vg::SceneBindings& bindings,
            vg::culling::CullResources& aux_cull, const webgpu::BindGroup& environment,
            const lighting::LightShadows& light_shadows, profiler::GpuProfiler* profiler, std::uint32_t first_slot,
            const GiVolumePlan& plan);

// The renderer's invalidation: with a level still dirty the request waits
// (pending); otherwise every level becomes dirty.
void invalidate(GiVolume& volume);

}  // namespace tarnwick::render::gi::volume
