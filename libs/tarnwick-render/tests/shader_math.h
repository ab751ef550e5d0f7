#pragma once
// Small functions of the shaders in C++, for the tests that work out on the
// host what a shader should give.

#include <algorithm>
#include <cstdint>

namespace tarnwick::render::testing {

// WGSL's smoothstep.
inline float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The PCG hash of one word, as "common/math.wgsl" has it.
inline std::uint32_t pcg(std::uint32_t v) {
  const std::uint32_t state = v * 747796405u + 2891336453u;
  const std::uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// pcg(v) as a number in [0, 1), from its top 24 bits.
inline float hash_to_unit(std::uint32_t v) { return static_cast<float>(pcg(v) >> 8u) / 16777216.0f; }

}  // namespace tarnwick::render::testing
