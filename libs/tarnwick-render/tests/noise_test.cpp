// The host's hash and gradient noise against the shaders' own: the same
// values for the same points and seeds, and a gradient that is the value's
// slope.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/common.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

struct NoiseCase {
  glm::vec3 p;
  std::uint32_t seed;
};

// Points in every octant, on and near cell borders, far from the origin,
// with the seeds of the ground, the wind and the rain.
const std::vector<NoiseCase> NOISE_CASES = {
    {{0.25f, 0.5f, 0.75f}, 811},          {{-3.3f, 0.0f, 7.9f}, 812},
    {{2.0f, -1.0f, 5.0f}, 813},           {{120.6f, 0.0f, -45.2f}, 814},
    {{0.999f, 0.001f, 0.5f}, 0},          {{-0.5f, -0.5f, -0.5f}, 0xFFFFFFFFu},
    {{17.45f, 0.0f, 23.1f}, 811},         {{1e3f + 0.3f, 2.7f, -1e3f}, 42},
    {{12.3f, -4.56f, 0.045f}, 0x5bd1e995u}, {{-0.09f, 0.71f, 0.37f}, 0x85ebca6bu},
    {{1500.25f, 0.37f, 0.71f}, 0x9e3779b9u}, {{7.0f, 3.2f, 1.0f}, 0x2545f491u},
};

// A noise value at a lattice corner is 0; between corners it is neither 0
// nor large, and the gradient is the value's slope.
TEST(Noise, ValueIsZeroAtCornersAndItsGradientIsItsSlope) {
  for (const NoiseCase& c : NOISE_CASES) {
    SCOPED_TRACE(::testing::Message() << c.p.x << "," << c.p.y << "," << c.p.z << " seed " << c.seed);
    EXPECT_EQ(noise::gradient_noise(glm::floor(c.p), c.seed).x, 0.0f);
    const glm::vec4 n = noise::gradient_noise(c.p, c.seed);
    EXPECT_LT(std::abs(n.x), 1.5f);
    const float h = 1e-3f;
    for (int a = 0; a < 3; ++a) {
      glm::vec3 d(0.0f);
      d[a] = h;
      const float slope =
          (noise::gradient_noise(c.p + d, c.seed).x - noise::gradient_noise(c.p - d, c.seed).x) / (2 * h);
      EXPECT_NEAR(n[a + 1], slope, 2e-2f * std::max(1.0f, std::abs(c.p[a]) / 100.0f)) << "axis " << a;
    }
  }
  // Out of range and not a number: the cell saturates or is 0, no crash.
  const float huge = std::numeric_limits<float>::max();
  EXPECT_TRUE(std::isfinite(noise::gradient_noise({0.5f, 0.5f, 0.5f}, 3).x));
  EXPECT_EQ(noise::gradient_noise({huge, -huge, 0.0f}, 3).x, 0.0f);  // f = 0 on every axis
  EXPECT_TRUE(std::isnan(noise::gradient_noise({std::nanf(""), 0.5f, 0.5f}, 3).x));
}

TEST(Noise, Hash4IsFourUnitNumbersOfOneChainedHash) {
  const std::uint32_t h = noise::pcg(5u + noise::pcg(6u + noise::pcg(7u)));
  const glm::vec4 v = noise::hash4(5, 6, 7);
  EXPECT_EQ(v.x, static_cast<float>(noise::pcg(h) >> 8) / 16777216.0f);
  EXPECT_EQ(v.y, noise::hash_to_unit(h ^ 0x9e3779b9u));
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(v[i], 0.0f);
    EXPECT_LT(v[i], 1.0f);
  }
  EXPECT_NE(noise::hash4(5, 6, 7), noise::hash4(6, 5, 7));
  EXPECT_NE(noise::hash4(5, 6, 7), noise::hash4(5, 6, 8));
}

// The GPU may fuse multiply-adds, which the host does not, so the two agree
// to rounding; how many agree bit for bit is reported only.
TEST(NoiseOnGpu, GradientNoiseAndHash4MatchTheHost) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  std::vector<glm::vec4> inputs;
  for (const NoiseCase& c : NOISE_CASES) inputs.emplace_back(c.p, std::bit_cast<float>(c.seed));
  const webgpu::Buffer in = testing::storage_with(context, std::as_bytes(std::span(inputs)));
  const webgpu::Buffer out = testing::storage_with(context, std::vector<std::byte>(inputs.size() * 32));
  const std::string text = shaders::source("common/math.wgsl") + shaders::source("common/noise.wgsl") + R"(
@group(0) @binding(0) var<storage, read> points: array<vec4f>;
@group(0) @binding(1) var<storage, read_write> results: array<vec4f>;
@compute @workgroup_size(16)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x < arrayLength(&points) {
        let p = points[id.x];
        results[2u * id.x] = gradient_noise(p.xyz, bitcast<u32>(p.w));
        let c = bitcast<vec3u>(vec3i(floor(p.xyz)));
        results[2u * id.x + 1u] = hash4(c.x, c.y, c.z ^ bitcast<u32>(p.w));
    }
}
)";
  const std::array<WGPUBuffer, 2> buffers = {in.get(), out.get()};
  testing::run_probe(context, text, buffers);
  const auto got = testing::read_records<glm::vec4>(context, out.get(), 0, inputs.size() * 2);
  ASSERT_EQ(got.size(), NOISE_CASES.size() * 2);
  int identical = 0;
  for (std::size_t i = 0; i < NOISE_CASES.size(); ++i) {
    const NoiseCase& c = NOISE_CASES[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    const glm::vec4 want = noise::gradient_noise(c.p, c.seed);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(got[2 * i][k], want[k], 1e-6f * std::max(1.0f, std::abs(want[k]))) << "component " << k;
      identical += got[2 * i][k] == want[k];
    }
    const glm::ivec3 cell(glm::floor(c.p));
    const glm::vec4 hashed = noise::hash4(static_cast<std::uint32_t>(cell.x), static_cast<std::uint32_t>(cell.y),
                                          static_cast<std::uint32_t>(cell.z) ^ c.seed);
    EXPECT_EQ(got[2 * i + 1], hashed);
  }
  const std::string note = std::to_string(identical) + " of " + std::to_string(NOISE_CASES.size() * 4);
  RecordProperty("noise_components_bit_identical", note);
  std::printf("gradient noise: %s components bit-identical on this GPU\n", note.c_str());
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
