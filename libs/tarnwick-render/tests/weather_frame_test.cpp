// The weather in the renderer's frame: a dry frame records no rain pass,
// and in a storm the cover view draws the scene into the rain map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

Camera starting_camera(const asset::SceneIndex& index) {
  Camera camera;
  const auto& start = *index.starting_view;
  camera.position = {start.position[0], start.position[1], start.position[2]};
  camera.yaw = start.yaw;
  camera.pitch = start.pitch;
  return camera;
}

struct FrameTarget {
  webgpu::Texture texture;
  webgpu::TextureView view;
};

FrameTarget output(const gpu::GpuContext& context) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {48, 32, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  FrameTarget o;
  o.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  o.view = webgpu::TextureView::adopt(wgpuTextureCreateView(o.texture.get(), nullptr));
  return o;
}

// The app's set-up of a weather: held, with a start-up span of weathering.
void set_weather(Renderer& renderer, std::string_view name, float weathered) {
  clouds::WeatherState& weather = renderer.weather();
  weather.current = *clouds::WeatherPreset::built_in(name);
  weather.target = weather.current;
  weather.time_constant = 0.0f;
  rain::update_wetness(renderer.rain_state(), weather.current, renderer.wind_state(), weathered);
}

TEST(WeatherFrameOnGpu, ADryFrameUnderAClearSkyRecordsNoRainPass) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  set_weather(renderer, "clear", 600.0f);
  const FrameTarget out = output(context);
  for (int frame = 0; frame < 3; ++frame) {
    renderer.render_frame(context, starting_camera(scene.index), sky::SkyLighting{}, out.view, 48, 32, 1.0f / 60.0f);
  }
  const rain::RainPasses& rain = renderer.rain_passes();
  EXPECT_FALSE(rain.active());
  EXPECT_FALSE(rain.drawn);                    // no cover, no map
  EXPECT_FALSE(rain.cover_cache.has_value());
  EXPECT_FALSE(rain.has_targets());            // no light volume, no ripples
  EXPECT_FALSE(rain.has_draws());              // no drops
  EXPECT_EQ(rain.host.rain, glm::vec4(0.0f));  // the uniform says dry
  EXPECT_FALSE(renderer.lightning().bolt.has_value());
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The tiny sample's ground: 12 x 12 quads over the terrain, two triangles
// each, flat between the terrain's heights at their corners.
float ground_mesh_height(float x, float z) {
  const float half = render::testing::sample::TERRAIN_HALF;
  const float cell = 2.0f * half / 12.0f;
  const float gx = std::clamp((x + half) / cell, 0.0f, 11.9999f), gz = std::clamp((z + half) / cell, 0.0f, 11.9999f);
  const float i = std::floor(gx), j = std::floor(gz);
  const float u = gx - i, v = gz - j;
  const auto h = [&](float a, float b) {
    return render::testing::sample::terrain_height(a * cell - half, b * cell - half);
  };
  if (u + v <= 1.0f) return h(i, j) + u * (h(i + 1, j) - h(i, j)) + v * (h(i, j + 1) - h(i, j));
  return h(i + 1, j + 1) + (1.0f - u) * (h(i, j + 1) - h(i + 1, j + 1)) + (1.0f - v) * (h(i + 1, j) - h(i + 1, j + 1));
}

// The cover view goes through the scene's culling: the rain map holds the
// ground's height over the terrain and nothing beyond it.
TEST(WeatherFrameOnGpu, InAStormTheCoverViewDrawsTheSceneIntoTheRainMap) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  RenderSettings settings;
  settings.aux_lod_scale = 0.01f;  // the finest meshes
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
  set_weather(renderer, "storm", 600.0f);
  const FrameTarget out = output(context);
  const Camera camera = starting_camera(scene.index);
  renderer.render_frame(context, camera, sky::SkyLighting{}, out.view, 48, 32, 1.0f / 60.0f);
  const rain::RainPasses& rain = renderer.rain_passes();
  EXPECT_TRUE(rain.drawn);
  EXPECT_TRUE(rain.has_targets());
  EXPECT_TRUE(rain.has_draws());
  EXPECT_EQ(rain.host.rain.x, 40.0f);
  EXPECT_GT(rain.state.wetness, 0.99f);
  EXPECT_GT(rain.state.puddles, 0.5f);
  const rain::CoverView view = rain::cover_view_for(camera.position, renderer.settings().aux_lod_scale);
  EXPECT_EQ(rain.map_corner, view.corner);

  const auto map = testing::read_texels(context, rain.map.view.get(), testing::TexelKind::Float2D, {512, 512, 1});
  ASSERT_EQ(map.size(), 512u * 512u);
  int terrain = 0, close = 0, beyond = 0, empty = 0;
  const float half = render::testing::sample::TERRAIN_HALF;
  for (int j = 0; j < 512; ++j)
    for (int i = 0; i < 512; ++i) {
      const float x = view.corner.x + 0.25f * (static_cast<float>(i) + 0.5f);
      const float z = view.corner.y + 0.25f * (static_cast<float>(j) + 0.5f);
      const glm::vec4 t = map[j * 512 + i];
      if (std::abs(x) < half - 1.0f && std::abs(z) < half - 1.0f) {
        ++terrain;
        EXPECT_EQ(t.w, 1.0f);
        // The first surface is the ground, or something standing on it.
        const float ground = ground_mesh_height(x, z);
        EXPECT_GE(t.x, ground - 0.02f);
        close += std::abs(t.x - ground) < 0.01f;
      } else if (std::abs(x) > half + 1.0f || std::abs(z) > half + 1.0f) {
        ++beyond;
        empty += t.w == 0.0f && t.x == -1.0e5f;
      }
    }
  EXPECT_GT(close, terrain * 98 / 100);
  EXPECT_EQ(empty, beyond);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
