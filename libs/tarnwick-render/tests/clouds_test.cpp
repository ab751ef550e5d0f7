// The clouds' object: its resources, the noise generated once (texels
// against the tests' own C++ noise within an 8-bit step, tiling, the
// coverage table), what encode_maps and encode_screen record, the shadow
// map with its mean, the panorama, and the on-screen march's history.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud_noise_bytes.h"
#include "environment_testing.h"
#include "pass_log.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/bake_count.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"

namespace tarnwick::render {
namespace {

using testing::EnvironmentData;
using testing::Image;
using testing::noise_bytes;
using webgpu::gpu_testing::CapturedErrors;

// ---- The noise in C++ ----

namespace cloud_noise {

// Tests the Clouds object from its creation to the passes it records, together with the weather
// state that drives it. The noise functions in cloud_noise work out texels on the CPU, which are
// compared with the textures the GPU baked. A GPU test builds the clouds with build() and then
// calls record_maps, whose first call also bakes the noise and whose later calls only redraw the
// maps. The on-screen tests follow with a depth view from screen_over, a history written by fill,
// and march_screen. The weather and uniform tests run on the CPU alone.
std::uint32_t lattice(glm::ivec3 p, std::uint32_t seed) {
  std::uint32_t h = (std::uint32_t(p.x) * 0x8da6b343u) ^ (std::uint32_t(p.y) * 0xd8163841u) ^
                    (std::uint32_t(p.z) * 0xcb1ab31fu) ^ (seed * 0x9e3779b1u);
  h ^= h >> 15u;
  h *= 0x2c1b3c6du;
  h ^= h >> 12u;
  h *= 0x297a2d39u;
  return h ^ (h >> 15u);
}

// Keeps the top 24 bits, which a float holds exactly, so the result is at least 0 and stays below
// 1 even for the largest hash.
float unit(std::uint32_t h) { return float(h >> 8u) / 16777216.0f; }

// Picks one of the twelve directions from a cube's centre to the middles of its edges.
glm::vec3 gradient(std::uint32_t h) {
  static constexpr glm::vec3 edges[12] = {{1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                          {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1}};
  return edges[h % 12u];
}

// In C++ the remainder takes the sign of the dividend, so -1 % 4 is -1; adding the period and
// taking the remainder again gives 3. This is what makes the noise repeat at negative neighbours
// too.
glm::ivec3 wrap(glm::ivec3 c, glm::ivec3 period) { return ((c % period) + period) % period; }

// Gradient noise that repeats after period cells, since the corners are hashed by their wrapped
// cell. It is 0 at the lattice points and takes either sign between them.
float perlin(glm::vec3 p, glm::ivec3 period, std::uint32_t seed) {
  const glm::vec3 base = glm::floor(p);
  const glm::ivec3 cell(base);
  const glm::vec3 f = p - base;
  // The quintic fade has zero slope at 0 and 1, so neighbouring cells join smoothly.
  const glm::vec3 fade = f * f * f * (f * (f * 6.0f - 15.0f) + 10.0f);
  float v[8];
  for (int i = 0; i < 8; ++i) {
    // Bit 0 of i is x, bit 1 is y and bit 2 is z. The interpolation below pairs the corners by
    // this order.
    const glm::ivec3 o(i & 1, (i >> 1) & 1, i >> 2);
    v[i] = glm::dot(gradient(lattice(wrap(cell + o, period), seed)), f - glm::vec3(o));
  }
  const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
  const float y0 = lerp(lerp(v[0], v[1], fade.x), lerp(v[2], v[3], fade.x), fade.y);
  const float y1 = lerp(lerp(v[4], v[5], fade.x), lerp(v[6], v[7], fade.x), fade.y);
  return lerp(y0, y1, fade.z);
}

// Adds octaves of doubled frequency and halved weight, then divides by the sum of the weights to
// stay in the range of one octave; six octaves weigh 0.984375. The period doubles with the
// frequency, so the sum still tiles. At least one octave is needed, or this divides 0 by 0.
float perlin_fbm(glm::vec3 p, glm::ivec3 period, std::uint32_t octaves, std::uint32_t seed) {
  float sum = 0.0f, amplitudes = 0.0f, amplitude = 0.5f;
  int scale = 1;
  for (std::uint32_t i = 0; i < octaves; ++i) {
    sum += amplitude * perlin(p * float(scale), period * scale, seed + i);
    amplitudes += amplitude;
    amplitude *= 0.5f;
    scale *= 2;
  }
  return sum / amplitudes;
}

// Cell noise: 1 at a feature point, falling to 0 at a distance of one cell or more. Each cell has
// one point, so the cell itself and its 26 neighbours are searched.
float worley(glm::vec3 p, int period, std::uint32_t seed) {
  const glm::vec3 base = glm::floor(p);
  const glm::ivec3 cell(base);
  const glm::vec3 f = p - base;
  float nearest = 9.0f;
  for (int z = -1; z <= 1; ++z)
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x) {
        const glm::ivec3 o(x, y, z);
        // The hash takes the wrapped cell, but the point is placed by the unwrapped offset, so a
        // neighbour across the edge looks like the far side's cell and yet lies at its true
        // distance.
        const std::uint32_t h = lattice(wrap(cell + o, glm::ivec3(period)), seed);
        // One hash yields three coordinates by mixing it again with unsigned arithmetic, which
        // wraps around by definition.
        const glm::vec3 point = glm::vec3(o) + glm::vec3(unit(h), unit(h * 747796405u + 1u), unit(h * 2891336453u + 7u));
        nearest = std::min(nearest, glm::length(point - f));
      }
  return std::clamp(1.0f - nearest, 0.0f, 1.0f);
}

// Three octaves whose weights add up to 1, so the result stays within 0 to 1. A coordinate from 0
// to 1 covers exactly one period of each.
float worley_fbm(glm::vec3 uvw, int period, std::uint32_t seed) {
  return 0.625f * worley(uvw * float(period), period, seed) + 0.25f * worley(uvw * float(2 * period), 2 * period, seed + 1) +
         0.125f * worley(uvw * float(4 * period), 4 * period, seed + 2);
}

// Stretches the range from low to high over 0 to 1 and cuts off what lies outside: with 0.58 and
// 0.88, a value of 0.73 becomes 0.5.
float spread(float x, float low, float high) { return std::clamp((x - low) / (high - low), 0.0f, 1.0f); }

glm::vec4 shape(glm::uvec3 texel) {
  // Noise is evaluated at texel centres. Evaluating it at the corners would shift the pattern by
  // half a texel against the texture.
  const glm::vec3 uvw = (glm::vec3(texel) + 0.5f) / 128.0f;
  const float perlin_value = perlin_fbm(4.0f * uvw, glm::ivec3(4), 6, 11) * 0.5f + 0.5f;
  const float cells = worley_fbm(uvw, 4, 21);
  // Perlin noise fills what the cells leave free: cells of 0.4 and a Perlin value of 0.5 give 0.7,
  // which spreads to 0.4.
  const float perlin_worley = std::clamp(cells + perlin_value * (1.0f - cells), 0.0f, 1.0f);
  return {spread(perlin_worley, 0.58f, 0.88f), spread(worley_fbm(uvw, 4, 31), 0.2f, 0.74f),
          spread(worley_fbm(uvw, 8, 41), 0.2f, 0.74f), spread(worley_fbm(uvw, 16, 51), 0.22f, 0.74f)};
}

glm::vec4 detail(glm::uvec3 texel) {
  const glm::vec3 uvw = (glm::vec3(texel) + 0.5f) / 32.0f;
  // Detail uses only three channels; alpha is a plain 1.
  return {spread(worley_fbm(uvw, 2, 61), 0.24f, 0.74f), spread(worley_fbm(uvw, 4, 71), 0.24f, 0.74f),
          spread(worley_fbm(uvw, 8, 81), 0.2f, 0.72f), 1.0f};
}

glm::vec4 weather(glm::uvec2 texel) {
  const glm::vec2 uv = (glm::vec2(texel) + 0.5f) / 512.0f;
  // The flat map is a slice of the 3D noise at one fixed depth.
  const glm::vec3 point(uv, 0.37f);
  const float field = perlin_fbm(point * glm::vec3(8, 8, 1), {8, 8, 1}, 5, 91) * 0.5f + 0.5f;
  const float clumps = worley(point * glm::vec3(12, 12, 1), 12, 101);
  const float coverage = spread(0.75f * field + 0.25f * clumps, 0.32f, 0.68f);
  const float kind = spread(perlin_fbm(point * glm::vec3(3, 3, 1), {3, 3, 1}, 3, 111) * 0.5f + 0.5f, 0.3f, 0.7f);
  const float warp = perlin_fbm(point * glm::vec3(4, 4, 1), {4, 4, 1}, 3, 121);
  // Eight times more cells along v than along u draws the noise out into streaks. The warp that
  // bends them repeats over the map as well, so the streaks still meet at the edges.
  const float streaks = perlin_fbm({3.0f * uv.x, (uv.y + 0.06f * warp) * 24.0f, 0.37f}, {3, 24, 1}, 5, 131);
  const float cirrus = std::clamp(1.3f * streaks + 0.5f, 0.0f, 1.0f) *
                       (perlin_fbm(point * glm::vec3(5, 5, 1), {5, 5, 1}, 3, 141) * 0.5f + 0.6f);
  return {coverage, kind, std::clamp(cirrus, 0.0f, 1.0f), 1.0f};
}

}  // namespace cloud_noise

// ---- Fixture ----

// The built clouds over a cloud-pass environment, once per test.
struct Built {
  // Keeps the layout that the clouds were built with, since record_maps and march_screen make
  // their environment groups from it.
  gpu::GpuContext context;
  webgpu::BindGroupLayout environment_layout;
  clouds::Clouds clouds;
};

// Only creates the resources; the noise is not baked until the first encode_maps.
Built build(const webgpu::Gpu& gpu) {
  Built b;
  b.context = render::testing::context_of(gpu);
  b.environment_layout = environment::bind_group_layout(b.context);
  b.clouds = clouds::build(b.context, b.environment_layout);
  return b;
}

// A fair day's clouds as the cloud passes see them: no clouds in the
// panorama, no shadow, a plain transmittance and sky.
EnvironmentData cloud_pass(float coverage, float rain) {
  EnvironmentData in;
  in.frame.camera_position = {30.0f, 5.0f, -60.0f};
  in.frame.sun_direction = glm::normalize(glm::vec3(0.3f, 0.7f, -0.4f));
  in.frame.sun_illuminance = 14.0f;
  in.frame.sun_color = glm::vec3(1.0f);
  in.frame.sky_intensity = 3.0f;
  in.transmittance = Image::filled(1, 1, 1, glm::vec4(0.9f, 0.85f, 0.8f, 1.0f));
  in.sky_view = Image::filled(1, 1, 1, glm::vec4(0.03f, 0.05f, 0.1f, 1.0f));
  // Starts from the default weather, so whatever is not set below keeps that preset's value.
  clouds::WeatherState weather;
  weather.current.coverage = coverage;
  weather.current.rain = rain;
  // Without cirrus only the main layer can put cloud into the maps.
  weather.current.cirrus = 0.0f;
  in.clouds = clouds::uniform_of(weather, true, in.frame.camera_position, glm::vec4(0.0f));
  return in;
}

// Records and submits the map passes for one set of inputs. A second call on the same object
// redraws the maps with the noise it already has.
void record_maps(Built& b, const EnvironmentData& in) {
  const testing::EnvironmentGroup environment(b.context, b.environment_layout, in);
  const auto commands = render::testing::encoder(b.context);
  clouds::encode_maps(b.clouds, commands, environment.group);
  render::testing::submit(b.context, commands);
}

// ---- Resources ----

TEST(CloudsGpu, ResourcesHaveTheirLabelsShapesAndPlaceholders) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  Built b = build(gpu);
  // The odd width of 63 is there to test rounding: the half-size targets have to be 32 wide, not
  // 31.
  const gpu::TextureTarget depth = gpu::storage_texture(b.context, "depth", 63, 64, WGPUTextureFormat_R32Float);
  const clouds::CloudTargets targets = clouds::create_targets(b.clouds, b.context, 63, 64, depth.view);
  struct Row {
    WGPUTexture texture;
    WGPUTextureDimension dimension;
    glm::uvec3 size;
    WGPUTextureFormat format;
  };
  constexpr auto D2 = WGPUTextureDimension_2D, D3 = WGPUTextureDimension_3D;
  constexpr auto RGBA16 = WGPUTextureFormat_RGBA16Float, RGBA8 = WGPUTextureFormat_RGBA8Unorm;
  const clouds::Clouds& c = b.clouds;
  const Row rows[] = {
      {c.shadow.texture.get(), D2, {256, 256, 1}, RGBA16},
      {c.panorama.texture.get(), D2, {192, 108, 1}, RGBA16},
      {c.shadow_mean.texture.get(), D2, {1, 1, 1}, RGBA16},
      {c.no_clouds.texture.get(), D2, {1, 1, 1}, RGBA16},
      {c.no_cloud_shadow.texture.get(), D2, {1, 1, 1}, RGBA16},
      {c.shape_noise.get(), D3, {128, 128, 128}, RGBA8},
      {c.detail_noise.get(), D3, {32, 32, 32}, RGBA8},
      {c.weather_map.texture.get(), D2, {512, 512, 1}, RGBA8},
      // Half of an odd width rounds up.
      {targets.screen[0].texture.get(), D2, {32, 32, 1}, RGBA16},
      {targets.screen[1].texture.get(), D2, {32, 32, 1}, RGBA16},
  };
  for (const Row& r : rows) {
    // Stops at the first missing texture, because the queries below need a real handle.
    ASSERT_NE(r.texture, nullptr);
    EXPECT_EQ(wgpuTextureGetDimension(r.texture), r.dimension);
    EXPECT_EQ(glm::uvec3(wgpuTextureGetWidth(r.texture), wgpuTextureGetHeight(r.texture),
                         wgpuTextureGetDepthOrArrayLayers(r.texture)),
              r.size);
    EXPECT_EQ(wgpuTextureGetFormat(r.texture), r.format);
  }
  EXPECT_EQ(targets.width, 32u);
  EXPECT_EQ(targets.height, 32u);
  EXPECT_EQ(wgpuBufferGetSize(c.params.get()), 80u);
  EXPECT_EQ(wgpuBufferGetUsage(c.params.get()), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  // One 4-byte value for each of the 256 steps of an 8-bit coverage.
  EXPECT_EQ(wgpuBufferGetSize(c.coverage_cdf.get()), 1024u);
  EXPECT_EQ(wgpuBufferGetSize(c.coverage_bins.get()), 1024u);
  // The placeholders: no cloud in front of the sky, all light let through.
  EXPECT_EQ(render::testing::read_image(b.context, c.no_clouds).texels.at(0), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(render::testing::read_image(b.context, c.no_cloud_shadow).texels.at(0), glm::vec4(1.0f));
  // Building alone must not claim finished noise, or encode_maps would skip the bake and the
  // textures would stay empty.
  EXPECT_FALSE(c.noise_ready);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.weather.current, *clouds::WeatherPreset::built_in("fair"));
  EXPECT_EQ(c.weather.target, c.weather.current);
  // Waits for the queue first, so that errors from submitted work have arrived before they are
  // counted.
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// ---- The noise, generated once ----

TEST(CloudsGpu, NoiseIsGeneratedOnceAndHoldsThePatterns) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  Built b = build(gpu);
  const EnvironmentData in = cloud_pass(0.4f, 0.0f);
  {
    // A log of its own for each recording, so the second count starts from zero.
    render::testing::PassLog log;
    record_maps(b, in);
    ASSERT_EQ(log.passes().size(), 2u);
    EXPECT_EQ(log.passes()[0].label, "cloud noise");
    // Group counts fit the texture sizes: 128 texels over 32 groups is 4 a side, 32 over 8 is 4,
    // and 512 over 64 is 8.
    EXPECT_EQ(log.passes()[0].dispatches, (std::vector<glm::uvec3>{{32, 32, 32}, {8, 8, 8}, {64, 64, 1}, {64, 64, 1},
                                                                    {1, 1, 1}}));
    EXPECT_EQ(log.passes()[1].label, "clouds");
    // The shadow map's 256 texels take 32 groups of 8. The panorama's 192 x 108 takes 24 x 14,
    // because 108 / 8 = 13.5 rounds up. The last group writes the 1 x 1 mean.
    EXPECT_EQ(log.passes()[1].dispatches, (std::vector<glm::uvec3>{{32, 32, 1}, {24, 14, 1}, {1, 1, 1}}));
  }
  EXPECT_TRUE(b.clouds.noise_ready);
  {
    render::testing::PassLog log;
    record_maps(b, in);
    EXPECT_EQ(log.count("cloud noise"), 0u) << "a second recording generates nothing";
    EXPECT_EQ(log.count("clouds"), 1u);
  }

  // Storing in 8 bits alone can be off by half a step; the other whole step leaves room for GPU
  // arithmetic that differs slightly from the CPU's.
  const float step = 1.5f / 255.0f;
  const auto check = [&](const Image& got, glm::uvec3 origin, auto&& want, const char* what) {
    for (std::uint32_t z = 0; z < got.depth; ++z)
      for (std::uint32_t y = 0; y < got.height; ++y)
        for (std::uint32_t x = 0; x < got.width; ++x) {
          const glm::uvec3 t = origin + glm::uvec3(x, y, z);
          const glm::vec4 expected = want(t);
          // Texels lie with x running fastest, then y, then z.
          const glm::vec4 texel = got.texels[(std::size_t(z) * got.height + y) * got.width + x];
          for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(texel[c], expected[c], step) << what << " " << t.x << "," << t.y << "," << t.z << " " << c;
          }
        }
  };
  // Blocks of 2 x 2 x 2 texels at the first corner, at the last one and somewhere inside. The
  // corners are where a wrong wrap of the lattice would show.
  for (const glm::uvec3 origin : {glm::uvec3(0), glm::uvec3(126, 126, 126), glm::uvec3(64, 17, 99)}) {
    check(render::testing::read_image(b.context, b.clouds.shape_view.get(), true, origin, glm::uvec3(2)), origin,
          cloud_noise::shape, "shape");
  }
  for (const glm::uvec3 origin : {glm::uvec3(0), glm::uvec3(30, 30, 30), glm::uvec3(10, 21, 5)}) {
    check(render::testing::read_image(b.context, b.clouds.detail_view.get(), true, origin, glm::uvec3(2)), origin,
          cloud_noise::detail, "detail");
  }
  for (const glm::uvec3 origin : {glm::uvec3(0), glm::uvec3(510, 510, 0), glm::uvec3(256, 100, 0), glm::uvec3(37, 401, 0)}) {
    check(render::testing::read_image(b.context, b.clouds.weather_map.view.get(), false, origin, glm::uvec3(2, 2, 1)),
          origin, [](glm::uvec3 t) { return cloud_noise::weather(glm::uvec2(t)); }, "weather");
  }
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// A bake that a loading screen counts runs a step at a time, telling each
// once it is submitted and done, and bakes the same noise as one submitted
// whole; a noise read back from the cache tells nothing.
TEST(CloudsGpu, ACountedNoiseBakeTellsEachStepAndBakesTheSameNoise) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const webgpu::BindGroupLayout environment_layout = environment::bind_group_layout(context);
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarnwick-counted-bake-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same id may have left, which would otherwise be read back
  // instead of baked.
  std::filesystem::remove_all(folder);

