#pragma once
// The ocean surface: the calm sea covered by patches of a world-fixed grid
// (finer near the camera), raised and swayed by the waves and squeezed over
// the shallows, drawn into a water layer (its depth, and where on the calm
// sea each pixel's water came from); then one compute pass shades the
// water over the lit scene into the water targets that every later pass
// reads. Without water drawn over them, pixels pass through unchanged.

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/grid.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/wind/mod.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::surface {

// What the water passes read of the frame, borrowed: the lit scene ("hdr",
// filterable), its reversed-Z depth, motion, closest-depth pyramid and
// normals, and the render size.
struct SceneViews {
  WGPUTextureView lit = nullptr;
  WGPUTextureView depth = nullptr;
  WGPUTextureView motion = nullptr;
  WGPUTextureView depth_pyramid = nullptr;
  WGPUTextureView normals = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size-dependent water targets, all of the render size.
struct WaterTargets {
  // The water layer, only when made for a sea.
  std::optional<gpu::TextureTarget> water_depth;  // "water depth", Depth32Float
  std::optional<gpu::TextureTarget> water_calm;   // "water calm", RG32 float
  gpu::TextureTarget scene;         // "scene with water", RGBA16 float
  gpu::TextureTarget scene_depth;   // "scene depth with water", R32 float
  gpu::TextureTarget scene_motion;  // "scene motion with water", RG32 float
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // From a process-wide counter, one per set of targets made.
  std::uint64_t generation = 0;

  bool has_sea() const { return water_depth.has_value(); }
};

WaterTargets create_targets(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                            bool has_sea);

// The uniform "ocean surface" (`SurfaceParams` in WGSL).
struct SurfaceUniform {
  glm::vec4 sizes{0.0f};        // tile widths; the calm sea's level
  glm::vec4 grid{0.0f};         // waves' SIZE, choppiness, finest patch width, range in widths
  glm::vec4 morph{0.0f};        // where blending to the coarser grid starts
  glm::vec4 absorption{0.0f};
  glm::vec4 scattering{0.0f};
  glm::vec4 slope_range{0.0f};  // table start, step, shortest drawn wave, smoothest alpha
  std::array<glm::vec4, 8> slopes{};
  glm::mat4 seabed_view_proj{1.0f};
  glm::vec4 seabed{0.0f};       // top, reach, 0, 0
  std::array<glm::vec4, 2> wind{};
};
static_assert(sizeof(SurfaceUniform) == 336);
static_assert(offsetof(SurfaceUniform, slopes) == 96);
static_assert(offsetof(SurfaceUniform, seabed_view_proj) == 224);
static_assert(offsetof(SurfaceUniform, seabed) == 288);
static_assert(offsetof(SurfaceUniform, wind) == 304);

inline constexpr std::uint64_t SURFACE_UNIFORM_SIZE = sizeof(SurfaceUniform);
inline constexpr float MORPH_START = 0.8f;
inline constexpr float SMOOTHEST_ALPHA = 0.02f;

struct PatchMesh {
  webgpu::Buffer vertices;  // "ocean patch vertices"
  webgpu::Buffer indices;   // "ocean patch indices"
  std::uint32_t index_count = 0;
};

// The water shading pass, shared in its layout by the sea only.
struct ShadePass {
  webgpu::BindGroupLayout layout;  // "ocean shade"
  webgpu::ComputePipeline pipeline;
  bool depth_from_pyramid = false;  // binding 1 left out; the pyramid's level 0 read instead
};

struct OceanSurface {
  std::uint32_t cells = 0;  // grid cells along a patch's side, as built
  shadow::SeabedView seabed;
  webgpu::BindGroupLayout surface_layout;  // "ocean surface"
  webgpu::RenderPipeline surface_pipeline;
  ShadePass shade;
  PatchMesh full;     // `cells` cells
  PatchMesh quarter;  // `cells` / 2
  webgpu::Buffer patches;  // "ocean patches", 1024 records
  webgpu::Buffer uniform;  // "ocean surface", 336 bytes
  webgpu::Sampler sampler; // "ocean waves"
  std::uint32_t full_count = 0;
  std::uint32_t quarter_count = 0;
  SurfaceUniform host;  // as last written
  // Bind groups and the Waves and WaterTargets generations they were made for.
  webgpu::BindGroup surface_group;
  webgpu::BindGroup shade_group;
  std::uint64_t groups_waves = 0;
  std::uint64_t groups_targets = 0;
  std::uint64_t generation = 0;  // one per OceanSurface made
};

// The shading pass; with `depth_from_pyramid` the opaque depth binding is
// left out and the depth pyramid's level 0 read in its place.
ShadePass build_shade(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                      bool depth_from_pyramid);

OceanSurface build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                   const vg::raster::RasterPipelines& raster, std::uint32_t cells);

// The patches to draw: at most 1024 in quadtree order, then the full-cell
// patches before the quarter ones, each group keeping its order.
struct PatchList {
  std::vector<grid::Patch> patches;
  std::uint32_t full = 0;
  std::uint32_t quarter = 0;
};
PatchList order_patches(std::vector<grid::Patch> patches, std::uint32_t cells);

// The uniform of a frame.
SurfaceUniform surface_uniform(float sea_level, const OceanPreset& current, std::uint32_t size,
                               std::span<const float, spectrum::SLOPE_ENTRIES> slopes,
                               const shadow::SeabedView& seabed, const wind::WindSnapshot& wind);

// Chooses and uploads the patches and writes the surface uniform.
void update_patches(OceanSurface& surface, const gpu::GpuContext& context, glm::vec3 camera_position,
                    float sea_level, const OceanPreset& current, const spectrum::Ocean& ocean,
                    const wind::WindSnapshot& wind);

// Records the sea into the water targets: the render pass "ocean surface"
// and the compute pass "ocean shade".
void encode(OceanSurface& surface, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const webgpu::BindGroup& environment,
            const spectrum::Ocean& ocean, const shadow::SunShadows& shadows, const SceneViews& scene,
            const WaterTargets& targets);

}  // namespace tarnwick::render::ocean::surface
