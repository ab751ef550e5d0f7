// The rain's host side: how wet the world gets and dries, where the cover
// view goes and when it is drawn again, what the drops are like, and what
// the uniform and the instance counts say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

clouds::WeatherPreset raining(float rain) {
  clouds::WeatherPreset w;
  w.rain = rain;
  return w;
}

wind::WindState blowing(glm::vec2 mean) {
  wind::WindState w;
  w.now.mean = mean;
  return w;
}

// ---- Wetness ----

TEST(RainWetness, TheRateFollowsTheWeatherClamped) {
  struct Case {
    float rain, rate;
  };
  const Case cases[] = {{0.5f, 40.0f * std::pow(0.5f, 1.5f)}, {1.0f, 40.0f}, {2.0f, 40.0f}, {-1.0f, 0.0f}, {0.0f, 0.0f}};
  for (const Case& c : cases) {
    rain::RainState s;
    rain::update_wetness(s, raining(c.rain), wind::WindState{}, 1.0f);
    EXPECT_FLOAT_EQ(s.rate, c.rate) << c.rain;
  }
  rain::RainState half;
  rain::update_wetness(half, raining(0.5f), wind::WindState{}, 1.0f);
  EXPECT_NEAR(half.rate, 14.14f, 0.01f);
}

// Open surfaces wet with a time constant of 40 / k seconds, puddles fill
// towards k over 240 / k; one long step and many short ones agree.
TEST(RainWetness, SurfacesWetQuicklyAndPuddlesFillSlowlyInSteadyRain) {
  const float k = 40.0f / 43.0f;
  rain::RainState s;
  rain::update_wetness(s, raining(1.0f), wind::WindState{}, 43.0f);
  EXPECT_NEAR(s.wetness, 1.0f - std::exp(-1.0f), 1e-5f);  // 63% of the way after 43 s
  EXPECT_NEAR(s.puddles, k * (1.0f - std::exp(-43.0f * k / 240.0f)), 1e-5f);
  EXPECT_LT(s.puddles, 0.2f);
  EXPECT_EQ(s.time, 43.0);

  rain::RainState stepped;
  for (int i = 0; i < 43 * 60; ++i) rain::update_wetness(stepped, raining(1.0f), wind::WindState{}, 1.0f / 60.0f);
  EXPECT_NEAR(stepped.wetness, s.wetness, 1e-4f);
  EXPECT_NEAR(stepped.puddles, s.puddles, 1e-4f);

  // A long rain: soaked, puddles near k and never past it.
  rain::update_wetness(s, raining(1.0f), wind::WindState{}, 3600.0f);
  EXPECT_NEAR(s.wetness, 1.0f, 1e-6f);
  EXPECT_NEAR(s.puddles, k, 1e-4f);
  EXPECT_LE(s.puddles, k);

  // Weaker rain: puddles fuller than the new k stay as they are.
  const float full = s.puddles;
  rain::update_wetness(s, raining(0.2f), wind::WindState{}, 600.0f);
  EXPECT_EQ(s.puddles, full);
  EXPECT_EQ(s.wetness, 1.0f);
  // Negative and not-a-number steps change nothing but the rate.
  const rain::RainState before = s;
  rain::update_wetness(s, raining(0.2f), wind::WindState{}, -5.0f);
  rain::update_wetness(s, raining(0.2f), wind::WindState{}, std::nanf(""));
  EXPECT_EQ(s.wetness, before.wetness);
  EXPECT_EQ(s.time, before.time);
}

// After the rain, wind dries faster; values below 0.001 snap to 0 and the
// clock, which kept counting through the drying, then starts again.
TEST(RainWetness, DryingIsFasterInWindAndEndsAtExactlyZero) {
  rain::RainState wet;
  rain::update_wetness(wet, raining(1.0f), wind::WindState{}, 3600.0f);
  struct Case {
    glm::vec2 wind;
    float half_life;  // of the wetness, seconds
  };
  const Case cases[] = {{{0.0f, 0.0f}, 300.0f * std::log(2.0f)}, {{0.0f, 8.0f}, 150.0f * std::log(2.0f)},
                        {{6.0f, -8.0f}, 300.0f / 2.25f * std::log(2.0f)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wind.y);
    rain::RainState s = wet;
    rain::update_wetness(s, raining(0.0f), blowing(c.wind), c.half_life);
    EXPECT_EQ(s.rate, 0.0f);
    EXPECT_NEAR(s.wetness, 0.5f, 1e-5f);
    EXPECT_NEAR(s.puddles, wet.puddles * std::pow(0.5f, 1.0f / 3.0f), 1e-5f);
    EXPECT_NEAR(s.time, 3600.0 + c.half_life, 1e-3);
  }

  rain::RainState s = wet;
  double seconds = 0.0;
  while (s.puddles > 0.0f && seconds < 100000.0) {
    rain::update_wetness(s, raining(0.0f), wind::WindState{}, 10.0f);
    seconds += 10.0;
    EXPECT_TRUE(s.wetness == 0.0f || s.wetness >= 0.001f);
    EXPECT_TRUE(s.puddles == 0.0f || s.puddles >= 0.001f);
  }
  EXPECT_EQ(s.wetness, 0.0f);
  EXPECT_EQ(s.puddles, 0.0f);
  EXPECT_GT(seconds, 3000.0);
  // All dry: the next step starts the clock again.
  rain::update_wetness(s, raining(0.0f), wind::WindState{}, 2.0f);
  EXPECT_EQ(s.time, 2.0);
}

