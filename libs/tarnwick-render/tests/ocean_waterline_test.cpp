// The water-line update on the GPU against the same update in C++, for one
// injected wave over deep water: the first frame, the map's wrap seam, and
// a frame after the camera stepped 0.25 m while the sea fell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tarnwick/render/ocean/waterline.h"
#include "water_testing.h"

namespace tarnwick::render {
namespace {

using testing::WaterStage;
using webgpu::gpu_testing::CapturedErrors;

constexpr std::uint32_t WAVE_TEXELS = 16;
constexpr std::uint32_t MAP = ocean::waterline::MAP_TEXELS;

// The waves as the update samples them: bilinear over level 0, repeating.
struct HostWaves {
  std::array<std::vector<glm::vec4>, 3> layers;
  float sea = 0.0f;
  float choppiness = 0.0f;
  float seabed = 0.0f;  // the seabed's height everywhere

  glm::vec3 sample(int layer, glm::vec2 uv) const {
    const glm::vec2 p = uv * static_cast<float>(WAVE_TEXELS) - 0.5f;
    const glm::vec2 base = glm::floor(p);
    const glm::vec2 f = p - base;
    glm::vec3 sum(0.0f);
    for (int corner = 0; corner < 4; ++corner) {
      const int dx = corner & 1, dy = corner >> 1;
      const int x = ((static_cast<int>(base.x) + dx) % int(WAVE_TEXELS) + int(WAVE_TEXELS)) % int(WAVE_TEXELS);
      const int y = ((static_cast<int>(base.y) + dy) % int(WAVE_TEXELS) + int(WAVE_TEXELS)) % int(WAVE_TEXELS);
      const float w = (dx ? f.x : 1 - f.x) * (dy ? f.y : 1 - f.y);
      sum += w * glm::vec3(layers[layer][y * WAVE_TEXELS + x]);
    }
    return sum;
  }
  glm::vec3 displaced(glm::vec2 calm) const {
    glm::vec3 sum(0.0f);
    for (int c = 0; c < 3; ++c) sum += sample(c, calm / ocean::TILE_WIDTHS[c]);
    const float depth = sea - seabed;
    const float limit = std::max(0.4f * depth, 0.001f);
    const float sway = std::clamp(depth / 2.0f, 0.0f, 1.0f);
    return {sum.x * sway, limit * std::tanh(std::clamp(sum.y / limit, -10.0f, 10.0f)), sum.z * sway};
  }
  float height(glm::vec2 xz) const {
    const glm::vec3 first = displaced(xz);
    return sea + displaced(xz - choppiness * glm::vec2(first.x, first.z)).y;
  }
};

// One frame of the update in C++: (high, now) per map texel.
std::vector<glm::vec2> host_update(const HostWaves& waves, const ocean::waterline::WaterlineUniform& u,
                                   const std::vector<glm::vec4>& previous) {
  const glm::vec2 first(u.window.x, u.window.y);
  const glm::vec2 last(u.window.z, u.window.w);
  const auto world_texel = [&](glm::vec2 index) {
    const glm::vec2 d = index - first;
    return first + (d - glm::floor(d / 512.0f) * 512.0f);
  };
  const auto height_of = [&](glm::vec2 texel) { return waves.height((texel + 0.5f) * 0.25f); };
  std::vector<glm::vec2> out(MAP * MAP);
  for (std::uint32_t j = 0; j < MAP; ++j) {
    for (std::uint32_t i = 0; i < MAP; ++i) {
      const glm::vec2 texel = world_texel(glm::vec2(i, j));
      const float now = height_of(texel);
      float reaches = now;
      for (const glm::vec2 side : {glm::vec2(1, 0), glm::vec2(-1, 0), glm::vec2(0, 1), glm::vec2(0, -1)}) {
        reaches = std::max(reaches, height_of(texel + side));
      }
      float high = reaches;
      const bool kept = u.grid.w > 0.5f && glm::all(glm::greaterThanEqual(texel, last)) &&
                        glm::all(glm::lessThan(texel, last + 512.0f));
      if (kept) high = std::max(reaches, reaches + (previous[j * MAP + i].x - reaches) * u.grid.z);
      out[j * MAP + i] = {high, now};
    }
  }
  return out;
}

TEST(Waterline, MapsMatchTheUpdateInCAcrossTheSeamAndAfterAStep) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const gpu::GpuContext& context = stage.context;
  ocean::waterline::Waterline waterline = ocean::waterline::build(context);