  struct Told {
    // One report of the counter, with the number of noise passes recorded at that moment. This is
    // how the test sees that a step is reported after it has run and before the next one is
    // recorded.
    std::uint32_t done, total;
    std::size_t passes;  // the noise's passes recorded by then
    bool operator==(const Told&) const = default;
  };
  // Builds the clouds over the named cache folder and returns the noise's bytes and the dispatches
  // it took. A name not used before forces a bake; a name used before should be read back.
  const auto bake = [&](const std::string& cache, bool counted, std::vector<Told>& tells) {
    // The folder is set on a copy, so the shared context stays without one.
    gpu::GpuContext c = context;
    c.bake_folder = folder / cache;
    render::testing::PassLog log;
    // The counter covers only the build: it is made just before and ended just after, so nothing
    // later can report to it.
    std::optional<clouds::BakeCount> counting;
    if (counted) {
      counting.emplace([&](std::uint32_t done, std::uint32_t total) {
        tells.push_back(Told{done, total, log.count("cloud noise")});
      });
    }
    clouds::Clouds made = clouds::build(c, environment_layout);
    counting.reset();
    // With a bake folder the noise is there as soon as build returns, baked or read back.
    EXPECT_TRUE(made.noise_ready);
    // Writes the baked noise to the folder now, so that a later call with the same name finds it.
    bake_cache::store_pending(c);
    std::vector<std::byte> bytes = noise_bytes(c, made);
    return std::pair{std::move(bytes), log.dispatches("cloud noise")};
  };

