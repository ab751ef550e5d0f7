// The rain's GPU passes read back against C++: the rain map made from a
// hand-drawn cover depth, the light volume's sky and lamps, and the ripple
// tile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "gpu_objects.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"
#include "rain_testing.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;
using testing::Cover;
using testing::N;
using testing::NOTHING;
using testing::PlainEnvironment;

struct RainGpu : public testing::RainFixture {
  // The passes read the GPU copy, so changes to rain_.host have no effect until this is called.
  // Call it before the submit.
  void write_uniform() { objects::write(context_, rain_.uniform, rain_.host); }
};

TEST_F(RainGpu, TheMapHoldsTheFirstSurfaceHollowsAndEavesOfTheCover) {
  webgpu::gpu_testing::CapturedErrors errors(*gpu_);
  const Cover cover;
  testing::draw_depth(context_, rain_.cover_view, cover.depth);
  // The same top and reach go to the C++ reference below; the two maps are comparable only while
  // they agree.
  objects::write(context_, rain_.map_params, rain::MapParams{Cover::TOP, Cover::REACH, {0.0f, 0.0f}});
  const auto commands = testing::encoder(context_);
  rain::encode_map(rain_, commands);
  testing::submit(context_, commands);
  EXPECT_TRUE(rain_.drawn);
  const auto got = testing::read_texels(context_, rain_.map.view.get(), testing::TexelKind::Float2D, {N, N, 1});
  ASSERT_EQ(got.size(), std::size_t{N * N});
  const std::vector<glm::vec4> want = testing::rain_map_of(cover.depth, Cover::TOP, Cover::REACH);
  int mismatched = 0;
  for (int i = 0; i < N * N; ++i) {
    // The height in x is compared relative to its size once that exceeds 1, since a fixed 1e-4
    // would be too strict for large values. The w channel must match exactly.
    const bool same = std::abs(got[i].x - want[i].x) <= 1e-4f * std::max(1.0f, std::abs(want[i].x)) &&
                      std::abs(got[i].y - want[i].y) <= 1e-4f && std::abs(got[i].z - want[i].z) <= 1e-4f &&
                      got[i].w == want[i].w;
    // Every mismatch is counted, but only the first four are reported, so a wholly wrong map does
    // not flood the log.
    if (!same && ++mismatched < 5) ADD_FAILURE() << "texel " << i % N << "," << i / N;
  }
  EXPECT_EQ(mismatched, 0);

  const auto at = [&](int x, int y) { return got[y * N + x]; };
  // Open ground, the roof over it, nothing drawn.
  EXPECT_NEAR(at(20, 20).x, 0.0f, 1e-4f);
  EXPECT_EQ(at(20, 20).y, 0.0f);
  EXPECT_NEAR(at(220, 220).x, 3.0f, 1e-4f);
  EXPECT_EQ(at(505, 20), glm::vec4(NOTHING, 0.0f, 0.0f, 0.0f));
  // The bowl gathers water, deepest in its middle, at most 6 cm.
  EXPECT_GT(at(100, 100).y, 0.01f);
  EXPECT_GT(at(100, 100).y, at(104, 100).y);
  EXPECT_LE(at(100, 100).y, 0.06f);
  // Beside the wall and the roof's edge an eave drips; a texel away it does
  // not; the tower is too tall to be an eave; walls are not ground.
  EXPECT_NEAR(at(299, 150).z, 4.0f, 1e-4f);
  EXPECT_NEAR(at(304, 150).z, 4.0f, 1e-4f);
  EXPECT_EQ(at(297, 150).z, 0.0f);
  // The z channel holds the height the drops fall from: 3 here, the same as the roof's own height
  // at (220, 220).
  EXPECT_NEAR(at(199, 220).z, 3.0f, 1e-4f);
  EXPECT_EQ(at(399, 401).z, 0.0f);
  EXPECT_EQ(at(298, 150).y, 0.0f);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Each cell holds the sky (the same every way here) and the lamps within
// reach in one volume, the sun through its shadows in the other.
TEST_F(RainGpu, TheLightVolumeHoldsTheSkyAndLampsAndTheSunlight) {
  webgpu::gpu_testing::CapturedErrors errors(*gpu_);
  const std::vector<vg::Light> lights = {
      {{4.0f, 3.0f, -2.0f}, 6.0f, {50.0f, 40.0f, 30.0f}, 0},
      {{-10.0f, 1.0f, 8.0f}, 12.0f, {0.0f, 20.0f, 80.0f}, 0},
      {{30.0f, 1.0f, 8.0f}, 0.0f, {1000.0f, 0.0f, 0.0f}, 0},  // no range: lights nothing
  };
  const PlainEnvironment environment(context_, environment_layout_, static_cast<std::uint32_t>(lights.size()));
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(context_, "lights", std::span<const vg::Light>(lights));
  // Only the pipelines are built and no caster is drawn, so every cell is expected to get the full
  // sunlight.
  const shadow::SunShadows shadows = shadow::build_pipelines(context_, raster_);

  rain_.state.wetness = 0.5f;  // dry of rain: no ripples needed
  // With cells 2 units wide the volume spans x from -14 to 10, y from -4 to 8 and z from -10 to
  // 10, which holds the first two lamps.
  rain_.detail.cells = {12, 6, 10};
  rain_.detail.cell_size = 2.0f;
  const glm::vec3 corner(-14.0f, -4.0f, -10.0f);
  // The w component repeats the cell size and must agree with detail.cell_size above, as the cell
  // centres below are worked out from the same 2.
  rain_.host.light = glm::vec4(corner, 2.0f);
  write_uniform();
  const auto commands = testing::encoder(context_);
  rain::encode_light(rain_, context_, commands, environment.group, shadows, scene);
  testing::submit(context_, commands);
  // The two volumes are reached through pointers below, so they must exist before they are read.
  ASSERT_TRUE(rain_.has_targets());
  const glm::uvec3 size(12, 6, 10);
  const auto ambient = testing::read_texels(context_, rain_.ambient_light->view.get(), testing::TexelKind::Float3D, size);
  const auto sun = testing::read_texels(context_, rain_.sunlight->view.get(), testing::TexelKind::Float3D, size);
  ASSERT_EQ(ambient.size(), std::size_t{12 * 6 * 10});

  const FrameUniform& f = environment.frame;
  const glm::vec3 sky = PlainEnvironment::SKY * f.sun_illuminance * f.sky_intensity;
  const glm::vec3 sunlight = PlainEnvironment::TRANSMITTANCE * f.sun_color * f.sun_illuminance;
  int lit_by_lamps = 0;
  for (std::uint32_t z = 0; z < size.z; ++z)
    for (std::uint32_t y = 0; y < size.y; ++y)
      for (std::uint32_t x = 0; x < size.x; ++x) {
        // Light is sampled at cell centres: cell (0, 0, 0) is at (-13, -3, -9).
        const glm::vec3 p = corner + (glm::vec3(x, y, z) + 0.5f) * 2.0f;
        glm::vec3 want = sky;
        for (const vg::Light& l : lights) {
          const glm::vec3 lp(l.position[0], l.position[1], l.position[2]);
          const float d = glm::length(lp - p);
          // For the lamp with range 0 this holds at any distance, which also keeps the division by
          // the range below from dividing by zero.
          if (d >= l.range) continue;
          const float window = std::pow(std::clamp(1.0f - std::pow(d / l.range, 4.0f), 0.0f, 1.0f), 2.0f);
          // Inverse-square falloff, with the squared distance held at 0.04 or more so that a lamp
          // on a cell centre stays finite. Cell (9, 3, 4) has its centre at (5, 3, -1), so the
          // first lamp is at a squared distance of 2, its window is about 0.994, and it adds about
          // 1.98 to red.
          want += glm::vec3(l.intensity[0], l.intensity[1], l.intensity[2]) * window / std::max(d * d, 0.04f) * 0.0796f;
        }
        lit_by_lamps += glm::length(want - sky) > 0.01f;
        // Texels run along x first, then y, then z: cell (1, 2, 3) is at (3 * 6 + 2) * 12 + 1 =
        // 241.
        const std::size_t i = (z * size.y + y) * size.x + x;
        SCOPED_TRACE(::testing::Message() << "cell " << x << "," << y << "," << z);
        for (int c = 0; c < 3; ++c) {
          // The tolerance is 0.2 percent, but never less than 2e-4, so that dark channels are not
          // held to an impossible precision.
          EXPECT_NEAR(ambient[i][c], want[c], 2e-3f * std::max(want[c], 0.1f));
          EXPECT_NEAR(sun[i][c], sunlight[c], 2e-3f * sunlight[c]);
        }
        EXPECT_EQ(ambient[i].w, 1.0f);
      }
  // Makes sure the lamps were really tested: sky alone in every cell would otherwise satisfy a
  // volume that ignores them.
  EXPECT_GT(lit_by_lamps, 10);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The ripple tile as the shaders draw it: (slope, height) of the rings.
glm::vec3 ripple_at(glm::vec2 uv, float density, float time) {
  const float pi = std::numbers::pi_v<float>;
  glm::vec2 slope(0.0f);
  float height = 0.0f;
  // Two grids of 7 by 7 cells, the second shifted by half a cell so that the rings do not line up
  // in one visible lattice.
  for (std::uint32_t grid = 0; grid < 2; ++grid) {
    const glm::vec2 at = uv * 7.0f + static_cast<float>(grid) * 0.5f;
    const glm::ivec2 base(glm::floor(at));
    // The neighbours are enough. A ring reaches at most 0.12 + 3 * 0.009 = 0.147 of the tile, or
    // 1.03 cells, while a centre two cells away is at least 1.15 cells off.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec2 cell = base + glm::ivec2(dx, dy);
        // C++ keeps the sign in a remainder, so 7 is added before the second one: cell -1 becomes
        // 6. Hashing the wrapped cell is what makes the tile repeat.
        const auto wx = static_cast<std::uint32_t>(((cell.x % 7) + 7) % 7);
        const auto wy = static_cast<std::uint32_t>(((cell.y % 7) + 7) % 7);
        const glm::vec4 seed = noise::hash4(wx, wy, grid);
        // As seed.x goes from 0 to 1 the period shrinks from 1.25 to 0.625, and seed.y shifts the
        // phase, so the cells do not all start together.
        const float period = 1.0f / (1.6f * (0.5f + 0.5f * seed.x));
        const float cycles = time / period + seed.y;
        const float cycle = std::floor(cycles);
        const float age = cycles - cycle;
        // The cycle number enters the hash, so each new ring gets its own place and strength.
        // Using grid + 2 keeps these inputs apart from those of the seeds.
        const glm::vec4 ring = noise::hash4(wx + static_cast<std::uint32_t>(cycle) * 7919u, wy, grid + 2);
        if (ring.x > density) continue;
        // The centre stays between 0.15 and 0.85 of its cell. The unwrapped cell is used here,
        // unlike in the hash, so that distances stay right across the tile's edge.
        const glm::vec2 offset = (at - (glm::vec2(cell) + 0.15f + glm::vec2(ring.y, ring.z) * 0.7f)) / 7.0f;
        const float d = glm::length(offset);
        const float x = (d - age * 0.12f) / 0.009f;
        // At three widths from the crest the envelope is down to exp(-9), about 0.0001, so the cut
        // hardly shows. The second test avoids dividing by a zero distance in the slope.
        if (std::abs(x) > 3.0f || d < 1.0e-5f) continue;
        // Falls to zero as the age reaches 1, so a ring is gone before its cell starts the next
        // one elsewhere.
        const float fade = (1.0f - age) * (1.0f - age) * 0.0012f * (0.6f + 0.8f * ring.w);
        const float envelope = std::exp(-x * x);
        height += std::sin(pi * x) * envelope * fade;
        // The derivative of the height above: the product rule on sine and envelope, divided by
        // the ring width for the chain rule and pointed away from the centre.
        slope += offset / d * (pi * std::cos(pi * x) - 2.0f * x * std::sin(pi * x)) * envelope * fade / 0.009f;
      }
  }
  return {slope, height};
}

// While it rains the tile is drawn; it repeats across its edges.
TEST_F(RainGpu, TheRippleTileHoldsRingsThatRepeatAcrossItsEdges) {
  webgpu::gpu_testing::CapturedErrors errors(*gpu_);
  const PlainEnvironment environment(context_, environment_layout_, 0);
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(context_, "lights", std::span<const vg::Light>());
  const shadow::SunShadows shadows = shadow::build_pipelines(context_, raster_);
  // A rate above zero is what gets the tile drawn; the light volume test leaves it out.
  rain_.state.rate = 10.0f;
  rain_.detail.cells = {4, 4, 4};
  rain_.host.rain = {10.0f, 0.6f, 0.2f, 0.1f};
  // The w component is the time, and must equal the 37.25 given to ripple_at below.
  rain_.host.camera = {0.0f, 0.0f, 0.0f, 37.25f};
  write_uniform();
  const auto commands = testing::encoder(context_);
  rain::encode_light(rain_, context_, commands, environment.group, shadows, scene);
  testing::submit(context_, commands);
  constexpr int T = 256;
  const auto got = testing::read_texels(context_, rain_.ripples.view.get(), testing::TexelKind::Float2D, {T, T, 1});
  ASSERT_EQ(got.size(), std::size_t{T * T});
  float worst = 0.0f, steepest = 0.0f;
  int ringed = 0;
  for (int y = 0; y < T; ++y)
    for (int x = 0; x < T; ++x) {
      const glm::vec2 uv = (glm::vec2(x, y) + 0.5f) / static_cast<float>(T);
      const glm::vec3 want = ripple_at(uv, 0.66f, 37.25f);
      const glm::vec4 g = got[y * T + x];
      // The error is absolute for vectors shorter than 1 and relative for longer ones, so steep
      // slopes do not dominate.
      worst = std::max(worst, glm::length(glm::vec3(g) - want) / std::max(1.0f, glm::length(want)));
      steepest = std::max(steepest, glm::length(glm::vec2(g)));
      ringed += g.z != 0.0f;
      EXPECT_EQ(g.w, 0.0f);
    }
  EXPECT_LT(worst, 2e-3f);
  // At least about 3,277 of the 65,536 texels must carry a ring; an empty tile cannot pass by
  // matching an empty reference.
  EXPECT_GT(ringed, T * T / 20);
  EXPECT_GT(steepest, 0.05f);
  // The tile repeats: a texel past the edge is the one at the other side.
  EXPECT_NEAR(glm::length(ripple_at({1.0f + 0.3f, 0.7f}, 0.66f, 37.25f) - ripple_at({0.3f, 0.7f}, 0.66f, 37.25f)), 0.0f,
              1e-4f);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
