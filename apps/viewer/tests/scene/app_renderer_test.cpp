// The app's renderer for an opened scene, with the command line's
// environment applied after construction. Runs on the GPU the way the
// program starts it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app_renderer.h"
#include "started_gpu.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::scene {
namespace {

options::ViewerOptions options_of(const std::vector<std::string>& args) {
  auto parsed = options::parse_options(args);
  if (!parsed) ADD_FAILURE() << parsed.error();
  return parsed ? std::move(*parsed) : options::ViewerOptions();
}

OpenedScene tiny_scene() { return OpenedScene{render::testing::sample_scene(render::testing::SampleSize::Tiny)}; }

// Water on surfaces from the first frame only when the command line asks
// for a sea or for rain, and effects only for play or placed effects; the
// rest of the settings are the options' own.
TEST(MakeRenderer, StartsWithWaterOnSurfacesOnlyForASeaOrRainAndEffectsOnlyForPlayOrEffects) {
  struct Case {
    std::vector<std::string> args;
    bool wet;
    bool effects;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--weather", "overcast"}, false, false},
      {{"--weather", "storm"}, true, false},
      {{"--ocean", "murky"}, true, false},
      {{"--sea-level", "2.5"}, false, false},
      {{"--debug", "normals"}, false, false},
      {{"--play"}, false, true},
      {{"--effect", "motes"}, false, true},
  };
  for (const Case& c : cases) {
    const options::ViewerOptions options = options_of(c.args);
    const render::RenderSettings settings = settings_for(options);
    EXPECT_EQ(settings.wet_surfaces, c.wet) << ::testing::PrintToString(c.args);
    EXPECT_EQ(settings.effects, c.effects) << ::testing::PrintToString(c.args);
    render::RenderSettings rest = settings;
    rest.wet_surfaces = options.render.wet_surfaces;
    rest.effects = options.render.effects;
    EXPECT_EQ(rest, options.render) << ::testing::PrintToString(c.args);
  }
}

TEST(MakeRenderer, AppliesTheWeatherWaterPondsAndEffectsOfTheCommandLine) {
  REQUIRE_STARTED_GPU(context);
  const options::ViewerOptions options = options_of({"--weather", "storm", "--ocean", "murky", "--sea-level", "2.5", "--pond",
                                            "4,1,2,3,0.5;-1,-1,1,1,0.25", "--effect", "fountain@1,2,3", "--effect",
                                            "motes"});
  AppRenderer app = make_renderer(tiny_scene(), context, WGPUTextureFormat_RGBA8Unorm, options);
  render::Renderer& r = app.renderer;

  const render::clouds::WeatherState& weather = r.weather();
  EXPECT_EQ(weather.current, options.weather);
  EXPECT_EQ(weather.target, options.weather);
  EXPECT_EQ(weather.time_constant, 0.0f);

  EXPECT_EQ(r.ocean_request().kind, render::OceanRequest::Kind::Set);
  EXPECT_EQ(r.ocean_request().preset, *options.ocean);
  EXPECT_EQ(r.ocean_request().blend_seconds, 0.0f);
  EXPECT_EQ(r.sea_level(), 2.5f);
  // In the option's order and as given (each with its least corner first).
  EXPECT_THAT(r.ponds(), ::testing::ElementsAre(render::ocean::pond::Pond{2, 1, 4, 3, 0.5f},
                                                render::ocean::pond::Pond{-1, -1, 1, 1, 0.25f}));

  // Two effects in command-line order; one without a place sits at the origin.
  std::vector<const render::particles::EffectSlot*> placed;
  for (const auto& slot : r.particle_system().effects)
    if (slot) placed.push_back(&*slot);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0]->effect, options.effects[0].effect);
  EXPECT_EQ(placed[0]->transform[3], glm::vec4(1, 2, 3, 1));
  EXPECT_EQ(glm::mat3(placed[0]->transform), glm::mat3(1.0f));
  EXPECT_EQ(placed[1]->effect, options.effects[1].effect);
  EXPECT_EQ(placed[1]->transform, glm::mat4(1.0f));
}