// ---- Drops and the cover view ----

TEST(RainDrops, DensitySizeAndSpeedFollowTheRate) {
  struct Case {
    float rate, density, diameter_mm, speed;
    float density_tolerance;
  };
  const Case cases[] = {
      {40.0f, 1.0f, 1.53f, 5.5f, 1e-7f},
      {10.0f, 0.39f, 0.0f, 0.0f, 0.01f},
      {1.0f, 0.05f, 1.24f, 4.8f, 0.005f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const rain::Drops d = rain::drops_for(c.rate);
    EXPECT_NEAR(d.density, c.density, c.density_tolerance);
    if (c.diameter_mm > 0.0f) {
      EXPECT_NEAR(d.diameter * 1000.0f, c.diameter_mm, 0.01f);
      EXPECT_NEAR(d.speed, c.speed, 0.05f);
    }
  }
  // No rain: no visible drops; at 0.1 mm/h and below the size stays put.
  EXPECT_EQ(rain::drops_for(0.0f).density, 0.0f);
  EXPECT_EQ(rain::drops_for(0.05f).diameter, rain::drops_for(0.1f).diameter);
  EXPECT_EQ(rain::drops_for(0.0f).diameter, rain::drops_for(0.1f).diameter);
  EXPECT_GT(rain::drops_for(0.2f).diameter, rain::drops_for(0.1f).diameter);
}

TEST(RainCover, ViewSitsOnTheCamerasSixteenMetreCellAndLooksStraightDown) {
  struct Case {
    glm::vec3 camera;
    glm::vec2 corner;
    float top;
  };
  // Cell boundaries lie at odd multiples of 8 m; halves go away from zero.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, {-64.0f, -64.0f}, 150.0f},
      {{7.9f, 7.9f, -7.9f}, {-64.0f, -64.0f}, 150.0f},
      {{8.0f, 8.0f, -8.0f}, {-48.0f, -80.0f}, 166.0f},
      {{-24.1f, 40.0f, 100.0f}, {-96.0f, 32.0f}, 198.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.x);
    const rain::CoverView v = rain::cover_view_for(c.camera, 1.5f);
    EXPECT_EQ(v.corner, c.corner);
    EXPECT_EQ(v.top, c.top);
    EXPECT_EQ(v.lod_threshold, 1.5f);
    // The map's first texel corner at the top-left of clip space, depth 0 at
    // the top, 1 at 400 m down; columns along +x, rows along +z.
    const auto clip = [&](glm::vec3 p) { return glm::vec3(v.view_proj * glm::vec4(p, 1.0f)); };
    const glm::vec3 first = clip({c.corner.x, c.top, c.corner.y});
    EXPECT_NEAR(first.x, -1.0f, 1e-6f);
    EXPECT_NEAR(first.y, 1.0f, 1e-6f);
    EXPECT_NEAR(first.z, 0.0f, 1e-6f);
    const glm::vec3 last = clip({c.corner.x + 128.0f, c.top - 400.0f, c.corner.y + 128.0f});
    EXPECT_NEAR(last.x, 1.0f, 1e-6f);
    EXPECT_NEAR(last.y, -1.0f, 1e-6f);
    EXPECT_NEAR(last.z, 1.0f, 1e-6f);
    EXPECT_EQ(v.view_proj[0][3], 0.0f);
    EXPECT_EQ(v.view_proj[3][3], 1.0f);
  }
}

// ---- The frame's preparation ----

struct Prepared {
  bool drawn;
  rain::RainUniform uniform;
  std::array<std::uint32_t, 5> counts;
};

class RainPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_GPU(gpu);
    context_ = testing::context_of(gpu);
    slots_ = vg::ViewSlots(context_, 10);
    const WGPUBufferUsage usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
    rain_.uniform = testing::buffer(context_, sizeof(rain::RainUniform), usage);
    rain_.map_params = testing::buffer(context_, 16, usage);
  }

  Prepared prepare(glm::vec3 camera, float lod = 1.0f, float frame = 1.0f / 60.0f) {
    const bool drawn = rain::prepare(rain_, context_, slots_, vg::SLOT_RAIN, camera, wind_, clouds::WeatherPreset{},
                                     lod, frame);
    // What drawing the cover would have done.
    if (drawn) rain_.drawn = true;
    return {drawn, rain_.host, rain_.instance_counts};
  }

  // The view record in the rain's slot, as the GPU sees it.
  vg::PassView slot_view() {
    const webgpu::Buffer out = testing::storage_with(context_, std::vector<std::byte>(sizeof(vg::PassView)));
    const std::string text = R"(
@group(0) @binding(0) var<uniform> view: array<vec4u, 28>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4u, 28>;
@compute @workgroup_size(28) fn main(@builtin(local_invocation_index) i: u32) { out[i] = view[i]; }
)";
    const webgpu::ShaderModule module = shaders::module_from_text(context_.device, text, "view probe");
    WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    desc.compute.module = module.get();
    desc.compute.entryPoint = webgpu::view("main");
    const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context_.device.get(), &desc));
    const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    const std::array<gpu::Resource, 2> resources = {
        gpu::Resource::of(slots_.buffer(), vg::slot_offset(vg::SLOT_RAIN), sizeof(vg::PassView)),
        gpu::Resource::of(out)};
    const auto group = gpu::bind_group(context_, "view probe", layout, resources);
    const auto commands = testing::encoder(context_);
    testing::dispatch(commands, pipeline, group, 1);
    testing::submit(context_, commands);
    const auto words = testing::read_records<std::uint32_t>(context_, out.get(), 0, sizeof(vg::PassView) / 4);
    vg::PassView v;
    std::memcpy(static_cast<void*>(&v), words.data(), sizeof v);
    return v;
  }

  gpu::GpuContext context_;
  vg::ViewSlots slots_;
  rain::RainPasses rain_;
  wind::WindState wind_;
};

// Dry: nothing is drawn, but the uniform is written and says so.
TEST_F(RainPrepare, ADryWorldDrawsNothingAndItsUniformSaysDensityZero) {
  for (int frame = 0; frame < 3; ++frame) {
    const Prepared p = prepare({10.0f, 2.0f, -3.0f});
    EXPECT_FALSE(p.drawn);
    EXPECT_EQ(p.counts, (std::array<std::uint32_t, 5>{}));
    EXPECT_EQ(p.uniform.rain, glm::vec4(0.0f));
    EXPECT_EQ(p.uniform.map.w, 0.0f);
    EXPECT_EQ(p.uniform.camera, glm::vec4(10.0f, 2.0f, -3.0f, 0.0f));
  }
  EXPECT_FALSE(rain_.active());
  EXPECT_FALSE(rain_.has_draws());
  const auto bytes = testing::read_back(context_, rain_.uniform.get(), 0, sizeof(rain::RainUniform));
  rain::RainUniform written;
  std::memcpy(&written, bytes.data(), sizeof written);
  EXPECT_EQ(written.camera, glm::vec4(10.0f, 2.0f, -3.0f, 0.0f));
}

