// The wind: the host state the renderer advances each frame from the
// weather, the wind field the GPU fills from it, and a scene that sways
// getting its field pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/render/wind/mod.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

clouds::WeatherPreset windy(float speed, float from, float gusts = 0.5f, float turbulence = 0.5f) {
  clouds::WeatherPreset w;
  w.wind_speed = speed;
  w.wind_from = from;
  w.gusts = gusts;
  w.turbulence = turbulence;
  return w;
}

// The wind at a point as the shaders work it out, from the host's noise.
glm::vec2 wind_at(const wind::WindSnapshot& w, glm::vec2 p) {
  const float speed = glm::length(w.mean);
  if (speed < 1.0e-4f) return glm::vec2(0.0f);
  const glm::vec2 q = p - w.offset;
  const auto n = [&](float size, float change, std::uint32_t seed) {
    return noise::gradient_noise(glm::vec3(q / size, w.time * change), seed).x;
  };
  const float gust = n(42.0f, 0.045f, 0x5bd1e995u);
  const float roll = n(11.0f, 0.2f, 0x27d4eb2fu);
  const float veer = n(50.0f, 0.07f, 0x165667b1u);
  const float factor = std::max(0.1f, 1.0f + w.gusts * (1.4f * gust + 0.6f * roll));
  const float angle = w.turbulence * 0.7f * veer;
  const glm::vec2 d = w.mean / speed;
  return glm::vec2(d.x * std::cos(angle) - d.y * std::sin(angle), d.x * std::sin(angle) + d.y * std::cos(angle)) *
         speed * factor;
}

// The angle from a to b, radians, in (-pi, pi].
float turn(glm::vec2 a, glm::vec2 b) { return std::atan2(a.x * b.y - a.y * b.x, glm::dot(a, b)); }

// ---- The host state ----