TEST(MakeRenderer, TheScenesOceanStaysUnlessTheCommandLineReplacesIt) {
  REQUIRE_STARTED_GPU(context);
  OpenedScene scene = tiny_scene();
  std::get<asset::SceneFile>(scene.scene).index.sea =
      asset::Sea{1.0f, std::string(*render::ocean::OceanPreset::built_in_text("clear"))};
  AppRenderer app = make_renderer(scene, context, WGPUTextureFormat_RGBA8Unorm, options_of({"--sea-level", "-3"}));
  EXPECT_EQ(app.renderer.ocean_request().kind, render::OceanRequest::Kind::Set);
  EXPECT_EQ(app.renderer.ocean_request().preset, *render::ocean::OceanPreset::built_in("clear"));
  EXPECT_EQ(app.renderer.sea_level(), -3.0f);

  AppRenderer replaced =
      make_renderer(scene, context, WGPUTextureFormat_RGBA8Unorm, options_of({"--ocean", "murky"}));
  EXPECT_EQ(replaced.renderer.ocean_request().preset, *render::ocean::OceanPreset::built_in("murky"));
  EXPECT_EQ(replaced.renderer.sea_level(), 1.0f);
}

TEST(MakeRenderer, OnlyAStreamedSceneGetsAPageLoader) {
  REQUIRE_STARTED_GPU(context);
  const options::ViewerOptions options = options_of({"scenes/map.tarnwick"});
  const AppRenderer whole = make_renderer(tiny_scene(), context, WGPUTextureFormat_RGBA8Unorm, options);
  EXPECT_FALSE(whole.loader.has_value());

  const OpenedScene streamed{std::move(render::testing::sample_scene(render::testing::SampleSize::Tiny).index)};
  const AppRenderer app = make_renderer(streamed, context, WGPUTextureFormat_RGBA8Unorm, options);
  ASSERT_TRUE(app.loader.has_value());
  EXPECT_EQ(app.loader->in_flight, 0u);
  EXPECT_EQ(*app.loader->scene_path, "scenes/map.tarnwick");
}

// Lavapipe's limits: sides to 16384, storage bindings of 128 MiB (the
// visibility of 33,554,432 pixels).
WGPULimits lavapipe_limits() {
  WGPULimits limits = WGPU_LIMITS_INIT;
  limits.maxTextureDimension2D = 16384;
  limits.maxBufferSize = 1ull << 31;
  limits.maxStorageBufferBindingSize = 1ull << 27;
  return limits;
}

// What a window's frames take: its images, then the frames' pixels at the
// rates of the targets, the stretch and the page.
double window_bytes(bool page, std::array<std::uint32_t, 2> window, const WindowFrame& frame) {
  return WINDOW_IMAGE_BYTES * window[0] * window[1] +
         render::frame::frame_bytes(window_pixel_bytes(page), {frame.width, frame.height}, frame.render_scale);
}

// A window's frames kept within the GPU's budget as well as its limits: a
// 4K window keeps its own size at --scale 1 on the fixed budget, with the
// menus' page too; larger ones, or larger scales, are rendered at a lower
// scale and, below half, drawn smaller, the log saying why once.
TEST(WindowFrame, KeepsTheFramesWithinTheBudgetAndTheLimits) {
  const std::uint64_t budget = render::gpu::FIXED_FRAME_BUDGET;
  struct Case {
    const char* what;
    bool page;
    std::array<std::uint32_t, 2> window;
    float scale;
    std::array<std::uint32_t, 2> drawn;
    float rendered_scale;  // 0: below the one asked, within the budget
    std::string said;      // the reason, before ": frames are rendered at"
  };
  const std::vector<Case> cases = {
      {"a 4K window", false, {3840, 2160}, 1.0f, {3840, 2160}, 1.0f, ""},
      {"a 4K window with the page", true, {3840, 2160}, 1.0f, {3840, 2160}, 1.0f, ""},
      {"a 4K window at a lower scale", true, {3840, 2160}, 0.75f, {3840, 2160}, 0.75f, ""},
      {"past the budget alone", false, {4096, 4096}, 1.0f, {4096, 4096}, 0.0f,
       "the game keeps its frames within 1536 MiB on this GPU, not 2742 MiB (4096x4096 at --scale 1)"},
      {"past the limits and the budget", false, {8192, 8192}, 2.0f, {3699, 3699}, 0.5f,
       "the game renders at most 33554432 pixels on this GPU, not 16384x16384 (8192x8192 at --scale 2), and keeps "
       "its frames within 1536 MiB, not 6678 MiB"},
      {"with the page", true, {8192, 8192}, 2.0f, {3371, 3371}, 0.5f,
       "the game renders at most 33554432 pixels on this GPU, not 16384x16384 (8192x8192 at --scale 2), and keeps "
       "its frames within 1536 MiB, not 7446 MiB"},
  };
  const options::ViewerOptions defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options::ViewerOptions options = defaults;
    options.render.render_scale = c.scale;
    const WindowFrame frame = window_frame(options, lavapipe_limits(), budget, c.page, c.window[0], c.window[1]);
    EXPECT_EQ(frame.width, c.drawn[0]);
    EXPECT_EQ(frame.height, c.drawn[1]);
    if (c.rendered_scale > 0.0f) {
      EXPECT_EQ(frame.render_scale, c.rendered_scale);
    } else {
      EXPECT_LT(frame.render_scale, c.scale);
      EXPECT_GT(frame.render_scale, render::frame::LOWEST_BUDGET_SCALE);
    }
    EXPECT_LE(window_bytes(c.page, c.window, frame), static_cast<double>(budget));
    if (c.said.empty()) {
      EXPECT_FALSE(frame.fitted.has_value()) << *frame.fitted;
    } else {
      ASSERT_TRUE(frame.fitted.has_value());
      const glm::uvec2 rendered = render::frame::render_size(frame.width, frame.height, frame.render_scale);
      EXPECT_EQ(*frame.fitted, fmt::format("{}: frames are rendered at {}x{} (scale {:.3g}) and drawn at {}x{}, "
                                           "scaled to the window",
                                           c.said, rendered.x, rendered.y, frame.render_scale, c.drawn[0], c.drawn[1]));
    }
  }
  // A case worked by hand: at 8192 x 8192 the images take 768 MiB, and at
  // half the scale an output pixel takes 25.3 bytes and a quarter render
  // pixel of 134 bytes: 58.8 bytes, so 13.7 million pixels, 3699 a side.
  const WindowFrame worked = window_frame(options::ViewerOptions{}, lavapipe_limits(), budget, false, 8192, 8192);
  EXPECT_EQ(worked.width, 3699u);
  EXPECT_EQ(worked.render_scale, 0.5f);
}

