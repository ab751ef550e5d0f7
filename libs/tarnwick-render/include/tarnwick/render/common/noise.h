#pragma once
// The host twins of the shaders' integer hash ("common/math.wgsl") and of
// their seeded gradient noise ("common/noise.wgsl"). All integer arithmetic
// is 32-bit unsigned and wraps. The noise is compiled without fused
// multiply-adds, so it follows the written arithmetic step by step; a GPU
// may fuse, so the two agree to rounding, not always bit for bit.

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace tarnwick::render::noise {

// The PCG integer hash.
std::uint32_t pcg(std::uint32_t v);

// pcg(v) as a number in [0, 1), from its top 24 bits.
float hash_to_unit(std::uint32_t v);

// Four numbers in [0, 1) from three integers.
glm::vec4 hash4(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// Gradient noise at p with a seed: x the value, yzw its gradient (d/dx,
// d/dy, d/dz), continuous thanks to quintic smoothing.
glm::vec4 gradient_noise(glm::vec3 p, std::uint32_t seed);

}  // namespace tarnwick::render::noise