  std::vector<Told> none;
  // The two bakes use different folders, or the second would be a read from the cache and prove
  // nothing about counted baking.
  const auto [whole, whole_dispatches] = bake("whole", false, none);
  std::vector<Told> told;
  const auto [counted, counted_dispatches] = bake("counted", true, told);
  // Six reports for five steps: one before any work, then one after each step, with exactly that
  // many passes recorded.
  EXPECT_EQ(told, (std::vector<Told>{{0, 5, 0}, {1, 5, 1}, {2, 5, 2}, {3, 5, 3}, {4, 5, 4}, {5, 5, 5}}));
  EXPECT_EQ(counted_dispatches, whole_dispatches) << "the same steps, one pass each";
  ASSERT_EQ(whole.size(), counted.size());
  EXPECT_TRUE(whole == counted) << "the counted bake's noise differs";

  std::vector<Told> again;
  // The same folder as the counted bake, so this time the noise comes from its record, with no
  // report and no pass.
  const auto [read_back, read_back_dispatches] = bake("counted", true, again);
  EXPECT_TRUE(again.empty()) << "nothing to count for a stored noise";
  EXPECT_TRUE(read_back_dispatches.empty());
  EXPECT_TRUE(read_back == counted);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// Opposite faces join without a seam: across the wrap, neighbouring texels
// differ no more than neighbours inside do.
TEST(CloudsGpu, NoiseTilesWithoutASeam) {
  TARNWICK_REQUIRE_GPU(gpu);
  Built b = build(gpu);
  record_maps(b, cloud_pass(0.4f, 0.0f));
  // A sheet one texel thick at the given x: side x side texels of a volume, or a single column of
  // the flat map.
  const auto slice = [&](WGPUTextureView view, bool volume, std::uint32_t x, std::uint32_t side) {
    return render::testing::read_image(b.context, view, volume, glm::uvec3(x, 0, 0),
                                        glm::uvec3(1, side, volume ? side : 1));
  };
  // The mean distance between matching texels over all four channels.
  const auto difference = [](const Image& a, const Image& c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.texels.size(); ++i) sum += glm::length(a.texels[i] - c.texels[i]);
    return sum / double(a.texels.size());
  };
  struct Volume {
    const char* name;
    WGPUTextureView view;
    bool volume;
    std::uint32_t side;
  };
  const Volume volumes[] = {{"shape", b.clouds.shape_view.get(), true, 128},
                            {"detail", b.clouds.detail_view.get(), true, 32},
                            {"weather", b.clouds.weather_map.view.get(), false, 512}};
  for (const Volume& v : volumes) {
    SCOPED_TRACE(v.name);
    // The last and first sheets are neighbours only through the wrap. The pair in the middle below
    // has the same spacing and sets the scale for what neighbours may differ by.
    const double seam = difference(slice(v.view, v.volume, v.side - 1, v.side), slice(v.view, v.volume, 0, v.side));
    const double inside = difference(slice(v.view, v.volume, v.side / 2 - 1, v.side), slice(v.view, v.volume, v.side / 2, v.side));
    const double apart = difference(slice(v.view, v.volume, 0, v.side), slice(v.view, v.volume, v.side / 2, v.side));
    // The added 0.004 is about one 8-bit step, so very smooth noise does not fail on rounding
    // alone.
    EXPECT_LT(seam, 1.5 * inside + 0.004);
    // Guards against a texture that is nearly constant, which would pass the seam check without
    // tiling anything.
    EXPECT_GT(apart, 2.0 * seam) << "texels far apart do differ";
  }
}

TEST(CloudsGpu, CoverageTableCountsTheWeatherMapAndEndsAtOne) {
  TARNWICK_REQUIRE_GPU(gpu);
  Built b = build(gpu);
  record_maps(b, cloud_pass(0.4f, 0.0f));
  const Image map = render::testing::read_image(b.context, b.clouds.weather_map);
  std::array<std::uint32_t, 256> bins{};
  // Multiplying by 255 and rounding gives back the stored byte, which is the bin's number.
  for (const glm::vec4& t : map.texels) ++bins[std::min(std::uint32_t(std::floor(t.x * 255.0f + 0.5f)), 255u)];
  const auto cdf = render::testing::read_records<float>(b.context, b.clouds.coverage_cdf.get(), 0, 256);
  ASSERT_EQ(cdf.size(), 256u);
  std::uint32_t running = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    running += bins[i];
    // Exact equality is fair: the counts are whole numbers up to 512 * 512 = 262144, and dividing
    // by that power of two loses nothing in a float.
    EXPECT_EQ(cdf[i], float(running) / 262144.0f) << i;
  }
  EXPECT_EQ(cdf[255], 1.0f);
  // The map's coverage values fill most of their range.
  EXPECT_LT(cdf[40], 0.2f);
  // At most a fifth of the map may lie above 215, as less than a fifth may lie at or below 40.
  EXPECT_GT(cdf[215], 0.8f);
}

