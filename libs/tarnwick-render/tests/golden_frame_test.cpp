// Golden pictures of the whole frame: the tiny sample scene rendered at
// 64 x 64 from its starting view, in the lit view (also at a low sun, and
// with the box moving), in the debug views of the indirect diffuse light,
// the reflections and the GI volume's voxels, in a storm with and without a
// bolt, and in each of the sixteen views by one renderer, compared with the
// stored PNGs in tests/data/golden. scripts/update-goldens stores new ones
// on purpose.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "pass_log.h"
#include "render_gpu_testing.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/render/vg/motion.h"
#include "tarnwick/webgpu/testing.h"

#include <glm/gtc/matrix_transform.hpp>

namespace tarnwick::render {
namespace {

using webgpu::gpu_testing::CapturedErrors;

constexpr std::uint32_t GOLDEN_SIZE = 64;
constexpr std::uint32_t GOLDEN_FRAMES = 4;

webgpu::Texture output_target(const gpu::GpuContext& context, std::uint32_t size = GOLDEN_SIZE) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("golden output");
  desc.size = {size, size, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
}

// The viewer's fixed sun, low in the south-west, without a day clock.
sky::SkyLighting fixed_sky(glm::vec3 sun = {0.62f, 0.42f, 0.5f}) {
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(sun);
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 0.85f;
  return sky;
}

// The scene's starting view, through the lens the pictures were drawn with.
Camera golden_camera(const asset::SceneIndex& index) {
  Camera camera;
  camera.position = glm::vec3(index.starting_view->position[0], index.starting_view->position[1],
                              index.starting_view->position[2]);
  camera.yaw = index.starting_view->yaw;
  camera.pitch = index.starting_view->pitch;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  return camera;
}

// What a case does besides its debug view: a weather held from the start,
// weathered for a while, and a strike asked for before one of the frames.
struct Weather {
  std::string name = "fair";
  float weathered = 0.0f;
  std::optional<std::uint32_t> strike_at;
};

TEST(Golden, TinySampleSceneLitByDayAndInAStorm) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";

  struct Case {
    std::uint32_t debug_view;
    std::string name;
    render::testing::Tolerance tolerance;
    sky::SkyLighting sky = fixed_sky();
    // The box is movable and slides towards +x by this much a frame.
    std::optional<float> box_steps{};
    Weather weather{};
  };
  const Case cases[] = {
      {0, "sample-lit", {}},
      {0, "sample-low-sun", {}, fixed_sky({0.9f, 0.12f, 0.4f})},
      {0, "sample-moving-box", {}, fixed_sky(), 0.4f},
      {7, "sample-gi", {}},
      {8, "sample-reflections", {}},
      {9, "sample-voxels", {}},
      // Streaks, wet ground and puddles after ten minutes of rain.
      {0, "sample-storm", {}, fixed_sky(), std::nullopt, {"storm", 600.0f, std::nullopt}},
      // A bolt and its flash two frames after the strike.
      {0, "sample-bolt", {}, fixed_sky(), std::nullopt, {"storm", 600.0f, 1u}},
  };
  // The sample scene's box, the third of its entries.
  constexpr std::uint32_t BOX = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSettings settings;
    settings.debug_view = c.debug_view;
    // As a dry start makes it: the storm's first frame brings the water on surfaces.
    settings.wet_surfaces = false;
    Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
    motion::Motion& motion = renderer.gpu_scene().motion;
    if (c.box_steps) motion.set_movable(BOX, true);
    clouds::WeatherState& weather = renderer.weather();
    weather.current = *clouds::WeatherPreset::built_in(c.weather.name);
    weather.target = weather.current;
    weather.time_constant = 0.0f;
    rain::update_wetness(renderer.rain_state(), weather.current, renderer.wind_state(), c.weather.weathered);
    const webgpu::Texture target = output_target(context);
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
    for (std::uint32_t i = 0; i < GOLDEN_FRAMES; ++i) {
      if (c.box_steps) {
        motion::Matrix at = *motion.transform(BOX);
        at[12] += *c.box_steps;
        ASSERT_TRUE(motion.set_transform(BOX, at));
      }
      if (c.weather.strike_at == i) renderer.lightning().forced = true;
      renderer.render_frame(context, golden_camera(scene.index), c.sky, view, GOLDEN_SIZE, GOLDEN_SIZE, 1.0f / 60.0f);
      ASSERT_TRUE(webgpu::wait_for_queue(shared));
    }
    auto texels = webgpu::gpu_testing::read_texture(shared, target, GOLDEN_SIZE, GOLDEN_SIZE, 4);
    ASSERT_TRUE(texels) << texels.error().message;
    const render::testing::Picture picture{GOLDEN_SIZE, GOLDEN_SIZE, std::move(*texels)};
    EXPECT_TRUE(render::testing::matches_golden(picture, goldens / (c.name + ".png"), c.tolerance));
  }
  EXPECT_TRUE(errors.take().empty());
}

