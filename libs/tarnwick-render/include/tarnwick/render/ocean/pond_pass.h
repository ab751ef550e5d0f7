#pragma once
// The pond pass: still water over the scene's ponds, drawn into the water
// targets when the scene has ponds and no sea. This is a stand-in: the
// uniform "ponds" exists and is written as the renderer writes it, but no
// water is shaded; the pass carries the lit scene, its depth and motion over
// into the water targets unchanged.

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
#include "tarnwick/render/wind.h"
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
  webgpu::Buffer uniform;  // "ponds", 336 bytes
  surface::PassThrough pass_through;
};

PondPass build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout);

// Records the ponds into the water targets.
void encode(PondPass& pass, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::SceneViews& scene, const surface::WaterTargets& targets,
            const shadow::SunShadows& shadows, const webgpu::BindGroup& environment);

}  // namespace tarnwick::render::ocean::pond