// The cover is drawn again only when the camera changes cell, the level of
// detail changes or the scene changed; a dry world never draws it.
TEST_F(RainPrepare, TheCoverIsDrawnAgainOnlyWhenItsViewChangesOrTheSceneDid) {
  rain_.state.wetness = 0.4f;  // after rain: still drawn
  struct Step {
    const char* what;
    glm::vec3 camera;
    float lod;
    bool stale;
    bool drawn;
  };
  const Step steps[] = {
      {"the first wet frame", {3.0f, 1.0f, 3.0f}, 1.0f, false, true},
      {"the same place", {3.0f, 1.0f, 3.0f}, 1.0f, false, false},
      {"a few metres within the cell", {7.5f, 7.0f, -6.0f}, 1.0f, false, false},
      {"across a boundary along x", {8.5f, 7.0f, -6.0f}, 1.0f, false, true},
      {"across a boundary in height", {8.5f, 8.0f, -6.0f}, 1.0f, false, true},
      {"the scene changed", {8.5f, 8.0f, -6.0f}, 1.0f, true, true},
      {"another level of detail", {8.5f, 8.0f, -6.0f}, 2.0f, false, true},
      {"back across along z", {8.5f, 8.0f, -8.5f}, 2.0f, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    rain_.stale = step.stale;
    const Prepared p = prepare(step.camera, step.lod);
    EXPECT_EQ(p.drawn, step.drawn);
    EXPECT_FALSE(rain_.stale);
    const rain::CoverView want = rain::cover_view_for(step.camera, step.lod);
    EXPECT_EQ(p.uniform.map, glm::vec4(want.corner, 0.25f, 1.0f));
  }
  // The view in slot 17 is the last drawn: orthographic, static instances,
  // 4 pixels a metre over 512 x 512, holding its pages.
  const vg::PassView v = slot_view();
  const rain::CoverView want = rain::cover_view_for({8.5f, 8.0f, -8.5f}, 2.0f);
  EXPECT_EQ(v.raster_view_proj, want.view_proj);
  EXPECT_EQ(v.camera_position, glm::vec3(want.corner.x + 64.0f, want.top, want.corner.y + 64.0f));
  EXPECT_EQ(v.viewport, glm::vec2(512.0f));
  EXPECT_EQ(v.lod_scale, 4.0f);
  EXPECT_EQ(v.lod_threshold, 2.0f);
  EXPECT_EQ(v.is_ortho, 1u);
  EXPECT_EQ(v.instance_filter, vg::INSTANCES_STATIC);
  EXPECT_EQ(v.hold_requests, slots_.static_hold());
  const auto params = testing::read_back(context_, rain_.map_params.get(), 0, 16);
  rain::MapParams map;
  std::memcpy(&map, params.data(), sizeof map);
  EXPECT_EQ(map.top, want.top);
  EXPECT_EQ(map.reach, 400.0f);

  // All dry again: nothing is drawn, even when the scene changed, until it rains.
  rain_.state.wetness = 0.0f;
  rain_.stale = true;
  EXPECT_FALSE(prepare({100.0f, 0.0f, 100.0f}).drawn);
  EXPECT_TRUE(rain_.stale);
  rain_.state.rate = 1.0f;
  EXPECT_TRUE(prepare({100.0f, 0.0f, 100.0f}).drawn);
}

TEST_F(RainPrepare, TheUniformCarriesTheDropsTheWindAndTheLightVolume) {
  struct Case {
    const char* what;
    float rate, wetness, puddles, layers, frame;
    std::array<std::uint32_t, 5> counts;
    float exposure;
  };
  const Case cases[] = {
      {"a downpour", 40.0f, 0.9f, 0.5f, 1.0f, 0.1f, {25600, 25600, 25600, 4704, 4096}, 1.0f / 30.0f},
      {"half the layers", 40.0f, 0.9f, 0.5f, 0.5f, 0.001f, {12800, 12800, 12800, 4704, 4096}, 1.0f / 45.0f},
      {"light rain, dry ground", 1.0f, 0.0f, 0.0f, 1.0f, std::nanf(""), {6400, 6400, 6400, 4704, 0}, 1.0f / 45.0f},
      {"wet after the rain", 0.0f, 0.3f, 0.2f, 1.0f, 0.025f, {0, 0, 0, 0, 4096}, 0.025f},
  };
  wind_.now.mean = {3.0f, -1.5f};
  wind_.now.offset = {120.25f, -7.5f};
  rain_.detail.cells = {64, 32, 48};
  rain_.detail.cell_size = 2.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rain_.state = rain::RainState{123456.5, c.rate, c.wetness, c.puddles};
    rain_.detail.layers = c.layers;
    const Prepared p = prepare({-13.0f, 5.5f, 20.9f}, 1.0f, c.frame);
    const rain::Drops d = rain::drops_for(c.rate);
    EXPECT_EQ(p.counts, c.counts);
    EXPECT_EQ(p.uniform.camera, glm::vec4(-13.0f, 5.5f, 20.9f, 23456.5f));
    EXPECT_EQ(p.uniform.wind, glm::vec4(3.0f, -1.5f, 120.25f, -7.5f));
    EXPECT_EQ(p.uniform.rain, glm::vec4(c.rate, d.density, c.wetness, c.puddles));
    EXPECT_EQ(p.uniform.drops.x, d.diameter);
    EXPECT_EQ(p.uniform.drops.y, d.speed);
    EXPECT_FLOAT_EQ(p.uniform.drops.z, c.exposure);
    EXPECT_FLOAT_EQ(p.uniform.drops.w, std::min(4.0f * d.density * c.layers, 4.0f));
    EXPECT_EQ(p.uniform.extra, glm::vec4(c.wetness, 0.0f, 0.0f, 0.0f));
    // A 128 x 64 x 96 m box around the camera's 2 m cell.
    EXPECT_EQ(p.uniform.light, glm::vec4(-14.0f - 64.0f, 4.0f - 32.0f, 20.0f - 48.0f, 2.0f));
  }
}

}  // namespace
}  // namespace tarnwick::render