// On a CPU adapter the full-screen passes (the resolve, the lighting, the
// clouds on screen, screen GI's probes and reflections) deal their
// workgroups out over the driver's threads. At 128 x 128 their grids are
// large enough to be dealt over two runs; the picture is the one the grids'
// order gives, up to the rounding two renders of one scene differ by, and a
// few pixels where two writers of the visibility buffer raced (its id may be
// the loser's for a frame, and the histories carry that on). A workgroup
// dealt twice or not at all is a block of 64 pixels.
TEST(Golden, PictureIsTheSameHoweverTheWorkgroupsAreDealt) {
  TARNWICK_REQUIRE_GPU(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  constexpr std::uint32_t LARGER = 128;
  const auto picture_over = [&](std::uint32_t threads) -> render::testing::Picture {
    gpu::GpuContext context = testing::context_of(shared);
    context.cpu_threads = threads;
    Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
    const webgpu::Texture target = output_target(context, LARGER);
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
    for (std::uint32_t i = 0; i < GOLDEN_FRAMES; ++i) {
      renderer.render_frame(context, golden_camera(scene.index), fixed_sky(), view, LARGER, LARGER, 1.0f / 60.0f);
      EXPECT_TRUE(webgpu::wait_for_queue(shared));
    }
    auto texels = webgpu::gpu_testing::read_texture(shared, target, LARGER, LARGER, 4);
    EXPECT_TRUE(texels) << texels.error().message;
    return {LARGER, LARGER, texels ? std::move(*texels) : std::vector<std::uint8_t>(LARGER * LARGER * 4)};
  };
  const render::testing::Picture in_order = picture_over(0);
  const render::testing::Picture dealt = picture_over(2);
  const render::testing::Difference off = render::testing::difference(dealt, in_order, 1);
  constexpr std::uint64_t RACED_PIXELS = 8;
  EXPECT_LE(off.pixels_off, RACED_PIXELS) << "largest difference " << int{off.largest};
  EXPECT_TRUE(errors.take().empty());
}

// The tiny scene in each of the sixteen views, by their names, from one
// renderer switched from view to view (its tables and volumes made once).
// The scene has no cards: none are drawn in any view.
TEST(Golden, TinySampleSceneInEachView) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";
  const std::string_view views[] = {"lit",    "clusters", "triangles", "raster",      "instances", "albedo",
                                    "normals", "gi",      "reflections", "voxels",    "ocean",     "wetness",
                                    "motion", "particles", "particle-light", "wind"};
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const webgpu::Texture target = output_target(context);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  render::testing::PassLog passes;
  for (std::uint32_t number = 0; number < std::size(views); ++number) {
    const std::string name = "sample-view-" + std::string(views[number]);
    SCOPED_TRACE(name);
    renderer.set_debug_view(number);
    for (std::uint32_t i = 0; i < GOLDEN_FRAMES; ++i) {
      renderer.render_frame(context, golden_camera(scene.index), fixed_sky(), view, GOLDEN_SIZE, GOLDEN_SIZE,
                            1.0f / 60.0f);
      ASSERT_TRUE(webgpu::wait_for_queue(shared));
    }
    auto texels = webgpu::gpu_testing::read_texture(shared, target, GOLDEN_SIZE, GOLDEN_SIZE, 4);
    ASSERT_TRUE(texels) << texels.error().message;
    const render::testing::Picture picture{GOLDEN_SIZE, GOLDEN_SIZE, std::move(*texels)};
    EXPECT_TRUE(render::testing::matches_golden(picture, goldens / (name + ".png"), {}));
  }
  EXPECT_EQ(passes.render_count("cards"), 0u);
  EXPECT_TRUE(errors.take().empty());
}