// An ordinary laptop's integrated GPU, a carve-out of 512 MiB beside 16 GiB
// it shares with the machine, draws a 1920 x 1080 window with the menus'
// page at its own size and --scale 1 (about 363 MB of frames).
TEST(WindowFrame, AnIntegratedGpuDrawsAFullHdWindowAtItsOwnSizeAndScale) {
  webgpu::AdapterDescription laptop;
  laptop.type = WGPUAdapterType_IntegratedGPU;
  laptop.heaps = {
      {WGPUHeapProperty_DeviceLocal | WGPUHeapProperty_HostVisible | WGPUHeapProperty_HostCoherent, 512ull << 20},
      {WGPUHeapProperty_HostVisible | WGPUHeapProperty_HostCoherent | WGPUHeapProperty_HostCached, 16ull << 30}};
  const std::uint64_t budget = render::gpu::frame_budget(laptop);
  const WindowFrame frame = window_frame(options::ViewerOptions{}, lavapipe_limits(), budget, true, 1920, 1080);
  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.height, 1080u);
  EXPECT_EQ(frame.render_scale, 1.0f);
  EXPECT_FALSE(frame.fitted.has_value()) << *frame.fitted;
  EXPECT_FALSE(kept_window(budget, 1920, 1080).has_value());
}

// A window is kept to as many pixels as its images, three of its size at 4
// bytes a pixel, may take of half the budget: of its own shape, each side
// at least 1.
TEST(WindowFrame, AWindowPastItsShareOfTheBudgetIsKeptToTheLargestOfItsShape) {
  const std::uint64_t budget = render::gpu::FIXED_FRAME_BUDGET;
  EXPECT_EQ(most_window_pixels(budget), 8192u * 8192u);
  struct Case {
    std::array<std::uint32_t, 2> window;
    std::optional<std::array<std::uint32_t, 2>> kept;
  };
  const Case cases[] = {
      {{8192, 8192}, std::nullopt},  // exactly the most
      {{32767, 40}, std::nullopt},
      {{16000, 16000}, std::array<std::uint32_t, 2>{8192, 8192}},
      {{12000, 9000}, std::array<std::uint32_t, 2>{9459, 7094}},
      {{1000000000, 3}, std::array<std::uint32_t, 2>{67108864, 1}},  // the short side raised to 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window[0] << "x" << c.window[1]);
    const auto kept = kept_window(budget, c.window[0], c.window[1]);
    EXPECT_EQ(kept, c.kept);
    if (kept) {
      EXPECT_LE(std::uint64_t{(*kept)[0]} * (*kept)[1], most_window_pixels(budget));
    }
  }
  // A GPU of its own with 8 GiB: its frames take 4 GiB, a window 178,956,970
  // pixels.
  EXPECT_EQ(most_window_pixels(4ull << 30), 178956970u);
  EXPECT_EQ(kept_window(4ull << 30, 16000, 16000), (std::array<std::uint32_t, 2>{13377, 13377}));
}

}  // namespace
}  // namespace tarnwick::viewer::scene