// ---- The maps ----

TEST(CloudsGpu, ShadowMapUnderNoCoverUnderRainAndItsMean) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  Built b = build(gpu);
  struct Case {
    const char* name;
    float coverage, rain;
    float most;  // no texel above this
  };
  // The first case has full rain but no cloud: rain may darken only where cloud casts a shadow. In
  // the last one, even the gaps let no more than 0.7 through.
  const Case cases[] = {
      {"no cover: all light through", 0.001f, 1.0f, 1.0f},
      {"broken cloud", 0.6f, 0.0f, 1.0f},
      {"broken cloud in rain", 0.6f, 1.0f, 0.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same object serves all cases. The noise is baked in the first, and the maps are drawn
    // anew in each.
    record_maps(b, cloud_pass(c.coverage, c.rain));
    const Image shadow = render::testing::read_image(b.context, b.clouds.shadow);
    const Image mean = render::testing::read_image(b.context, b.clouds.shadow_mean);
    float least = 1.0f, most = 0.0f;
    for (const glm::vec4& t : shadow.texels) least = std::min(least, t.x), most = std::max(most, t.x);
    // The limit is rounded like the texture's values. The 16-bit float nearest to 0.7 is about
    // 0.7002, which would fail against a plain 0.7.
    EXPECT_LE(most, testing::half_of(c.most));
    if (c.coverage <= 0.001f) {
      EXPECT_EQ(least, 1.0f);
    } else {
      EXPECT_LT(least, 0.5f * c.most) << "some ground lies in shadow";
      // The darkest shadow still lets 0.04 through, and rain scales that to 0.028. The last term
      // allows for rounding.
      EXPECT_GE(least, 0.04f * (1.0f - 0.3f * c.rain) - 1e-3f);
    }
    // The mean of every fourth texel each way.
    double sum = 0.0;
    // Takes texels 2, 6, 10 up to 254 each way, 64 x 64 = 4096 in all, the same ones that the mean
    // is expected to be made of.
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) sum += shadow.texels[(4 * y + 2) * 256 + 4 * x + 2].x;
    EXPECT_NEAR(mean.texels.at(0).x, sum / 4096.0, 1e-3);
    EXPECT_EQ(mean.texels.at(0).w, 1.0f);
  }
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

