#include "tarnwick/render/frame.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_access.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render::frame {
namespace {

using render::testing::context_of;

TEST(FrameRenderSize, ScalesSaturatesAndRaisesToSixteen) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    glm::uvec2 expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {20, 10, 0.6f, {16, 16}},       // 12 x 6 raised
      {1280, 720, 1.0f, {1280, 720}},  // the output size kept
      {1280, 720, 0.5f, {640, 360}},
      {1000, 500, 0.8f, {800, 400}},
      {100, 100, -1.0f, {16, 16}},     // negative gives 0, raised
      {100, 100, nan, {16, 16}},
      {4000000000u, 100, 2.0f, {4294967295u, 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_size(c.w, c.h, c.scale), c.expected) << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(FrameRenderSize, FaultsPastTheLimitsAfterScaling) {
  using Kind = SizeFault::Kind;
  const SizeLimits limits{1000, 4 * 250'000};  // sides to 1000, 250,000 pixels
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::optional<SizeFault> expected;
  };
  const Case cases[] = {
      {1000, 250, 1.0f, std::nullopt},                           // exactly the most pixels
      {1000, 1000, 0.5f, std::nullopt},                          // scaled into the limits
      {1001, 10, 0.1f, SizeFault{Kind::OutputSide, {1001, 10}, 1000}},  // the output is made whole
      {10, 1001, 1.0f, SizeFault{Kind::OutputSide, {10, 1001}, 1000}},
      {600, 10, 2.0f, SizeFault{Kind::RenderSide, {1200, 20}, 1000}},
      {64, 64, 1e30f, SizeFault{Kind::RenderSide, {4294967295u, 4294967295u}, 1000}},
      {1000, 251, 1.0f, SizeFault{Kind::RenderPixels, {1000, 251}, 250'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.scale);
    const auto fault = size_fault(limits, c.w, c.h, c.scale);
    ASSERT_EQ(fault.has_value(), c.expected.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->kind, c.expected->kind);
    EXPECT_EQ(fault->size, c.expected->size);
    EXPECT_EQ(fault->limit, c.expected->limit);
  }

  // A device's limits: its texture side, and the smaller of its two buffer limits.
  WGPULimits device = WGPU_LIMITS_INIT;
  device.maxTextureDimension2D = 8192;
  device.maxBufferSize = 1ull << 28;
  device.maxStorageBufferBindingSize = 1ull << 27;
  EXPECT_EQ(size_limits(device).side, 8192u);
  EXPECT_EQ(size_limits(device).buffer_bytes, 1ull << 27);
  device.maxBufferSize = 1ull << 26;
  EXPECT_EQ(size_limits(device).buffer_bytes, 1ull << 26);
}

// A frame past the limits is fitted: its output cut to the largest side by
// one share, its scale lowered to the largest that fits; what fits stays.
TEST(FrameRenderSize, FittedToTheLimits) {
  const SizeLimits limits{1000, 4 * 250'000};  // sides to 1000, 250,000 pixels
  struct Case {
    std::uint32_t w, h;
    float scale;
    glm::uvec2 output;  // as fitted
    bool scale_kept;    // else the largest that fits
  };
  const Case cases[] = {
      {640, 360, 1.0f, {640, 360}, true},
      {1000, 250, 1.0f, {1000, 250}, true},       // exactly the most pixels
      {1000, 500, 1.0f, {1000, 500}, false},      // too many pixels: rendered at about 0.707
      {600, 10, 2.0f, {600, 10}, false},          // a rendered side too long: about 1.667
      {64, 64, 1e30f, {64, 64}, false},           // a scale no frame fits
      {1, 1, 1e30f, {1, 1}, false},
      {2000, 500, 1.0f, {1000, 250}, true},       // a side too long: both cut by half
      {4000, 3000, 1.0f, {1000, 750}, false},     // then too many pixels
      {3000, 1000, 0.25f, {1000, 333}, true},     // cut, and a small scale kept
      {100000, 3, 1.0f, {1000, 1}, true},         // no side cut below 1
      {2000, 100, 1e30f, {1000, 50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.scale);
    const FittedFrame fitted = fit_frame(limits, c.w, c.h, c.scale);
    EXPECT_EQ(fitted.output, c.output);
    EXPECT_FALSE(size_fault(limits, fitted.output.x, fitted.output.y, fitted.render_scale));
    if (c.scale_kept) {
      EXPECT_EQ(fitted.render_scale, c.scale);
    } else {
      EXPECT_LT(fitted.render_scale, c.scale);
      // The largest: a hundredth more would not fit.
      EXPECT_TRUE(size_fault(limits, fitted.output.x, fitted.output.y, fitted.render_scale * 1.01f))
          << fitted.render_scale;
    }
  }
  // The figures of a case worked by hand: 1000 x 500 renders at most
  // sqrt(250,000 / 500,000) of its size.
  const FittedFrame pixels = fit_frame(limits, 1000, 500, 1.0f);
  EXPECT_EQ(render_size(pixels.output.x, pixels.output.y, pixels.render_scale), glm::uvec2(707, 353));
  EXPECT_NEAR(pixels.render_scale, std::sqrt(0.5f), 1e-5f);
}

// A frame past its budget: its scale lowered to the largest within it, not
// below half (or a lower scale asked); past that its output cut by one
// share at that scale. The limits come first; what keeps within stays.
TEST(FrameRenderSize, FittedToABudget) {
  const SizeLimits limits{1000, 4 * 250'000};  // sides to 1000, 250,000 pixels
  const PixelBytes rates{10.0, 2.0};           // a render pixel, an output pixel
  enum class Scale { Kept, Lowered, Lowest };
  struct Case {
    const char* what;
    std::uint32_t w, h;
    float scale;
    std::uint64_t budget;
    Scale fitted;
    glm::uvec2 output;  // as fitted
  };
  const Case cases[] = {
      {"within", 640, 360, 1.0f, 3'000'000, Scale::Kept, {640, 360}},
      {"exactly the budget", 640, 360, 1.0f, 2'764'800, Scale::Kept, {640, 360}},
      {"a lower scale", 640, 360, 1.0f, 2'000'000, Scale::Lowered, {640, 360}},
      {"below the limits' scale", 640, 360, 2.0f, 2'500'000, Scale::Lowered, {640, 360}},
      // At half the scale 1,036,800 bytes: the output is cut, 4.5 bytes a pixel.
      {"past half the scale", 640, 360, 1.0f, 800'000, Scale::Lowest, {563, 316}},
      {"a lower scale asked", 640, 360, 0.25f, 300'000, Scale::Lowest, {451, 254}},
      {"the limits first", 2000, 500, 1.0f, 2'000'000, Scale::Lowered, {1000, 250}},
      {"no frame keeps within", 640, 360, 1.0f, 100, Scale::Lowest, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameBudget budget{c.budget, rates};
    const BudgetedFrame fit = fit_frame(limits, budget, c.w, c.h, c.scale);
    const FittedFrame& fitted = fit.frame;
    // It tells what the limits alone gave, and whether the budget cut that.
    EXPECT_EQ(fit.limited, fit_frame(limits, c.w, c.h, c.scale));
    EXPECT_EQ(fit.cut, c.fitted != Scale::Kept);
    EXPECT_EQ(fitted.output, c.output);
    EXPECT_FALSE(size_fault(limits, fitted.output.x, fitted.output.y, fitted.render_scale));
    const double bytes = frame_bytes(rates, fitted.output, fitted.render_scale);
    if (c.output != glm::uvec2(1, 1)) {
      EXPECT_LE(bytes, static_cast<double>(c.budget));
    }
    switch (c.fitted) {
      case Scale::Kept:
        EXPECT_EQ(fitted, fit_frame(limits, c.w, c.h, c.scale));
        break;
      case Scale::Lowered:
        // The largest: a hundredth more would take too much.
        EXPECT_LT(fitted.render_scale, fit_frame(limits, c.w, c.h, c.scale).render_scale);
        EXPECT_GT(fitted.render_scale, LOWEST_BUDGET_SCALE);
        EXPECT_GT(frame_bytes(rates, fitted.output, fitted.render_scale * 1.01f), static_cast<double>(c.budget));
        break;
      case Scale::Lowest: {
        EXPECT_EQ(fitted.render_scale, std::min(c.scale, LOWEST_BUDGET_SCALE));
        // The largest share: a hundredth more each way would take too much.
        const glm::uvec2 more(fitted.output.x * 101 / 100 + 1, fitted.output.y * 101 / 100 + 1);
        EXPECT_GT(frame_bytes(rates, more, fitted.render_scale), static_cast<double>(c.budget));
        break;
      }
    }
  }
  // A case worked by hand: 640 x 360 keeps 1,539,200 bytes for its render
  // pixels at 10 bytes each, 153,920 of them: about 0.817 of its size, and
  // with the sides cut to whole pixels, up to just below 524 / 640.
  const FittedFrame lowered = fit_frame(limits, FrameBudget{2'000'000, rates}, 640, 360, 1.0f).frame;
  EXPECT_EQ(render_size(640, 360, lowered.render_scale), glm::uvec2(523, 294));
  EXPECT_LT(lowered.render_scale, 524.0f / 640.0f);
  EXPECT_GT(lowered.render_scale, 0.8187f);
}

TEST(FrameTargets, RemadeWhenMissingOrAnythingTheyWereMadeForChanges) {
  const TargetsKey made{1280, 720, 1280, 720, 8, WaterKind::None};
  EXPECT_TRUE(needs_new_targets(std::nullopt, made));
  EXPECT_FALSE(needs_new_targets(made, made));
  TargetsKey changed = made;
  changed.output_width = 1281;
  EXPECT_TRUE(needs_new_targets(made, changed));
  changed = made;
  changed.render_height = 360;
  EXPECT_TRUE(needs_new_targets(made, changed));
  changed = made;
  changed.probe_rays = 6;
  EXPECT_TRUE(needs_new_targets(made, changed));
  changed = made;
  changed.water = water_kind(false, 2);
  EXPECT_TRUE(needs_new_targets(made, changed));
}

TEST(FrameTargets, WaterKindPrefersTheOceanThenPonds) {
  EXPECT_EQ(water_kind(true, 3), WaterKind::Ocean);
  EXPECT_EQ(water_kind(true, 0), WaterKind::Ocean);
  EXPECT_EQ(water_kind(false, 1), WaterKind::Pond);
  EXPECT_EQ(water_kind(false, 0), WaterKind::None);
}

void expect_near(glm::vec3 a, glm::vec3 b, float tolerance = 1e-5f) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(FrameCamera, ForwardFollowsYawAndPitch) {
  const float half_pi = 1.5707963f;
  expect_near(camera_forward(0.0f, 0.0f), {0, 0, -1});
  expect_near(camera_forward(half_pi, 0.0f), {-1, 0, 0});  // yaw turns left
  expect_near(camera_forward(0.0f, half_pi), {0, 1, 0});
  expect_near(camera_forward(0.0f, -0.5f), {0, std::sin(-0.5f), -std::cos(-0.5f)});
}

TEST(FrameCamera, ViewLooksAlongForwardWithYUp) {
  Camera camera;
  camera.position = {3, 2, 1};
  camera.yaw = 0.7f;
  camera.pitch = 0.2f;
  const glm::mat4 view = view_matrix(camera);
  // The camera sits at the view-space origin and its forward maps to -z.
  expect_near(glm::vec3(view * glm::vec4(camera.position, 1.0f)), {0, 0, 0});
  const glm::vec3 ahead = camera.position + 5.0f * camera_forward(camera.yaw, camera.pitch);
  expect_near(glm::vec3(view * glm::vec4(ahead, 1.0f)), {0, 0, -5}, 1e-4f);
  // Up stays up: a point above the camera has a positive view-space y.
  EXPECT_GT((view * glm::vec4(camera.position + glm::vec3(0, 1, 0), 1.0f)).y, 0.0f);
}

TEST(FrameCamera, ReversedDepthIsOneAtNearAndFallsTowardsZero) {
  Camera camera;
  camera.fov_y = 1.2f;
  camera.near = 0.5f;
  const CameraMatrices m = camera_matrices(camera, 64, 32, 0);
  for (const auto& [distance, depth] : {std::pair{0.5f, 1.0f}, {1.0f, 0.5f}, {50.0f, 0.01f}}) {
    const glm::vec4 clip = m.unjittered_view_proj * glm::vec4(0, 0, -distance, 1);
    EXPECT_NEAR(clip.z / clip.w, depth, 1e-6f) << distance;
  }
  EXPECT_NEAR(m.focal, 1.0f / std::tan(0.6f), 1e-6f);
  EXPECT_NEAR(m.proj_scale.x, m.focal / 2.0f, 1e-6f);
  EXPECT_NEAR(m.proj_scale.y, m.focal, 1e-6f);
}

TEST(FrameCamera, JitterFollowsTheHaltonPointsAndShiftsTheImage) {
  Camera camera;
  const std::uint32_t w = 64, h = 32;
  // Halton bases 2 and 3 at k = 1 .. 8.
  const std::array<glm::vec2, 8> halton{{{0.5f, 1.0f / 3}, {0.25f, 2.0f / 3}, {0.75f, 1.0f / 9}, {0.125f, 4.0f / 9},
                                         {0.625f, 7.0f / 9}, {0.375f, 2.0f / 9}, {0.875f, 5.0f / 9},
                                         {0.0625f, 8.0f / 9}}};
  for (std::uint32_t frame = 0; frame < 16; ++frame) {
    const CameraMatrices m = camera_matrices(camera, w, h, frame);
    const glm::vec2 expected = (halton[frame % 8] - 0.5f) * glm::vec2(2.0f / w, 2.0f / h);
    EXPECT_NEAR(m.jitter_ndc.x, expected.x, 1e-7f) << frame;
    EXPECT_NEAR(m.jitter_ndc.y, expected.y, 1e-7f) << frame;
    // A point straight ahead lands on the jitter in normalised device coordinates.
    const glm::vec4 clip = m.view_proj * glm::vec4(0, 0, -10, 1);
    EXPECT_NEAR(clip.x / clip.w, expected.x, 1e-6f);
    EXPECT_NEAR(clip.y / clip.w, expected.y, 1e-6f);
    // The inverse undoes the jittered matrix.
    const glm::vec4 back = m.inv_view_proj * clip;
    expect_near(glm::vec3(back) / back.w, {0, 0, -10}, 1e-3f);
  }
}

TEST(FrameUniformFill, TakesCameraSizeSkyAndSettings) {
  Camera camera;
  camera.position = {1, 2, 3};
  camera.near = 0.25f;
  const CameraMatrices m = camera_matrices(camera, 320, 180, 3);
  sky::SkyLighting lighting;
  lighting.sun_direction = {0, 0.6f, 0.8f};
  lighting.sun_illuminance = 90000.0f;
  lighting.sun_disc = glm::vec3(0, 1, 0);
  lighting.moon_disc = glm::vec3(1, 0, 0);
  lighting.moon_radiance = 0.3f;
  UniformInputs in;
  in.frame_index = 3;
  in.debug_view = 6;
  in.light_count = 2;
  in.time = 12.5f;
  in.time_step = 0.5f;
  in.temporal_accumulation = false;
  in.render_scale = 0.8f;
  in.sea_level = 4.0f;
  in.lamp = Lamp{{5, 6, 7}, {0, 0, 1}, 0.5f, 30.0f, {100, 90, 80}};
  const glm::mat4 previous = glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0));
  const FrameUniform u = fill_uniform(camera, 320, 180, m, previous, lighting, in);

  EXPECT_EQ(u.view_proj, m.view_proj);
  EXPECT_EQ(u.unjittered_view_proj, m.unjittered_view_proj);
  EXPECT_EQ(u.prev_view_proj, previous);
  EXPECT_EQ(u.view, m.view);
  EXPECT_EQ(u.camera_position, camera.position);
  EXPECT_EQ(u.frame_index, 3u);
  EXPECT_EQ(u.viewport, glm::vec2(320, 180));
  EXPECT_EQ(u.inv_viewport, glm::vec2(1.0f / 320, 1.0f / 180));
  EXPECT_EQ(u.jitter_ndc, m.jitter_ndc);
  EXPECT_EQ(u.near, 0.25f);
  EXPECT_EQ(u.debug_mode, 6u);
  EXPECT_EQ(u.sun_direction, lighting.sun_direction);
  EXPECT_EQ(u.sun_illuminance, 90000.0f);
  EXPECT_EQ(u.daylight_illuminance, 90000.0f);  // none given: the light's own
  EXPECT_EQ(u.sun_disc, glm::vec3(0, 1, 0));
  EXPECT_EQ(u.moon_disc, glm::vec3(1, 0, 0));
  EXPECT_EQ(u.moon_radiance, 0.3f);
  EXPECT_EQ(u.light_count, 2u);
  EXPECT_EQ(u.time, 12.5f);
  EXPECT_EQ(u.frame_seconds, 0.25f);  // the step clamped
  EXPECT_EQ(u.temporal_accumulation, 0u);
  EXPECT_FLOAT_EQ(u.mip_scale, 0.48f);
  EXPECT_EQ(u.sea_level, 4.0f);
  EXPECT_EQ(u.lamp_position, glm::vec3(5, 6, 7));
  EXPECT_EQ(u.lamp_range, 30.0f);
  EXPECT_EQ(u.lamp_direction, glm::vec3(0, 0, 1));
  EXPECT_FLOAT_EQ(u.lamp_spread, std::cos(0.5f));
  EXPECT_EQ(u.lamp_intensity, glm::vec3(100, 90, 80));
}

TEST(FrameUniformFill, DefaultsWithoutPreviousFrameSeaMoonOrLamp) {
  Camera camera;
  const CameraMatrices m = camera_matrices(camera, 64, 64, 0);
  sky::SkyLighting lighting;
  lighting.sun_direction = {0, 1, 0};
  lighting.moon_radiance = 0.7f;  // no moon: not used
  UniformInputs in;
  in.time_step = 0.0f;
  const FrameUniform u = fill_uniform(camera, 64, 64, m, std::nullopt, lighting, in);
  EXPECT_EQ(u.prev_view_proj, m.unjittered_view_proj);
  EXPECT_EQ(u.sea_level, NO_SEA_LEVEL);
  EXPECT_EQ(u.sea_level, -1.0e30f);
  EXPECT_EQ(u.moon_disc, glm::vec3(0, -1, 0));
  EXPECT_EQ(u.moon_radiance, 0.0f);
  EXPECT_EQ(u.sun_disc, glm::vec3(0, 1, 0));
  EXPECT_EQ(u.frame_seconds, 0.001f);
  EXPECT_EQ(u.temporal_accumulation, 1u);
  EXPECT_EQ(u.lamp_range, 0.0f);
  EXPECT_EQ(u.lamp_position, glm::vec3(0));
  EXPECT_EQ(u.lamp_direction, glm::vec3(0, 0, -1));
  EXPECT_EQ(u.lamp_spread, 1.0f);
  EXPECT_EQ(u.lamp_intensity, glm::vec3(0));
  EXPECT_EQ(u.pad2, 0.0f);
  EXPECT_EQ(u.pad3, 0.0f);
}

TEST(FrameHistoryTest, KeepsThePreviousMatricesUntilTheTargetsAreRemade) {
  FrameHistory history;
  Camera camera;
  history.advance(0.5f);
  history.advance(0.75f);
  EXPECT_EQ(history.time(), 1.25f);
  EXPECT_FALSE(history.previous_view_proj());

  const CameraMatrices first = camera_matrices(camera, 64, 64, history.frame_index());
  vg::main_views(main_view_input(camera, first, 64, 64, history.frame_index(), 1.0f, 0.0f, {32, 32}),
                 history.views());
  history.finish(first);
  EXPECT_EQ(history.frame_index(), 1u);
  EXPECT_EQ(history.previous_view_proj(), first.unjittered_view_proj);
  EXPECT_TRUE(history.views().occlusion_ready);

  camera.position.x = 1.0f;
  const CameraMatrices second = camera_matrices(camera, 64, 64, history.frame_index());
  const auto [phase0, phase1] =
      vg::main_views(main_view_input(camera, second, 64, 64, history.frame_index(), 1.0f, 0.0f, {32, 32}),
                     history.views());
  EXPECT_EQ(phase0.occlusion_enabled, 1u);
  EXPECT_EQ(phase0.occlusion_view, first.view);
  EXPECT_EQ(phase1.occlusion_view, second.view);
  EXPECT_EQ(phase1.raster_view_proj, second.view_proj);

  // New targets: the first frame culls phase 0 without occlusion, with its
  // own matrices, and the jitter starts again at k = 1; time goes on.
  history.restart();
  EXPECT_EQ(history.frame_index(), 0u);
  EXPECT_FALSE(history.previous_view_proj());
  EXPECT_EQ(history.time(), 1.25f);
  const CameraMatrices third = camera_matrices(camera, 64, 64, history.frame_index());
  EXPECT_EQ(third.jitter_ndc, first.jitter_ndc);
  const auto [fresh0, fresh1] =
      vg::main_views(main_view_input(camera, third, 64, 64, history.frame_index(), 1.0f, 0.0f, {32, 32}),
                     history.views());
  EXPECT_EQ(fresh0.occlusion_enabled, 0u);
  EXPECT_EQ(fresh0.occlusion_view, third.view);
  EXPECT_EQ(fresh1.occlusion_enabled, 1u);
}

// Every field of the shader's `Frame` read back word by word: a field the two
// sides place differently reads another field's pattern.
constexpr std::string_view kFrameProbe = R"(
@group(0) @binding(0) var<storage, read> frame: Frame;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;

var<private> at: u32 = 0u;
fn put(w: u32) { out[at] = w; at = at + 1u; }
fn put_f(f: f32) { put(bitcast<u32>(f)); }
fn put2(v: vec2f) { put_f(v.x); put_f(v.y); }
fn put3(v: vec3f) { put_f(v.x); put_f(v.y); put_f(v.z); }
fn put_m(m: mat4x4f) { for (var c = 0; c < 4; c++) { put_f(m[c].x); put_f(m[c].y); put_f(m[c].z); put_f(m[c].w); } }

@compute @workgroup_size(1)
fn main() {
    put_m(frame.view_proj); put_m(frame.inv_view_proj); put_m(frame.unjittered_view_proj);
    put_m(frame.prev_view_proj); put_m(frame.view);
    put3(frame.camera_position); put(frame.frame_index);
    put2(frame.viewport); put2(frame.inv_viewport); put2(frame.jitter_ndc);
    put_f(frame.near); put(frame.debug_mode);
    put3(frame.sun_direction); put_f(frame.sun_illuminance);
    put3(frame.sun_color); put_f(frame.sky_intensity);
    put(frame.light_count); put_f(frame.time); put_f(frame.gi_intensity); put(frame.temporal_accumulation);
    put_f(frame.mip_scale); put_f(frame.night_sky); put_f(frame.stars); put_f(frame.moon_radiance);
    put3(frame.star_pole); put_f(frame.daylight_illuminance);
    put3(frame.star_equinox); put_f(frame.frame_seconds);
    put3(frame.sun_disc); put_f(frame.sea_level);
    put3(frame.moon_disc); put_f(frame._pad2);
    put3(frame.lamp_position); put_f(frame.lamp_range);
    put3(frame.lamp_direction); put_f(frame.lamp_spread);
    put3(frame.lamp_intensity); put_f(frame._pad3);
}
)";

TEST(FrameUniformGpu, ShaderReadsEveryFieldWhereTheHostWroteIt) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  std::array<std::uint32_t, sizeof(FrameUniform) / 4> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x3f800000u + static_cast<std::uint32_t>(i) * 4099u;

  const std::string text = shaders::source("common/frame.wgsl") + std::string(kFrameProbe);
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(words)));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(sizeof(FrameUniform)));
  const std::array<WGPUBuffer, 2> buffers{in.get(), out.get()};
  render::testing::run_probe(context, text, buffers);
  const auto read = render::testing::read_records<std::uint32_t>(context, out.get(), 0, words.size());
  ASSERT_EQ(read.size(), words.size());
  // The probe writes the fields in declaration order, so word i is word i.
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(read[i], words[i]) << "word " << i;
}

TEST(FrameSteps, ClampsTheStepForSimulationsAndTheUniform) {
  struct Case {
    float dt;
    float clamped;
    float frame_seconds;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0f, 0.0f, 0.001f},             // nothing steps; the uniform keeps a floor
      {1.0f, 0.25f, 0.25f},             // a long stall steps by a quarter second
      {1.0f / 60.0f, 1.0f / 60.0f, 1.0f / 60.0f},
      {-0.5f, 0.0f, 0.001f},
      {0.0005f, 0.0005f, 0.001f},
      {nan, 0.0f, 0.001f},
  };
  for (const Case& c : cases) {
    const FrameSteps steps = frame_steps(c.dt);
    EXPECT_EQ(steps.clamped, c.clamped) << c.dt;
    EXPECT_EQ(steps.frame_seconds, c.frame_seconds) << c.dt;
  }
}

TEST(FrameChoices, DebugViewsPassPostAndSkipTheLitOnlyDraws) {
  // Views 1 to 6 and 10 to 15 are shown unexposed; lit, GI, reflections,
  // voxels and anything past the last view are not.
  for (std::uint32_t view = 0; view < 20; ++view) {
    const bool expected = (view >= 1 && view <= 6) || (view >= 10 && view <= 15);
    EXPECT_EQ(debug_passthrough(view), expected) << view;
  }
  struct Case {
    std::uint32_t view;
    bool cards, rain_work, rain_targets, bolt;
    DrawChoices expected;
  };
  const Case cases[] = {
      {0, true, true, true, true, {true, true, true, false}},
      {0, false, true, false, false, {false, false, false, false}},  // rain without its targets
      {0, false, false, true, true, {false, false, true, false}},
      {5, true, true, true, true, {false, false, false, false}},
      {13, true, true, true, true, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw_choices(c.view, c.cards, c.rain_work, c.rain_targets, c.bolt), c.expected) << c.view;
  }
}

TEST(FrameInvalidation, StreamingFlagsWaitForThirtyFramesMotionActsAtOnce) {
  std::uint8_t flags = 1;
  std::uint32_t frames = 12;
  EXPECT_EQ(take_invalidation(flags, frames, false, false), Invalidation{});
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(frames, 12u);
  flags |= 2;
  frames = 29;
  EXPECT_EQ(take_invalidation(flags, frames, false, false), Invalidation{});
  frames = 30;
  EXPECT_EQ(take_invalidation(flags, frames, false, false), (Invalidation{true, false, true}));
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(frames, 0u);
  // Without a flag the count is left to run.
  frames = 45;
  EXPECT_EQ(take_invalidation(flags, frames, false, false), Invalidation{});
  EXPECT_EQ(frames, 45u);
  // Motion's flags do not wait, and the first also raises the fifth flag.
  frames = 3;
  EXPECT_EQ(take_invalidation(flags, frames, true, false), (Invalidation{true, true, false}));
  EXPECT_EQ(take_invalidation(flags, frames, false, true), (Invalidation{false, false, true}));
  flags = 2;
  frames = 31;
  EXPECT_EQ(take_invalidation(flags, frames, false, false), (Invalidation{false, false, true}));
}

TEST(FramePonds, SceneRectanglesPutTheLeastCornerFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(normalised_pond({10, 5, 0, 0, 2}), (ocean::pond::Pond{0, 0, 10, 5, 2}));
  EXPECT_EQ(normalised_pond({-1, 4, 3, -2, 0.5f}), (ocean::pond::Pond{-1, -2, 3, 4, 0.5f}));
  // A first value that is not a number gives way to the second.
  EXPECT_EQ(normalised_pond({nan, nan, 7, 8, 1}), (ocean::pond::Pond{7, 8, 7, 8, 1}));
}

TEST(FrameLight, DimnessFollowsTheLightAgainstDaylight) {
  sky::SkyLighting light;
  light.daylight_illuminance = 0.0f;
  light.sun_illuminance = 5.0f;
  EXPECT_EQ(dimness(light), 0.0f);
  light.daylight_illuminance = 10.0f;
  light.sky_intensity = 1.0f;
  EXPECT_FLOAT_EQ(dimness(light), 1.0f);  // a = (0.5 - 0.01) / 0.49 = 1, b = 1
  light.sun_illuminance = 0.1f;           // a = 0
  EXPECT_EQ(dimness(light), 0.0f);
  light.sun_illuminance = 2.55f;          // a = 0.5, smoothed 0.5
  light.sky_intensity = 0.1f;             // b = 0.5, smoothed 0.5
  EXPECT_NEAR(dimness(light), 0.25f, 1e-6f);
}

TEST(FrameLight, FlashesAreLimitedAndNearBoltsHoldExposure) {
  sky::SkyLighting light;
  light.daylight_illuminance = 100000.0f;
  light.sun_illuminance = 10.0f;
  light.sky_intensity = 0.01f;
  // 20 x max(30, (1 - 0.8 x 0.5) x 0.05 x 10) = 600
  EXPECT_FLOAT_EQ(limited_flash(5000.0f, light, 0.5f), 600.0f);
  EXPECT_FLOAT_EQ(limited_flash(100.0f, light, 0.5f), 100.0f);

  EXPECT_FALSE(holds_exposure(std::nullopt));
  BoltGlare bolt{{0.0f, 0.2f}, 0.4f, 1000.0f, false};
  EXPECT_TRUE(holds_exposure(bolt));  // strokes end at 0.5 s
  bolt.age = 0.5f;
  EXPECT_FALSE(holds_exposure(bolt));
  bolt.stroke_times.clear();
  bolt.age = 0.1f;  // no strokes: 0.3 s
  EXPECT_TRUE(holds_exposure(bolt));
  bolt.distance = 1.0e6f;  // (2000 / 1e6)^2 x 600 = 0.0024
  EXPECT_FALSE(holds_exposure(bolt));
  bolt.distance = 40000.0f;  // 0.0025 x 600 = 1.5, but 0.0025 x 250 = 0.625
  EXPECT_TRUE(holds_exposure(bolt));
  bolt.flagged = true;
  EXPECT_FALSE(holds_exposure(bolt));
}

TEST(FrameWind, ParticlesBlowAwayFromTheWindAndTheFieldFollowsTheCamera) {
  // From the north (0 degrees) the wind blows towards +z (south), halved.
  const glm::vec2 north = particle_wind(10.0f, 0.0f);
  EXPECT_NEAR(north.x, 0.0f, 1e-5f);
  EXPECT_NEAR(north.y, 5.0f, 1e-5f);
  const glm::vec2 west = particle_wind(4.0f, 270.0f);
  EXPECT_NEAR(west.x, 2.0f, 1e-5f);
  EXPECT_NEAR(west.y, 0.0f, 1e-5f);
  EXPECT_EQ(wind_field_origin(0.0f, 0.0f), glm::vec2(-127.0f, -127.0f));
  EXPECT_EQ(wind_field_origin(3.9f, -0.1f), glm::vec2(-125.0f, -129.0f));
}

}  // namespace
}  // namespace tarnwick::render::frame
