// The app's renderer for an opened scene, with the command line's
// environment applied after construction. Runs on the GPU the way the
// program starts it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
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

}  // namespace
}  // namespace tarnwick::viewer::scene