TEST(CloudsGpu, PanoramaHoldsCloudsAboveTheHorizonAndClearSkyBelow) {
  TARNWICK_REQUIRE_GPU(gpu);
  Built b = build(gpu);
  for (const float coverage : {0.0f, 0.8f}) {
    SCOPED_TRACE(coverage);
    record_maps(b, cloud_pass(coverage, 0.0f));
    const Image panorama = render::testing::read_image(b.context, b.clouds.panorama);
    std::size_t clouded = 0;
    for (std::uint32_t y = 0; y < 108; ++y)
      for (std::uint32_t x = 0; x < 192; ++x) {
        const glm::vec4 t = panorama.texels[y * 192 + x];
        const float v = (float(y) + 0.5f) / 108.0f;
        // Undoes the panorama's row mapping. Squaring s gives the rows near the horizon the finest
        // angles: row 0 looks up about 88 degrees, while row 53 is less than 0.01 degrees above
        // level.
        const float s = (1.0f - v) * 2.0f - 1.0f;
        const float elevation = (s < 0.0f ? -1.0f : 1.0f) * s * s * 1.5707963f;
        // The limit lies a little under the horizon, so from row 60 on a texel must hold exactly
        // no cloud. The rows just below the middle are left free.
        if (std::sin(elevation) <= -0.02f) {
          ASSERT_EQ(t, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) << x << ", " << y;
        }
        if (t.w < 0.9f) ++clouded;
        EXPECT_GE(t.w, 0.0f);
        EXPECT_LE(t.w, 1.0f);
      }
    if (coverage == 0.0f) {
      EXPECT_EQ(clouded, 0u);
    } else {
      // Twenty full rows' worth of texels, wherever they lie.
      EXPECT_GT(clouded, 192u * 20u) << "an overcast sky";
    }
  }
}

// ---- The clouds on screen ----

struct Screen {
  gpu::TextureTarget depth;
  // Made from the depth view above, so the two belong together and share one view size.
  clouds::CloudTargets targets;
  webgpu::ComputePipeline fill;
  webgpu::BindGroupLayout fill_layout;
};

constexpr std::uint32_t FULL = 32;

// A view of the given depths, row by row (0 is sky).
Screen screen_over(Built& b, std::uint32_t width, std::uint32_t height, const std::vector<float>& depths) {
  Screen s;
  // Copying into the texture needs its own usage flag; without it the write below is a validation
  // error.
  s.depth = gpu::storage_texture(b.context, "depth", width, height, WGPUTextureFormat_R32Float, WGPUTextureUsage_CopyDst);
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = s.depth.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  // Four bytes for each 32-bit float. A queue write takes tightly packed rows, so a width of 37
  // needs no padding to 256 bytes.
  layout.bytesPerRow = width * 4;
  layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  // The vector must hold width * height values, since the copy reads that many.
  wgpuQueueWriteTexture(b.context.queue.get(), &dst, depths.data(), depths.size() * 4, &layout, &extent);
  s.targets = clouds::create_targets(b.clouds, b.context, width, height, s.depth.view);
  return s;
}

// A 32 x 32 view whose top half is sky and bottom half geometry.
Screen half_sky(Built& b) {
  // A depth of 0 stands for sky, so rows 0 to 15 are open and rows 16 to 31 are covered.
  std::vector<float> depths(FULL * FULL);
  for (std::uint32_t y = 0; y < FULL; ++y)
    for (std::uint32_t x = 0; x < FULL; ++x) depths[y * FULL + x] = y < FULL / 2 ? 0.0f : 0.5f;
  return screen_over(b, FULL, FULL, depths);
}

