#pragma once
// The ocean surface and the water targets: the lit scene with the water
// drawn in, its depth and its motion, which every later pass (particles,
// cards, rain, post) draws on when the scene has water. This is a stand-in:
// no sea is drawn; the water passes carry the lit scene, its depth and its
// motion over into the water targets unchanged.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include <cstdint>
#include <optional>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/wind.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::shadow {
struct SunShadows;
}

namespace tarnwick::render::ocean::surface {

// What the water passes read of the frame, borrowed: the lit scene ("hdr"),
// its reversed-Z depth, motion, closest-depth pyramid and normals, and the
// render size.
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

// The compute pass that carries the lit scene, its depth and motion into
// the water targets where no water is drawn over them.
struct PassThrough {
  webgpu::BindGroupLayout layout;  // "water pass-through"
  webgpu::ComputePipeline pipeline;
};

PassThrough build_pass_through(const gpu::GpuContext& context);

// One compute pass "water pass-through" over the render size.
void encode_pass_through(const PassThrough& pass, const gpu::GpuContext& context,
                         const webgpu::CommandEncoder& encoder, const SceneViews& scene, const WaterTargets& targets);

struct OceanSurface {
  std::uint32_t cells = 0;        // grid cells along a patch's side, as built
  bool redraw = false;            // set by the renderer: the seabed view is drawn again
  webgpu::Buffer uniform;         // "ocean surface", 336 bytes
  PassThrough pass_through;
  std::uint64_t generation = 0;   // one per OceanSurface made
};

inline constexpr std::uint64_t SURFACE_UNIFORM_SIZE = 336;

OceanSurface build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout,
                   const vg::raster::RasterPipelines& raster, std::uint32_t cells);

// Chooses and uploads the patches and writes the surface uniform.
void update_patches(OceanSurface& surface, const gpu::GpuContext& context, glm::vec3 camera_position,
                    float sea_level, const OceanPreset& current, const spectrum::Ocean& ocean,
                    const wind::WindSnapshot& wind);

// Records the sea into the water targets.
void encode(OceanSurface& surface, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& frame_uniform, const webgpu::BindGroup& environment,
            const spectrum::Ocean& ocean, const shadow::SunShadows& shadows, const SceneViews& scene,
            const WaterTargets& targets);

}  // namespace tarnwick::render::ocean::surface
