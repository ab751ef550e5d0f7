#pragma once
// The pond pass: still water over the scene's ponds when it has ponds and
// no sea. One compute pass over the screen meets each pixel's view ray with
// the ponds' level sheets and shades the nearest in front of the opaque
// scene as the sea is shaded; elsewhere the lit scene, its depth and motion
// pass into the water targets unchanged.

#include <webgpu/webgpu.h>

#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/pond.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/wind/mod.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::pond {

// The uniform "ponds" (`Ponds` in WGSL).
struct PondUniform {
  std::array<std::uint32_t, 4> count{};  // ponds in use, reflection rays, 0, 0
  glm::vec4 absorption{0.0f};
  glm::vec4 scattering{0.0f};
  std::array<glm::vec4, 2> wind{};       // the packed wind snapshot
  struct Record {
    glm::vec4 bounds{0.0f};  // x0, z0, x1, z1
    glm::vec4 level{0.0f};   // level, 0, 0, 0
  };
  std::array<Record, MAX_PONDS> ponds{};
};
static_assert(sizeof(PondUniform) == 336);
static_assert(offsetof(PondUniform, wind) == 48);
static_assert(offsetof(PondUniform, ponds) == 80);

// Byte offsets of the parts written every frame.
inline constexpr std::uint64_t RAYS_OFFSET = offsetof(PondUniform, count) + sizeof(std::uint32_t);
inline constexpr std::uint64_t WIND_OFFSET = offsetof(PondUniform, wind);

// The uniform as written once when the pass is made: at most the first
// eight ponds, one ray, the water's optics and no wind.
PondUniform uniform_of(std::span<const Pond> ponds, const OceanPreset& optics);

struct PondPass {
  webgpu::Buffer uniform;          // "ponds", 336 bytes
  webgpu::BindGroupLayout layout;  // "pond water"
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;         // made by the first encode, again for new targets
  std::uint64_t group_targets = 0;
};

PondPass build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout);

// Records the compute pass "pond water" into the water targets.
void encode(PondPass& pass, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::SceneViews& scene, const surface::WaterTargets& targets,
            const shadow::SunShadows& shadows, const webgpu::BindGroup& environment);

}  // namespace tarnwick::render::ocean::pond