// The sky over the tiny scene, one renderer for every picture: the hours of
// a summer day at 38 degrees north (noon, a low sun, twilight, a moonlit
// night with its stars) under a clear sky, then the viewer's fixed sun
// under three weathers.
TEST(Golden, SkyThroughTheDayAndUnderTheWeathers) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";

  struct Case {
    std::string name;
    std::optional<float> hour;           // none: the fixed sun
    std::optional<std::string> weather;  // the built-in weather, none: clear
    bool aim_at_sun = false;
    bool aim_at_moon = false;
  };
  // Day 168 of the year has a nearly full moon (new at the start of day 6):
  // the sun 75 degrees up at noon, 9 degrees at 18:30, 9.5 below at 20:18,
  // and at 23:00 the moon 25 degrees up in the south-south-east.
  constexpr float DAY = 168.0f, LATITUDE = 38.0f;
  const Case cases[] = {
      {"sky-noon", 12.0f, std::nullopt},
      {"sky-low-sun", 18.5f, std::nullopt, true},
      {"sky-twilight", 20.3f, std::nullopt, true},
      {"sky-night", 23.0f, std::nullopt, false, true},
      {"sky-fair", std::nullopt, "fair"},
      {"sky-overcast", std::nullopt, "overcast"},
      {"sky-storm", std::nullopt, "storm"},
  };
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const webgpu::Texture target = output_target(context);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky::SkyLighting lighting = fixed_sky();
    if (c.hour) lighting = sky::SkyLighting::at(fixed_sky(), {DAY, *c.hour}, {LATITUDE, 0.0f});
    clouds::WeatherState& weather = renderer.weather();
    weather.current = *clouds::WeatherPreset::built_in(c.weather.value_or("clear"));
    weather.target = weather.current;
    weather.time_constant = 0.0f;

    // The starting view raised to show the sky, or turned to the sun or moon.
    Camera camera = golden_camera(scene.index);
    camera.pitch = 0.25f;
    const std::optional<glm::vec3> body = c.aim_at_sun ? lighting.sun_disc : c.aim_at_moon ? lighting.moon_disc : std::nullopt;
    if (body) {
      camera.yaw = std::atan2(-body->x, -body->z);
      camera.pitch = std::max(std::asin(body->y) - 0.1f, 0.15f);
    }
    // Quarter-second frames, so that the exposure settles after each change.
    for (std::uint32_t i = 0; i < 3 * GOLDEN_FRAMES; ++i) {
      renderer.render_frame(context, camera, lighting, view, GOLDEN_SIZE, GOLDEN_SIZE, 0.25f);
      ASSERT_TRUE(webgpu::wait_for_queue(shared));
    }
    auto texels = webgpu::gpu_testing::read_texture(shared, target, GOLDEN_SIZE, GOLDEN_SIZE, 4);
    ASSERT_TRUE(texels) << texels.error().message;
    const render::testing::Picture picture{GOLDEN_SIZE, GOLDEN_SIZE, std::move(*texels)};
    EXPECT_TRUE(render::testing::matches_golden(picture, goldens / (c.name + ".png"), {}));
  }
  EXPECT_TRUE(errors.take().empty());
}

// The built-in effects over the tiny scene after a fixed run of frames: the
// fountain in the lit view and in the overdraw view; then, in the same lit
// renderer, the fireflies at night, looked at away from the fountain
// through a narrow lens (each is a few millimetres across), let keep more
// of them.
TEST(Golden, ParticleEffectsOverTheTinySampleScene) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";
  namespace sample = render::testing::sample;
  const glm::vec3 spot(0.5f, sample::terrain_height(0.5f, 3.0f), 3.0f);
  const particles::ParticleEffect fountain = *particles::ParticleEffect::built_in("fountain");
  particles::ParticleEffect fireflies = *particles::ParticleEffect::built_in("fireflies");
  fireflies.emitters[0].budget = 30000;
  const webgpu::Texture target = output_target(context);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  const auto frames = [&](Renderer& renderer, std::uint32_t count, float dt, const Camera& camera,
                          const sky::SkyLighting& sky) {
    for (std::uint32_t i = 0; i < count; ++i) {
      renderer.render_frame(context, camera, sky, view, GOLDEN_SIZE, GOLDEN_SIZE, dt);
      ASSERT_TRUE(webgpu::wait_for_queue(shared));
    }
  };
  const auto expect_golden = [&](const std::string& name) {
    auto texels = webgpu::gpu_testing::read_texture(shared, target, GOLDEN_SIZE, GOLDEN_SIZE, 4);
    ASSERT_TRUE(texels) << texels.error().message;
    const render::testing::Picture picture{GOLDEN_SIZE, GOLDEN_SIZE, std::move(*texels)};
    EXPECT_TRUE(render::testing::matches_golden(picture, goldens / (name + ".png"), {})) << name;
  };

  const Camera start = golden_camera(scene.index);
  for (const std::uint32_t debug_view : {0u, 13u}) {
    RenderSettings settings;
    settings.debug_view = debug_view;
    Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
    particles::ParticleSystem& system = renderer.particle_system();
    const auto jet = particles::add_effect(system, fountain, glm::translate(glm::mat4(1.0f), spot));
    ASSERT_TRUE(jet);
    frames(renderer, 16, 0.05f, start, fixed_sky());
    expect_golden(debug_view == 0 ? "particles-fountain" : "particles-overdraw");
    if (debug_view != 0) continue;
    EXPECT_GT(renderer.stats().particles_alive, 0u);
    const auto flies = particles::add_effect(system, fireflies, glm::translate(glm::mat4(1.0f), spot));
    ASSERT_TRUE(flies);
    particles::set_parameter(system, *flies, "strength", 1000.0f);
    Camera low = start;
    low.position = spot + glm::vec3(0.0f, 1.0f, 6.0f);
    low.yaw = 3.14159265f;
    low.pitch = -0.05f;
    low.fov_y = 0.12f;
    frames(renderer, 12, 0.25f, low, sky::SkyLighting::at(fixed_sky(), {168.0f, 23.0f}, {38.0f, 0.0f}));
    expect_golden("particles-fireflies");
  }
  EXPECT_TRUE(errors.take().empty());
}

}  // namespace
}  // namespace tarnwick::render
