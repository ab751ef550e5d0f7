// Showing a scene and switching maps, apart from the window: the camera a
// scene starts from, the weather and hour a map change takes, a switch to a
// missing or present scene, the places handed to the menus, and the
// weather key on a renderer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app.h"
#include "child.h"
#include "scene_file.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
namespace writer = asset::testing;
using ::testing::HasSubstr;
using testing_support::save_scene;
using testing_support::TempDir;

// One quad, with these gameplay texts.
asset::SceneFile small_scene(std::vector<asset::GameplayFile> texts = {}) {
  asset::SceneFile scene;
  // Both inner calls change the scene and run before the instance is added, in an order C++ leaves
  // open, so neither may depend on the other.
  writer::add_instance(scene, writer::add_mesh(scene, writer::quad_mesh()), writer::add_material(scene));
  scene.index.gameplay_files = std::move(texts);
  return scene;
}

// A rejected argument list is reported as a non-fatal failure and the caller goes on with default
// options, since a fatal assertion can't be used in a function that returns a value.
options::ViewerOptions options_of(const std::vector<std::string>& args) {
  auto parsed = options::parse_options(args);
  if (!parsed) ADD_FAILURE() << parsed.error();
  return parsed ? std::move(*parsed) : options::ViewerOptions();
}

TEST(CameraReset, TheOptionThenTheScenesViewThenTheDefault) {
  asset::SceneIndex with_view;
  with_view.starting_view = asset::StartingView{{1, 2, 3}, 0.5f, -0.25f};
  const asset::SceneIndex without_view;
  // Position x, y, z, then yaw and pitch; the scene passed with it has a view of its own, so the
  // checks also show which of the two wins.
  const options::ViewerOptions given = options_of({"--camera", "7,8,9,1,0.1"});
  const options::ViewerOptions plain;

  const FlyCamera from_option = reset_camera(given, with_view);
  EXPECT_EQ(from_option.camera.position, glm::vec3(7, 8, 9));
  EXPECT_EQ(from_option.camera.yaw, given.camera->yaw);
  EXPECT_EQ(from_option.camera.pitch, 0.1f);

  const FlyCamera from_scene = reset_camera(plain, with_view);
  EXPECT_EQ(from_scene.camera.position, glm::vec3(1, 2, 3));
  EXPECT_EQ(from_scene.camera.yaw, 0.5f);
  EXPECT_EQ(from_scene.camera.pitch, -0.25f);
  // 55 degrees in radians: 55 x pi / 180 = 0.959931. A scene's view gives only position, yaw and
  // pitch, so the lens values come from elsewhere.
  EXPECT_FLOAT_EQ(from_scene.camera.fov_y, 0.95993108f);
  EXPECT_FLOAT_EQ(from_scene.camera.near, 0.05f);

  const FlyCamera standard = reset_camera(plain, without_view);
  EXPECT_EQ(standard.camera.position, glm::vec3(0, 2, 10));
  EXPECT_EQ(standard.camera.yaw, 0.0f);
  EXPECT_EQ(standard.camera.pitch, 0.0f);

  // Wherever the view came from, the camera starts at rest and with the same speed.
  for (const FlyCamera& camera : {from_option, from_scene, standard}) {
    EXPECT_EQ(camera.speed, 8.0f);
    EXPECT_EQ(camera.velocity, glm::vec3(0.0f));
  }
}