// Writes a value into every texel of a half-resolution target, and -1 into
// the alpha of one texel when asked.
void fill(Built& b, const gpu::TextureTarget& target, glm::vec4 value, std::optional<glm::uvec2> unknown) {
  // The value is written into the shader's text, so each call builds a pipeline of its own.
  // Without an unknown texel the condition is a literal false and the coordinates do not matter.
  const std::string text = fmt::format(
      "@group(0) @binding(0) var t: texture_storage_2d<rgba16float, write>;\n"
      "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3u) {{\n"
      "  if (any(id.xy >= textureDimensions(t))) {{ return; }}\n"
      "  var v = vec4f({}, {}, {}, {});\n"
      "  if ({} && all(id.xy == vec2u({}u, {}u))) {{ v.w = -1.0; }}\n"
      "  textureStore(t, id.xy, v);\n}}\n",
      testing::wgsl(value.x), testing::wgsl(value.y), testing::wgsl(value.z), testing::wgsl(value.w),
      unknown ? "true" : "false", unknown ? unknown->x : 0, unknown ? unknown->y : 0);
  const auto layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                          .storage_texture(WGPUTextureFormat_RGBA16Float, WGPUStorageTextureAccess_WriteOnly)
                          .finish(b.context, "fill");
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const auto pipeline = gpu::compute_pipeline(b.context, "fill",
                                              shaders::module_from_text(b.context.device, text, "fill"), "main", layouts);
  const std::array<gpu::Resource, 1> resources = {gpu::Resource::of(target.view)};
  const auto group = gpu::bind_group(b.context, "fill", layout, resources);
  const auto commands = render::testing::encoder(b.context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // Two groups of 8 each way reach 16 x 16 texels, just the half size of a 32 x 32 view. A larger
  // target would be filled only in part.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 2, 2, 1);
  wgpuComputePassEncoderEnd(pass.get());
  render::testing::submit(b.context, commands);
}

// The camera at the origin looking north and a little up; last frame's
// view the same.
EnvironmentData on_screen(std::uint32_t frame_index) {
  // No cover and no cirrus, so a marched texel has an exactly known value and any difference must
  // come from the history.
  EnvironmentData in = cloud_pass(0.0f, 0.0f);
  in.clouds.cirrus = 0.0f;
  in.frame.camera_position = glm::vec3(0.0f, 2.0f, 0.0f);
  const glm::mat4 view = glm::lookAt(in.frame.camera_position, in.frame.camera_position + glm::vec3(0.0f, 0.3f, -1.0f),
                                     glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 1000.0f);
  in.frame.view_proj = projection * view;
  in.frame.unjittered_view_proj = in.frame.view_proj;
  in.frame.inv_view_proj = glm::inverse(in.frame.view_proj);
  // With both frames' views equal, a texel's history lies at the texel itself, which lets the
  // tests predict the blend.
  in.frame.prev_view_proj = in.frame.view_proj;
  in.frame.viewport = glm::vec2(float(FULL));
  in.frame.inv_viewport = glm::vec2(1.0f / float(FULL));
  in.frame.frame_index = frame_index;
  return in;
}

// Marches one frame into screen[index] and reads it back. The other target serves as the history,
// so a test fills that one before the call.
Image march_screen(Built& b, const Screen& s, const EnvironmentData& in, std::uint32_t index) {
  const testing::EnvironmentGroup environment(b.context, b.environment_layout, in);
  const auto commands = render::testing::encoder(b.context);
  clouds::encode_screen(b.clouds, commands, s.targets, environment.group, index);
  render::testing::submit(b.context, commands);
  return render::testing::read_image(b.context, s.targets.screen[index]);
}

TEST(CloudsGpu, OnScreenCloudsSkipGeometryAndBlendIntoTheirHistory) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  Built b = build(gpu);
  // The noise has to be baked before the march can sample it.
  record_maps(b, cloud_pass(0.0f, 0.0f));
  const Screen s = half_sky(b);
  const std::uint32_t half = FULL / 2;
  // These values have exact 16-bit forms, so filling the target does not change them.
  const glm::vec4 history(0.5f, 0.25f, 0.125f, 0.5f);
  // With no cloud to march, a fresh texel is clear sky exactly.
  const glm::vec4 fresh(0.0f, 0.0f, 0.0f, 1.0f);
  // The new sample counts for 12%: red goes from 0.5 to 0.44 and alpha from 0.5 to 0.5 * 0.88 +
  // 0.12 = 0.56.
  const glm::vec4 blended = testing::half_of(glm::mix(testing::half_of(history), fresh, 0.12f));

  {
    render::testing::PassLog log;
    // The history is filled even for frame 0, so that wrongly using it would show.
    fill(b, s.targets.screen[1], history, std::nullopt);
    const Image frame0 = march_screen(b, s, on_screen(0), 0);
    EXPECT_EQ(log.count("clouds on screen"), 1u);
    // A half size of 16 texels in groups of 8.
    EXPECT_EQ(log.dispatches("clouds on screen"), std::vector<glm::uvec3>{glm::uvec3(2, 2, 1)});
    for (std::uint32_t y = 0; y < half; ++y)
      for (std::uint32_t x = 0; x < half; ++x) {
        const glm::vec4 t = frame0.texels[y * half + x];
        // Rows 0..7 cover the sky (full rows 0..15); row 8's neighbourhood
        // reaches up to full row 15; the rest see only geometry.
        if (y <= 8) {
          EXPECT_EQ(t, fresh) << "frame 0 uses no history: " << x << ", " << y;
        } else {
          // An alpha of -1 marks a texel that was never marched. No real transmittance is
          // negative, so the next frame can tell it apart.
          EXPECT_EQ(t, glm::vec4(0.0f, 0.0f, 0.0f, -1.0f)) << "unknown under geometry: " << x << ", " << y;
        }
      }
  }
  {
    fill(b, s.targets.screen[0], history, std::nullopt);
    const Image frame1 = march_screen(b, s, on_screen(1), 1);
    // Row 3 lies well inside the sky, away from the edge to the geometry.
    for (std::uint32_t x = 0; x < half; ++x) {
      EXPECT_NEAR(frame1.texels[3 * half + x].x, blended.x, 1e-3f) << x;
      EXPECT_NEAR(frame1.texels[3 * half + x].w, blended.w, 1e-3f) << x;
    }
  }
  {
    // Next to a texel that was never marched the new sample stands alone.
    fill(b, s.targets.screen[0], history, glm::uvec2(8, 4));
    const Image frame1 = march_screen(b, s, on_screen(1), 1);
    // The unknown texel itself must come back exactly fresh: a blend with its history would carry
    // the -1 into the picture.
    EXPECT_EQ(frame1.texels[4 * half + 8], fresh);
    EXPECT_NEAR(frame1.texels[4 * half + 2].w, blended.w, 1e-3f) << "far from it the history counts";
  }
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// Lone sky pixels scattered over a view of odd size, at its corners and on
// both sides of the seams between workgroups: a texel is marched exactly
// when its 4 x 4 neighbourhood, clamped to the view, holds one.
TEST(CloudsGpu, OnScreenSkyTestFindsLoneSkyPixelsAnywhere) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  Built b = build(gpu);
  record_maps(b, cloud_pass(0.0f, 0.0f));
  // Both odd, so the half size rounds up to 19 x 18 and the last texel of a row or column covers
  // pixels beyond the view's edge.
  constexpr std::uint32_t W = 37, H = 35;
  std::vector<float> depths(W * H, 0.5f);
  // The four corners come first. Columns 15 to 17 and 31 to 33 lie on both sides of the borders
  // between groups, as 8 half-size texels are 16 pixels.
  const std::uint32_t lone[][2] = {{0, 0},   {36, 34}, {36, 0},  {0, 34},  {15, 3},  {16, 9},  {17, 20},
                                   {31, 15}, {32, 16}, {33, 33}, {5, 31},  {24, 25}, {9, 16},  {20, 17}};
  for (const auto& p : lone) depths[p[1] * W + p[0]] = 0.0f;
  const Screen s = screen_over(b, W, H, depths);
  EnvironmentData in = on_screen(0);
  // The view is not the square one that on_screen sets up, so the size and its inverse are
  // replaced together.
  in.frame.viewport = glm::vec2(float(W), float(H));
  in.frame.inv_viewport = 1.0f / in.frame.viewport;
  const Image marched = march_screen(b, s, in, 0);
  const std::uint32_t hw = s.targets.width, hh = s.targets.height;
  ASSERT_EQ(hw, 19u);
  ASSERT_EQ(hh, 18u);
  std::uint32_t seen = 0;
  for (std::uint32_t y = 0; y < hh; ++y)
    for (std::uint32_t x = 0; x < hw; ++x) {
      bool sky = false;
      // From -1 to 2 is the texel's own 2 x 2 pixels and a rim of one around them.
      for (int dy = -1; dy <= 2; ++dy)
        for (int dx = -1; dx <= 2; ++dx) {
          // The clamp repeats the border pixels: the last texel, 18, starts at pixel 36 and looks
          // at 35, 36, 36 and 36.
          const int px = std::clamp(int(2 * x) + dx, 0, int(W) - 1), py = std::clamp(int(2 * y) + dy, 0, int(H) - 1);
          sky = sky || depths[std::size_t(py) * W + std::size_t(px)] <= 0.0f;
        }
      seen += sky ? 1 : 0;
      const glm::vec4 want = sky ? glm::vec4(0.0f, 0.0f, 0.0f, 1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, -1.0f);
      EXPECT_EQ(marched.texels[y * hw + x], want) << x << ", " << y;
    }
  // Both bounds guard the test itself: the scattered pixels must mark a fair number of texels but
  // fewer than half, so that neither answer is right everywhere.
  EXPECT_GT(seen, 40u);
  EXPECT_LT(seen, hw * hh / 2);
  EXPECT_TRUE(errors.take().empty());
}

// ---- The weather state and the uniform ----