  // One wave in the 128 m cascade, travelling along x and z.
  ocean::spectrum::Ocean sea;
  sea.waves = ocean::waves::build(context, WAVE_TEXELS);
  ocean::waves::write_params(sea.waves, context, ocean::SeaState{}, ocean::OceanPreset{}, 0.0f);
  sea.waves.spectrum_pending = false;
  std::vector<glm::vec2> amplitudes(WAVE_TEXELS * WAVE_TEXELS * 3, glm::vec2(0.0f));
  amplitudes[(1 * WAVE_TEXELS + 9) * WAVE_TEXELS + 10] = {0.3f, 0.1f};
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = sea.waves.amplitudes.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = WAVE_TEXELS * 8;
  layout.rowsPerImage = WAVE_TEXELS;
  const WGPUExtent3D extent = {WAVE_TEXELS, WAVE_TEXELS, 3};
  wgpuQueueWriteTexture(context.queue.get(), &destination, amplitudes.data(), amplitudes.size() * 8, &layout,
                        &extent);
  {
    const auto commands = testing::encoder(context);
    ocean::waves::encode(sea.waves, commands);
    testing::submit(context, commands);
  }
  HostWaves host;
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    desc.dimension = WGPUTextureViewDimension_2D;
    desc.baseArrayLayer = layer;
    desc.arrayLayerCount = 1;
    desc.mipLevelCount = 1;
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(sea.waves.displacement.texture.get(), &desc));
    host.layers[layer] =
        testing::read_texels(context, view.get(), testing::TexelKind::Float2D, {WAVE_TEXELS, WAVE_TEXELS, 1});
  }
  // The seabed map holds nothing: as deep as it reaches everywhere.
  const glm::vec2 levels = stage.surface.seabed.published_levels;
  host.seabed = levels.x - levels.y;
  ocean::OceanPreset preset;
  preset.choppiness = 0.8f;
  host.choppiness = preset.choppiness;

  const auto frame = [&](glm::vec3 camera, float sea_level, float dt) {
    host.sea = sea_level;
    objects::write(context, stage.surface.uniform,
                   ocean::surface::surface_uniform(sea_level, preset, WAVE_TEXELS, sea.slopes, stage.surface.seabed,
                                                   wind::WindSnapshot{}));
    const auto u = ocean::waterline::advance(waterline, camera, dt);
    objects::write(context, waterline.uniform, u);
    const auto commands = testing::encoder(context);
    ocean::waterline::encode(waterline, context, commands, stage.surface, sea.waves);
    testing::submit(context, commands);
    return u;
  };
  const auto read = [&](std::uint32_t map) {
    return testing::read_texels(context, waterline.maps[map].view.get(), testing::TexelKind::Float2D, {MAP, MAP, 1});
  };
  const auto compare = [&](const std::vector<glm::vec4>& got, const std::vector<glm::vec2>& want, const char* what) {
    int bad = 0;
    for (std::size_t t = 0; t < got.size() && bad < 10; ++t) {
      for (int c = 0; c < 2; ++c) {
        if (std::abs(got[t][c] - want[t][c]) > 3e-3f) {
          ADD_FAILURE() << what << ": texel " << t % MAP << ", " << t / MAP << " channel " << c << ": "
                        << got[t][c] << " against " << want[t][c];
          ++bad;
        }
      }
    }
  };

  // First frame: nothing remembered. The window starts at world texel
  // -216, so the map's wrap seam lies between indices 295 and 296.
  const auto first = frame({10.1f, 4.0f, -3.0f}, 0.3f, 0.016f);
  EXPECT_EQ(first.window.x, -216.0f);
  const auto map_first = read(waterline.current);
  const auto want_first = host_update(host, first, {});
  compare(map_first, want_first, "first frame");
  // The wave is there: heights vary by its size.
  float low = 1e9f, high = -1e9f;
  for (const glm::vec4& t : map_first) low = std::min(low, t.y), high = std::max(high, t.y);
  EXPECT_GT(high - low, 0.5f);

  // A 0.25 m step along x, the sea 0.3 m lower and 30 s on: a column enters
  // the window fresh (world 296 at map index 296), the rest remember half
  // the excess.
  const auto second = frame({10.35f, 4.0f, -3.0f}, 0.0f, 30.0f);
  EXPECT_EQ(second.window, glm::vec4(-215.0f, -268.0f, -216.0f, -268.0f));
  EXPECT_EQ(second.grid.z, 0.5f);
  const auto map_second = read(waterline.current);
  compare(map_second, host_update(host, second, map_first), "after the step");
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