// A request that names a weather, even an unknown one, brings its own hour and time run. One that
// names none brings neither: the third case asks for 22.5 and 5 but expects 9 and 12 from the
// options.
TEST(MapWeather, TheRequestsWeatherOrTheStartValues) {
  const auto storm = *render::clouds::WeatherPreset::built_in("storm");
  const auto clear = *render::clouds::WeatherPreset::built_in("clear");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    MapChange change;
    render::clouds::WeatherPreset weather;
    float weathered;
    // Empty when the options hold no clock; the last case shows that a requested hour does not
    // create one.
    std::optional<float> hour;
  };
  const std::vector<Case> cases = {
      {"a built-in weather", {"--weather", "clear", "--time", "9"}, {"s", "storm", 17.9f, 900.0f}, storm, 900.0f, 17.9f},
      // Falls back to the start weather, but takes the hour and the time run.
      {"an unknown weather", {"--weather", "clear", "--time", "9"}, {"s", "monsoon", 6.6f, 30.0f}, clear, 30.0f, 6.6f},
      {"no weather", {"--weather", "clear", "--weathered", "12", "--time", "9"}, {"s", std::nullopt, 22.5f, 5.0f}, clear,
       12.0f, 9.0f},
      {"no clock", {"--weather", "clear"}, {"s", "storm", 17.9f, 900.0f}, storm, 900.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options given here are the start values to fall back on, so the App has to keep them
    // apart from app.options, which is overwritten next.
    App app(options_of(c.args), std::nullopt, std::nullopt, {});
    app.options.weather = storm;  // whatever the options hold by now
    // No case expects hour 3, so a clock left untouched fails the check, just as the storm set
    // above fails the cases that expect clear.
    if (app.options.clock) app.options.clock->hour = 3.0f;
    take_map_weather(app, c.change);
    EXPECT_EQ(app.options.weather, c.weather);
    EXPECT_EQ(app.options.weathered, c.weathered);
    EXPECT_EQ(app.options.clock ? std::optional<float>(app.options.clock->hour) : std::nullopt, c.hour);
  }
}

// Each test gets a fresh fixture, and so its own folder with both scene files. The first scene
// holds one place and the second two, under different file names, which tells them apart after a
// switch.
class Switching : public ::testing::Test {
 protected:
  void SetUp() override {
    save_scene(dir_ / "first.tarnwick", small_scene({{"first.places", "place buyer 1 2 3 4\n"}}));
    save_scene(dir_ / "second.tarnwick", small_scene({{"second.places", "place shed 5 6 7 8\nplace ridge 0 0 0 2\n"}}));
  }
  std::unique_ptr<App> app_with_first(options::ViewerOptions options) {
    // Replaces any scene in the given options, and has to come before they are moved into the App.
    options.scene = dir_ / "first.tarnwick";
    auto opened = scene::check_maps(false, options.scene);
    EXPECT_TRUE(opened.has_value());
    menus::shell::Shell menus({{"first", (dir_ / "first.tarnwick").string(), "First", "", "", ""}}, "first", "");
    auto app = std::make_unique<App>(std::move(options), std::move(menus), std::move(*opened), std::vector<std::string>{});
    // Fills shell->places from the opened scene, which the tests read as their starting point.
    app->send_places_to_shell();
    return app;
  }
  TempDir dir_;
};

TEST_F(Switching, AMissingSceneKeepsTheOldButTakesTheWeatherAndHour) {
  auto made = app_with_first(options_of({"--weather", "clear", "--time", "9"}));
  App& app = *made;
  // The address is compared after the failed switch: an equal one means the index was not replaced
  // by another object, which comparing contents could not show.
  const asset::SceneIndex* before = &app.scene->index();
  const auto result = switch_map(app, MapChange{(dir_ / "gone.tarnwick").string(), "storm", 17.9f, 900.0f});
  // Fatal, because the next line reads the error, which exists only when the switch failed.
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("No such file or directory"));
  EXPECT_EQ(&app.scene->index(), before);
  EXPECT_EQ(app.options.scene, dir_ / "first.tarnwick");
  EXPECT_EQ(app.options.weather, *render::clouds::WeatherPreset::built_in("storm"));
  EXPECT_EQ(app.options.weathered, 900.0f);
  EXPECT_EQ(app.options.clock->hour, 17.9f);
  EXPECT_EQ(app.shell->places.size(), 1u);
}

TEST_F(Switching, APresentSceneReplacesTheOld) {
  auto made = app_with_first(options::ViewerOptions{});
  App& app = *made;
  ASSERT_EQ(app.shell->places.size(), 1u);
  // No weather is named, so the two zeros are not taken as hour and time run.
  ASSERT_TRUE(switch_map(app, MapChange{(dir_ / "second.tarnwick").string(), std::nullopt, 0.0f, 0.0f}).has_value());
  EXPECT_EQ(app.options.scene, dir_ / "second.tarnwick");
  EXPECT_EQ(app.scene->index().gameplay_files[0].name, "second.places");
}