TEST(WindState, FirstUpdateStartsTheClockWithoutMotionBetweenFrames) {
  struct Case {
    float from;
    glm::vec2 towards;  // the unit direction it blows towards
  };
  // Compass: north is -z, east +x; a wind from the west blows towards +x.
  const Case cases[] = {{270.0f, {1, 0}}, {0.0f, {0, 1}}, {90.0f, {-1, 0}}, {180.0f, {0, -1}}, {-90.0f, {1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    wind::WindState state;
    const clouds::WeatherPreset weather = windy(10.0f, c.from, 0.3f, 0.7f);
    wind::update(state, weather, 0.5f);
    EXPECT_TRUE(state.started);
    EXPECT_EQ(state.time, 0.5);
    EXPECT_EQ(state.now.time, 0.5f);
    EXPECT_EQ(state.now.gusts, 0.3f);
    EXPECT_EQ(state.now.turbulence, 0.7f);
    EXPECT_EQ(state.now.pad, 0.0f);
    // Half the weather's speed, give or take 15%, within 12 degrees.
    const float speed = glm::length(state.now.mean);
    EXPECT_GE(speed, 5.0f * 0.85f - 1e-5f);
    EXPECT_LE(speed, 5.0f * 1.15f + 1e-5f);
    EXPECT_LE(std::abs(turn(c.towards, state.now.mean)), glm::radians(12.0f) + 1e-5f);
    // The air has moved half a second at that wind; the first frame shows
    // no motion between frames.
    EXPECT_NEAR(state.now.offset.x, 0.5f * state.now.mean.x, 1e-6f);
    EXPECT_NEAR(state.now.offset.y, 0.5f * state.now.mean.y, 1e-6f);
    EXPECT_EQ(std::memcmp(&state.previous, &state.now, sizeof(wind::WindSnapshot)), 0);
  }
}

TEST(WindState, ZeroAndNegativeStepsHoldTheClockButStillMoveNowIntoPrevious) {
  const clouds::WeatherPreset weather = windy(12.0f, 200.0f);
  wind::WindState state;
  wind::update(state, weather, 0.25f);
  wind::update(state, weather, 0.5f);
  for (const float dt : {0.0f, -1.0f, -1e30f, std::nanf("")}) {
    SCOPED_TRACE(dt);
    const wind::WindState before = state;
    wind::update(state, weather, dt);
    EXPECT_EQ(state.time, before.time);
    EXPECT_EQ(state.offset, before.offset);
    EXPECT_EQ(std::memcmp(&state.previous, &before.now, sizeof(wind::WindSnapshot)), 0);
    EXPECT_EQ(std::memcmp(&state.now, &before.now, sizeof(wind::WindSnapshot)), 0);
  }
  // A calm weather: no mean wind, the air stays where it is.
  wind::update(state, windy(0.0f, 200.0f), 3.0f);
  EXPECT_EQ(state.now.mean, glm::vec2(0.0f));
  EXPECT_EQ(state.now.offset, state.previous.offset);
  EXPECT_EQ(state.time, 3.75);
}

// Over an hour at 60 frames a second the mean wind's speed and direction
// wander within their bounds, slowly, using much of their range.
TEST(WindState, SpeedAndDirectionWanderSlowlyWithinTheirBounds) {
  const clouds::WeatherPreset weather = windy(8.0f, 270.0f);
  wind::WindState state;
  float lowest = 1e9f, highest = 0.0f, left = 0.0f, right = 0.0f, largest_step = 0.0f;
  for (int frame = 0; frame < 60 * 3600; ++frame) {
    wind::update(state, weather, 1.0f / 60.0f);
    const float factor = glm::length(state.now.mean) / 4.0f;
    const float wander = turn({1.0f, 0.0f}, state.now.mean);
    lowest = std::min(lowest, factor);
    highest = std::max(highest, factor);
    left = std::min(left, wander);
    right = std::max(right, wander);
    largest_step = std::max(largest_step, glm::length(state.now.mean - state.previous.mean));
  }
  EXPECT_GE(lowest, 0.85f - 1e-5f);
  EXPECT_LE(highest, 1.15f + 1e-5f);
  EXPECT_GT(highest - lowest, 0.15f);
  EXPECT_GE(left, -glm::radians(12.0f) - 1e-5f);
  EXPECT_LE(right, glm::radians(12.0f) + 1e-5f);
  EXPECT_GT(right - left, glm::radians(8.0f));
  // Slow: a frame changes the mean by well under a millimetre a second.
  EXPECT_LT(largest_step, 5e-3f);
}

// The air's offset keeps its precision far from the origin, and the slow
// noises repeat after 65536 of their cells.
TEST(WindState, OffsetsIntegrateInDoublePrecisionAndTheClockWraps) {
  const clouds::WeatherPreset weather = windy(6.0f, 300.0f);
  wind::WindState state;
  state.started = true;
  state.time = 36000.0;
  state.offset = {1.0e6, -1.0e6};
  double sum_x = 0.0, sum_z = 0.0;
  for (int frame = 0; frame < 600; ++frame) {
    wind::update(state, weather, 1.0f / 60.0f);
    sum_x += static_cast<double>(1.0f / 60.0f) * static_cast<double>(state.now.mean.x);
    sum_z += static_cast<double>(1.0f / 60.0f) * static_cast<double>(state.now.mean.y);
  }
  // An f32 offset there moves in steps of 6 cm, more than a frame's travel.
  EXPECT_NEAR(state.offset[0] - 1.0e6, sum_x, 1e-7);
  EXPECT_NEAR(state.offset[1] + 1.0e6, sum_z, 1e-7);
  EXPECT_GT(std::abs(sum_x), 10.0);
  EXPECT_EQ(state.now.offset.x, static_cast<float>(state.offset[0]));

  // 23 x 45 x 65536 seconds on, both slow noises are where they were.
  wind::WindState early, late;
  early.time = 1234.5;
  late.time = 1234.5 + 23.0 * 45.0 * 65536.0;
  wind::update(early, weather, 0.25f);
  wind::update(late, weather, 0.25f);
  EXPECT_NEAR(late.now.mean.x, early.now.mean.x, 1e-4f);
  EXPECT_NEAR(late.now.mean.y, early.now.mean.y, 1e-4f);
}

TEST(WindState, PacksForTheWater) {
  const wind::WindSnapshot s{{1.0f, 2.0f}, {3.0f, 4.0f}, 5.0f, 0.6f, 0.7f, 0.0f};
  const auto packed = wind::pack(s);
  EXPECT_EQ(packed[0], glm::vec4(1.0f, 2.0f, 0.6f, 0.7f));
  EXPECT_EQ(packed[1], glm::vec4(3.0f, 4.0f, 5.0f, 0.0f));
}

// ---- The wind field ----

struct FieldCase {
  const char* what;
  wind::WindSnapshot now, previous;
};

TEST(WindFieldOnGpu, EachTexelHoldsTheWindNowAndLastFrameAndTheRowBelowItsParameters) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  const gpu::TextureTarget texture = gpu::storage_texture(context, "wind field", 128, 129, WGPUTextureFormat_RGBA32Float);
  const wind::WindField field = wind::build_field(context, texture.view);

  const wind::WindSnapshot stormy{{6.0f, -2.5f}, {1530.25f, -880.5f}, 4321.5f, 0.8f, 0.6f, 0.0f};
  const wind::WindSnapshot gusty{{-3.0f, 4.0f}, {-12.0f, 40.0f}, 77.0f, 1.0f, 1.0f, 0.0f};
  const wind::WindSnapshot steady{{2.0f, 1.0f}, {55.0f, 5.0f}, 10.0f, 0.0f, 0.0f, 0.0f};
  const wind::WindSnapshot calm{{0.0f, 0.0f}, {55.0f, 5.0f}, 10.0f, 1.0f, 1.0f, 0.0f};
  const FieldCase cases[] = {
      {"a storm, last frame a little earlier", stormy, {{5.9f, -2.4f}, {1530.15f, -880.45f}, 4321.48f, 0.8f, 0.6f, 0}},
      {"full gusts never turn the wind back", gusty, gusty},
      {"no gusts or turbulence: the mean everywhere", steady, calm},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    wind::FieldParams params;
    params.now = c.now;
    params.previous = c.previous;
    params.origin = frame::wind_field_origin(37.3f, -12.9f);
    params.texel = wind::FIELD_TEXEL;
    params.sway = 1.0f;
    params.fade = {40.0f, 60.0f};
    const auto commands = testing::encoder(context);
    wind::encode_field(field, context, commands, params);
    testing::submit(context, commands);
    const auto texels = testing::read_texels(context, texture.view.get(), testing::TexelKind::Float2D, {128, 129, 1});
    ASSERT_EQ(texels.size(), 128u * 129u);

    float worst = 0.0f;
    for (std::uint32_t j = 0; j < 128; ++j) {
      for (std::uint32_t i = 0; i < 128; ++i) {
        const glm::vec2 p = params.origin + glm::vec2(i, j) * params.texel;
        const glm::vec4 got = texels[j * 128 + i];
        const glm::vec2 now = wind_at(c.now, p);
        const glm::vec2 previous = wind_at(c.previous, p);
        worst = std::max({worst, glm::length(glm::vec2(got) - now), glm::length(glm::vec2(got.z, got.w) - previous)});
        if (c.now.gusts == 1.0f) {
          // A lull leaves at least a tenth of the mean, never reversed.
          EXPECT_GE(glm::length(glm::vec2(got)), 0.1f * glm::length(c.now.mean) * 0.999f);
          EXPECT_GT(glm::dot(glm::vec2(got), c.now.mean), 0.0f);
        }
      }
    }
    EXPECT_LT(worst, 2e-4f * glm::length(c.now.mean) + 1e-6f);
    if (c.now.gusts == 0.0f) {
      EXPECT_EQ(glm::vec2(texels[77 * 128 + 5]), c.now.mean);
    }
    if (glm::length(c.previous.mean) == 0.0f) {
      EXPECT_EQ(texels[3 * 128 + 100].z, 0.0f);
    }
    const glm::vec4* row = &texels[128 * 128];
    EXPECT_EQ(row[0], glm::vec4(params.origin, 2.0f, 1.0f));
    EXPECT_EQ(row[1], glm::vec4(c.now.time, c.previous.time, 40.0f, 60.0f));
    EXPECT_EQ(row[2], glm::vec4(0.0f));  // the rest of the row is never written
    EXPECT_EQ(row[127], glm::vec4(0.0f));
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A scene with a swaying instance gets a field pass; its parameter row
// follows the camera and the renderer's wind.
TEST(WindFieldOnGpu, ASceneThatSwaysFillsItsFieldEachFrame) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  ASSERT_FALSE(scene.index.materials.empty());
  scene.index.materials.back().flags |= asset::MATERIAL_SWAYS;
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  ASSERT_TRUE(renderer.has_wind_field());
  renderer.weather().current = windy(14.0f, 250.0f);

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {32, 32, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  const auto output = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(output.get(), nullptr));
  Camera camera;
  camera.position = {9.5f, 6.0f, -20.2f};
  for (int frame = 0; frame < 3; ++frame) {
    renderer.render_frame(context, camera, sky::SkyLighting{}, view, 32, 32, 0.1f);
  }
  const auto texels = testing::read_texels(context, renderer.gpu_scene().wind_field.view.get(),
                                           testing::TexelKind::Float2D, {128, 129, 1});
  ASSERT_EQ(texels.size(), 128u * 129u);
  const wind::WindState& state = renderer.wind_state();
  EXPECT_EQ(texels[128 * 128], glm::vec4(-119.0f, -149.0f, 2.0f, 1.0f));
  EXPECT_EQ(texels[128 * 128 + 1], glm::vec4(state.now.time, state.previous.time, 40.0f, 60.0f));
  EXPECT_NEAR(state.now.time, 0.3f, 1e-6f);
  const glm::vec2 p = glm::vec2(-119.0f, -149.0f) + glm::vec2(64.0f, 70.0f) * 2.0f;
  const glm::vec4 got = texels[70 * 128 + 64];
  EXPECT_LT(glm::length(glm::vec2(got) - wind_at(state.now, p)), 1e-3f);
  EXPECT_LT(glm::length(glm::vec2(got.z, got.w) - wind_at(state.previous, p)), 1e-3f);
  EXPECT_GT(glm::length(glm::vec2(got)), 0.5f);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