TEST(Weather, AdvanceMovesTowardsTheTargetAlongTheShorterArc) {
  // Two states whose wind directions lie on either side of north. From 350 to 10 degrees the short
  // way is 20 forward over 0, not 340 back.
  clouds::WeatherPreset calm;
  calm.coverage = 0.0f;
  calm.wind_speed = 0.0f;
  calm.wind_from = 350.0f;
  calm.evolution = 0.0f;
  clouds::WeatherPreset windy = calm;
  windy.coverage = 1.0f;
  windy.wind_speed = 10.0f;
  windy.wind_from = 10.0f;

  struct Case {
    const char* name;
    float time_constant;
    float seconds;
    float coverage;   // expected
    float wind_from;  // expected
  };
  // The share of the way covered in one second with a time constant of 2: 1 - exp(-0.5), about
  // 0.39, which brings the wind to about 357.9 degrees.
  const float one_step = 1.0f - std::exp(-1.0f / 2.0f);
  const float two_steps = 1.0f - (1.0f - one_step) * (1.0f - one_step);
  // What is left after each step multiplies: exp(-1.3) remains, so about 0.73 of the way is done
  // and the direction is 364.5 - 360 = 4.5 degrees.
  const float steps_of_2_6 = 1.0f - std::exp(-1.0f / 2.0f) * std::exp(-1.0f / 2.0f) * std::exp(-0.6f / 2.0f);
  const Case cases[] = {
      {"no time constant: the target at once", 0.0f, 0.1f, 1.0f, 10.0f},
      {"one second", 2.0f, 1.0f, one_step, 350.0f + 20.0f * one_step},
      // Two steps of one second each, not one of two.
      {"two seconds", 2.0f, 2.0f, two_steps, 350.0f + 20.0f * two_steps - 360.0f},
      {"2.6 s as 1, 1 and 0.6", 2.0f, 2.6f, steps_of_2_6, 350.0f + 20.0f * steps_of_2_6 - 360.0f},
      {"no time passing", 2.0f, 0.0f, 0.0f, 350.0f},
      {"negative time", 0.0f, -3.0f, 0.0f, 350.0f},
      {"90 s at 90: 63% of the way", 90.0f, 90.0f, 1.0f - std::exp(-1.0f), 350.0f + 20.0f * (1.0f - std::exp(-1.0f)) - 360.0f},
      {"270 s at 90: 95%", 90.0f, 270.0f, 1.0f - std::exp(-3.0f), 350.0f + 20.0f * (1.0f - std::exp(-3.0f)) - 360.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clouds::WeatherState w;
    w.current = calm;
    w.target = windy;
    w.time_constant = c.time_constant;
    clouds::advance_weather(w, c.seconds);
    EXPECT_NEAR(w.current.coverage, c.coverage, 1e-4f);
    EXPECT_NEAR(w.current.wind_from, c.wind_from, 2e-3f);
    // The direction must come back within 0 to 360, also when the turn passes north.
    EXPECT_GE(w.current.wind_from, 0.0f);
    EXPECT_LT(w.current.wind_from, 360.0f);
  }
}

// A day of weathering is taken one second at a time, exactly as that many
// single seconds; past a day the rest goes at once, so that any span ends:
// the weather at its target, the drift running on at the wind's rate.
TEST(Weather, ALongSpanEndsAtItsTargetAndKeepsDrifting) {
  clouds::WeatherPreset calm;
  calm.coverage = 0.0f;
  calm.wind_speed = 0.0f;
  calm.wind_from = 350.0f;
  clouds::WeatherPreset windy = calm;
  windy.coverage = 0.8f;
  windy.wind_speed = 10.0f;
  windy.wind_from = 270.0f;  // blowing towards +x
  windy.evolution = 2.0f;
  const auto start = [&](float time_constant) {
    clouds::WeatherState w;
    w.current = calm;
    w.target = windy;
    w.time_constant = time_constant;
    return w;
  };

  // Whole minutes, a span with half a second left over, and an hour.
  for (const float seconds : {60.0f, 60.5f, 3600.0f}) {
    SCOPED_TRACE(seconds);
    clouds::WeatherState whole = start(90.0f), single = start(90.0f);
    clouds::advance_weather(whole, seconds);
    float left = seconds;
    // Steps by hand the way the long call should. The remainder follows as a last step, which for
    // a whole number of seconds is 0 and must change nothing.
    for (; left >= 1.0f; left -= 1.0f) clouds::advance_weather(single, 1.0f);
    clouds::advance_weather(single, left);
    // Exact equality, so the long call has to do the same operations in the same order; a closed
    // formula would differ in the last bits.
    EXPECT_EQ(whole.current, single.current);
    EXPECT_EQ(whole.wind_offset, single.wind_offset);
    EXPECT_EQ(whole.evolution_phase, single.evolution_phase);
  }

  // Spans that a loop taking off one second at a time could not finish: at 1e8 floats lie 8 apart,
  // so subtracting 1 changes nothing. The last is close to the largest float.
  for (const float seconds : {1e6f, 16'777'217.0f, 1e8f, 3.4e38f}) {
    SCOPED_TRACE(seconds);
    for (const float time_constant : {0.0f, 90.0f}) {
      clouds::WeatherState w = start(time_constant);
      clouds::advance_weather(w, seconds);
      EXPECT_NEAR(w.current.coverage, windy.coverage, 1e-6f);
      EXPECT_NEAR(w.current.wind_speed, windy.wind_speed, 1e-5f);
      EXPECT_NEAR(w.current.wind_from, windy.wind_from, 1e-3f);
      EXPECT_GE(w.wind_offset.x, 0.0f);
      // Even after such a span the offsets must be finite and inside their wraps of 252000 and
      // 7000.
      EXPECT_LT(w.wind_offset.x, 252'000.0f);
      EXPECT_GE(w.evolution_phase, 0.0f);
      EXPECT_LT(w.evolution_phase, 7'000.0f);
    }
  }

  // Two seconds more are 20 m more drift and 16 m more noise, however long
  // the span before them.
  for (const float seconds : {2e5f, 2e7f}) {
    SCOPED_TRACE(seconds);
    clouds::WeatherState a = start(0.0f), b = start(0.0f);
    clouds::advance_weather(a, seconds);
    // At 2e7 floats lie 2 apart, so the added two seconds are still exact.
    clouds::advance_weather(b, seconds + 2.0f);
    // Adding one wrap before the remainder keeps the difference positive when b has wrapped and a
    // has not. The 20 m are 10 m/s for two seconds; the 16 m of noise below are 2 units at 4 m a
    // second.
    EXPECT_NEAR(std::fmod(b.wind_offset.x - a.wind_offset.x + 252'000.0f, 252'000.0f), 20.0f, 0.1f);
    EXPECT_NEAR(b.wind_offset.y, a.wind_offset.y, 0.1f);
    EXPECT_NEAR(std::fmod(b.evolution_phase - a.evolution_phase + 7'000.0f, 7'000.0f), 16.0f, 0.01f);
  }
}

TEST(Weather, DriftFollowsTheWindAndWraps) {
  struct Case {
    const char* name;
    float speed, from, seconds;
    glm::vec2 start, want;
  };
  // The wind's direction is where it comes from, so the drift goes the opposite way. From the
  // south at 2 m/s, y falls from 1 to -1 and wraps to 251999.
  const Case cases[] = {
      {"from the north: 10 m a second towards +z (south)", 10.0f, 0.0f, 1.0f, {0.0f, 0.0f}, {0.0f, 10.0f}},
      {"from the west: towards +x, over the wrap", 10.0f, 270.0f, 1.0f, {251995.0f, 0.0f}, {5.0f, 0.0f}},
      {"1 m short of the wrap, 2 m on", 2.0f, 180.0f, 1.0f, {0.0f, 1.0f}, {0.0f, 252000.0f - 1.0f}},
      {"1 m short of the wrap the other way", 2.0f, 0.0f, 1.0f, {0.0f, 251999.0f}, {0.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clouds::WeatherState w;
    w.current.wind_speed = c.speed;
    w.current.wind_from = c.from;
    w.current.evolution = 0.0f;
    // With target and current equal the weather stays put, so only the drift is measured.
    w.target = w.current;
    w.wind_offset = c.start;
    clouds::advance_weather(w, c.seconds);
    EXPECT_NEAR(w.wind_offset.x, c.want.x, 2e-2f);
    EXPECT_NEAR(w.wind_offset.y, c.want.y, 2e-2f);
  }
  clouds::WeatherState w;
  w.current.evolution = 2.0f;
  w.target = w.current;
  w.evolution_phase = 6995.0f;
  clouds::advance_weather(w, 1.0f);
  // 6995 plus 2 * 4 makes 7003, which wraps to 3.
  EXPECT_NEAR(w.evolution_phase, 3.0f, 1e-3f) << "4 m of noise a second per unit, wrapped at 7000";
}

TEST(CloudUniform, FollowsTheWeatherAndTheCameraInWholeTexels) {
  clouds::WeatherState w;
  w.current.base = 1000.0f;
  w.current.thickness = 500.0f;
  w.current.wind_speed = 0.0f;
  w.wind_offset = {3.0f, 4.0f};
  const glm::vec4 flash{0.0f, 1.0f, 0.0f, 7.0f};
  const clouds::CloudUniform u = clouds::uniform_of(w, true, {-1.0f, 50.0f, 46.875f}, flash);
  EXPECT_EQ(u.top, 1500.0f);
  EXPECT_EQ(u.enabled, 1.0f);
  EXPECT_EQ(u.shadow_extent, 12000.0f);
  // A shadow texel is 12000 / 256 = 46.875 m. The camera's x of -1 is rounded down, not towards
  // zero, to -46.875, and half the extent of 6000 is taken off. Its z lies exactly on a texel and
  // stays.
  EXPECT_EQ(u.shadow_origin, glm::vec2(-6046.875f, 46.875f - 6000.0f));
  EXPECT_EQ(u.wind_direction, glm::vec2(1.0f, 0.0f));  // no wind
  EXPECT_EQ(u.wind_offset, glm::vec2(3.0f, 4.0f));
  EXPECT_EQ(u.flash, flash);
  EXPECT_EQ(clouds::uniform_of(w, false, glm::vec3(0.0f), glm::vec4(0.0f)).enabled, 0.0f);

  w.current.wind_speed = 5.0f;
  w.current.wind_from = 0.0f;  // from the north: blows south, +z
  const glm::vec2 d = clouds::uniform_of(w, true, glm::vec3(0.0f), flash).wind_direction;
  EXPECT_NEAR(d.x, 0.0f, 1e-6f);
  EXPECT_NEAR(d.y, 1.0f, 1e-6f);
}

TEST(CloudMaps, HoldUntilTheWeatherTheSkyOrTheShadowTexelChangesOrTheDriftAddsUp) {
  clouds::WeatherState w;
  // Both just short of their wraps.
  w.wind_offset = {251999.0f, 200.0f};
  // The small drifts in the table below cross the wraps, which must count as a few metres and not
  // as nearly the whole range.
  w.evolution_phase = 6998.0f;
  clouds::MapInputs drawn;
  // The state the maps were last drawn with. Each case changes one copy of it and asks whether
  // those maps may still be used.
  drawn.params = clouds::uniform_of(w, true, {10.0f, 2.0f, 10.0f}, glm::vec4(0.0f));
  sky::SkyLighting sun;
  sun.sun_direction = glm::normalize(glm::vec3(0.6f, 0.4f, 0.5f));
  sun.sun_illuminance = 14.0f;
  drawn.sky = sky::frame_constants(sun);
  drawn.camera = {10.0f, 2.0f, 10.0f};

  struct Case {
    const char* name;
    void (*change)(clouds::MapInputs&);
    bool holds;
  };
  // The movements allowed lie between 5 and 9 m, measured as a distance: 3 m and 4 m of drift
  // count as 5. Drift and evolution add up, as 6 m of each is too much. Any change of the weather,
  // the sun or the sky ends the hold at once.
  const Case cases[] = {
      {"nothing changed", [](clouds::MapInputs&) {}, true},
      {"a flash, which the maps do not show", [](clouds::MapInputs& m) { m.params.flash = {0, 1, 0, 9}; }, true},
      {"drifted 5 m", [](clouds::MapInputs& m) { m.params.wind_offset += glm::vec2(-3.0f, 4.0f); }, true},
      {"drifted 6 m and evolved 6 m",
       [](clouds::MapInputs& m) { m.params.wind_offset.y += 6.0f, m.params.evolution -= 6.0f; }, false},
      {"drifted 9 m", [](clouds::MapInputs& m) { m.params.wind_offset.y -= 9.0f; }, false},
      {"drifted 3 m over the wrap", [](clouds::MapInputs& m) { m.params.wind_offset.x = 2.0f; }, true},
      {"drifted 9 m over the wrap", [](clouds::MapInputs& m) { m.params.wind_offset.x = 8.0f; }, false},
      {"evolved 4 m over the wrap", [](clouds::MapInputs& m) { m.params.evolution = 2.0f; }, true},
      {"evolved 9 m over the wrap", [](clouds::MapInputs& m) { m.params.evolution = 7.0f; }, false},
      {"camera moved 5 m in its shadow texel", [](clouds::MapInputs& m) { m.camera.y += 5.0f; }, true},
      {"camera moved 9 m in its shadow texel", [](clouds::MapInputs& m) { m.camera.y += 9.0f; }, false},
      {"into the next shadow texel", [](clouds::MapInputs& m) { m.params.shadow_origin.x += 46.875f; }, false},
      {"more cover", [](clouds::MapInputs& m) { m.params.coverage += 0.01f; }, false},
      {"clouds off", [](clouds::MapInputs& m) { m.params.enabled = 0.0f; }, false},
      {"the sun moved", [](clouds::MapInputs& m) { m.sky.sun_direction.x += 1e-4f; }, false},
      {"the sun dimmed", [](clouds::MapInputs& m) { m.sky.sun_illuminance *= 0.99f; }, false},
      {"the sky dimmed", [](clouds::MapInputs& m) { m.sky.sky_intensity *= 0.99f; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes do not pile up.
    clouds::MapInputs now = drawn;
    c.change(now);
    EXPECT_EQ(clouds::maps_hold(drawn, now), c.holds);
  }
}

TEST(CloudUniform, HistoryIndexBeyondOneEndsTheRun) {
  // The handles passed are all empty, so the index has to be checked before any of them is used;
  // otherwise the run would end on something other than this message.
  EXPECT_EQ(render::testing::fatal_message([] {
              clouds::encode_screen(clouds::Clouds{}, webgpu::CommandEncoder{}, clouds::CloudTargets{},
                                    webgpu::BindGroup{}, 2);
            }),
            "the clouds' history index must be 0 or 1, not 2");
}

}  // namespace
}  // namespace tarnwick::render