TEST_F(Switching, ATrialPlaceAddsOnePlaceOnlyWithTheMenus) {
  // A name and four numbers, without the leading "place" of a scene's line. It is set before the
  // App is made because app_with_first already hands the places over; the trial place lands after
  // the scene's own.
  setenv("TARNWICK_PLACE", "ridge 10 0 10 3", 1);
  auto made = app_with_first(options::ViewerOptions{});
  App& app = *made;
  EXPECT_EQ(app.shell->places, (std::vector<menus::shell::Place>{{"buyer", 1, 2, 3, 4}, {"ridge", 10, 0, 10, 3}}));
  // Without menus there is nothing to hand the places to.
  App bare(options::ViewerOptions{}, std::nullopt, scene::OpenedScene{small_scene()}, {});
  bare.send_places_to_shell();
  EXPECT_FALSE(bare.shell.has_value());
  // The environment belongs to the whole process, so a leftover value would add a place to later
  // tests that count them. The checks above are non-fatal, so this line is reached even when one
  // fails.
  unsetenv("TARNWICK_PLACE");
}

// The program's own GPU start-up, for the renderer the weather key steers.
const Expected<render::gpu::GpuContext, std::string>& started_gpu() {
  // Made on the first call and kept for the process, a failure included, so later calls get the
  // same context or the same error.
  static const Expected<render::gpu::GpuContext, std::string> context =
      []() -> Expected<render::gpu::GpuContext, std::string> {
    // Limits Mesa's software rasterizer to two threads; the final 0 keeps a value already set
    // outside.
    setenv("LP_NUM_THREADS", "2", 0);
    auto instance = render::gpu::create_instance();
    if (!instance) return unexpected(instance.error());
    auto started = render::gpu::start(*instance);
    if (!started) return unexpected(started.error().text());
    return std::move(*started);
  }();
  return context;
}

TEST(WeatherKey, StepsThroughTheBuiltInWeathersTowardsEachIn30Seconds) {
  const auto& started = started_gpu();
  if (!started) {
    // Under CI=true a missing GPU is a failure, elsewhere a skip. Both leave the test, so the
    // context is read below only when there is one.
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << started.error();
    GTEST_SKIP() << "no GPU test here: " << started.error();
  }
  App app(options::ViewerOptions{}, std::nullopt, scene::OpenedScene{render::testing::sample_scene(render::testing::SampleSize::Tiny)}, {});
  // Nothing happens before a scene is shown.
  next_weather(app);
  EXPECT_EQ(app.weather_index, 0u);

  app.view.emplace();
  // The context goes in first, as the renderer on the next line is made from it.
  app.view->context = *started;
  app.view->renderer = std::make_unique<scene::AppRenderer>(
      scene::make_renderer(*app.scene, app.view->context, WGPUTextureFormat_RGBA8Unorm, app.options));
  // A reference, not a copy, so the checks at the end see the state after the last press.
  const render::clouds::WeatherState& weather = app.view->renderer->renderer.weather();
  std::vector<std::string> names;
  tarnwick::CapturedStderr captured;
  // Seven weathers and one press more: the first press gives calm, the seventh clear, and the
  // eighth wraps round to calm again.
  for (int press = 0; press < 8; ++press) next_weather(app);
  const std::string log = captured.end();
  for (const char* name : {"calm", "fair", "broken", "overcast", "storm", "cirrus", "clear", "calm"}) {
    const std::string line = std::string("INFO  tarnwick_viewer::desktop::native] weather: ") + name + "\n";
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_EQ(weather.target, *render::clouds::WeatherPreset::built_in("calm"));
  // No frame is drawn between the presses, so only the target has moved and the current weather is
  // still the one from the options.
  EXPECT_EQ(weather.current, app.options.weather) << "the sky moves there over time, not at once";
  EXPECT_EQ(weather.time_constant, 30.0f);
}

}  // namespace
}  // namespace tarnwick::viewer::app
