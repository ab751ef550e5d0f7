// What rain does where it lands, through probe shaders against C++ twins:
// the rings on open water.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tarnwick/render/noise.h"
#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

float smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The rings on open water as the shaders work them out.
glm::vec3 rings_at(glm::vec2 xz, float time, float density, float footprint) {
  if (density <= 0.0f) return glm::vec3(0.0f);
  const float rough = 0.012f * density;
  const float shown = 1.0f - smoothstep(0.009f * 1.5f, 0.009f * 4.0f, footprint);
  if (shown <= 0.0f) return {0.0f, 0.0f, rough};
  glm::vec2 slope(0.0f);
  const float pi = std::numbers::pi_v<float>;
  for (std::uint32_t grid = 0; grid < 2; ++grid) {
    const glm::vec2 at = xz * 7.0f + static_cast<float>(grid) * 0.5f;
    const glm::ivec2 base(glm::floor(at));
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec2 cell = base + glm::ivec2(dx, dy);
        const auto cx = static_cast<std::uint32_t>(cell.x);
        const auto cy = static_cast<std::uint32_t>(cell.y);
        const glm::vec4 seed = noise::hash4(cx, cy, grid + 40);
        const float period = 1.0f / (1.6f * (0.5f + 0.5f * seed.x));
        const float cycles = time / period + seed.y;
        const float cycle = std::floor(cycles);
        const float age = cycles - cycle;
        const glm::vec4 ring =
            noise::hash4(cx + static_cast<std::uint32_t>(static_cast<std::int32_t>(cycle)) * 7919u, cy, grid + 42);
        if (ring.x > density) continue;
        const glm::vec2 centre = glm::vec2(cell) + 0.15f + glm::vec2(ring.y, ring.z) * 0.7f;
        const glm::vec2 offset = (at - centre) / 7.0f;
        const float d = glm::length(offset);
        const float x = (d - age * 0.12f) / 0.009f;
        if (std::abs(x) > 3.0f || d < 1.0e-5f) continue;
        const float fade = (1.0f - age) * (1.0f - age) * 0.0012f * (0.6f + 0.8f * ring.w);
        slope += offset / d * (pi * std::cos(pi * x) - 2.0f * x * std::sin(pi * x)) * std::exp(-x * x) * fade / 0.009f;
      }
    }
  }
  return {slope * shown, rough};
}

// Inputs (x, z, time, density) and (footprint, unused...) per probe.
struct RingInput {
  glm::vec4 place;
  glm::vec4 pixel;
};

TEST(RainRingsOnGpu, RingsMatchTheHostAndFadeToRoughnessForWidePixels) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  struct Case {
    const char* what;
    float density, footprint, time;
    glm::vec2 corner;
  };
  const Case cases[] = {
      {"a downpour seen close", 1.0f, 0.001f, 3.7f, {12.0f, -3.0f}},
      {"light rain, far from the origin", 0.3f, 0.004f, 812.25f, {-1503.0f, 2211.5f}},
      {"pixels a little wider than a ring", 1.0f, 0.02f, 9.0f, {0.0f, 0.0f}},
      {"pixels too wide for rings", 0.8f, 0.05f, 9.0f, {0.0f, 0.0f}},
      {"no rain", 0.0f, 0.001f, 9.0f, {0.0f, 0.0f}},
  };
  constexpr int N = 24;  // N x N points over a metre
  std::vector<RingInput> inputs;
  for (const Case& c : cases) {
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) {
        const glm::vec2 xz = c.corner + glm::vec2(i, j) / static_cast<float>(N);
        inputs.push_back({glm::vec4(xz, c.time, c.density), glm::vec4(c.footprint, 0, 0, 0)});
      }
  }
  const webgpu::Buffer in = testing::storage_with(context, std::as_bytes(std::span(inputs)));
  const webgpu::Buffer out = testing::storage_with(context, std::vector<std::byte>(inputs.size() * 16));
  const std::string text = shaders::source("rain/rings.wgsl") + R"(
struct RingInput { place: vec4f, pixel: vec4f }
@group(0) @binding(0) var<storage, read> inputs: array<RingInput>;
@group(0) @binding(1) var<storage, read_write> results: array<vec4f>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x < arrayLength(&inputs) {
        let q = inputs[id.x];
        results[id.x] = vec4f(rain_rings(q.place.xy, q.place.z, q.place.w, q.pixel.x), 0.0);
    }
}
)";
  const std::array<WGPUBuffer, 2> buffers = {in.get(), out.get()};
  testing::run_probe(context, text, buffers, static_cast<std::uint32_t>((inputs.size() + 63) / 64));
  const auto got = testing::read_records<glm::vec4>(context, out.get(), 0, inputs.size());
  ASSERT_EQ(got.size(), inputs.size());

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    float worst = 0.0f, steepest = 0.0f;
    int ringed = 0;
    for (int n = 0; n < N * N; ++n) {
      const RingInput& q = inputs[k * N * N + n];
      const glm::vec3 want = rings_at(glm::vec2(q.place), q.place.z, q.place.w, q.pixel.x);
      const glm::vec4 g = got[k * N * N + n];
      worst = std::max(worst, glm::length(glm::vec3(g) - want));
      steepest = std::max(steepest, glm::length(glm::vec2(g)));
      ringed += glm::vec2(g) != glm::vec2(0.0f);
      EXPECT_FLOAT_EQ(g.z, 0.012f * c.density);
    }
    EXPECT_LT(worst, 5e-4f);
    if (c.density == 0.0f || c.footprint >= 0.036f) {
      EXPECT_EQ(steepest, 0.0f);
    } else {
      // Rings are spread over the water: a fair share of points lie on one.
      EXPECT_GT(ringed, N * N / 20);
      EXPECT_GT(steepest, 0.02f);
      EXPECT_LT(steepest, 2.0f);
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
