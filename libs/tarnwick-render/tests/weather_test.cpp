#include "tarnwick/render/clouds/weather.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnwick/base/fatal.h"

using tarnwick::render::clouds::WEATHER_NAMES;
using tarnwick::render::clouds::WeatherPreset;

namespace {

WeatherPreset parsed_weather(const std::string& text) {
  auto preset = WeatherPreset::parse(text);
  if (!preset) ADD_FAILURE() << text << ": " << preset.error();
  return preset ? *preset : WeatherPreset{};
}

WeatherPreset with(const std::function<void(WeatherPreset&)>& change) {
  WeatherPreset p;
  change(p);
  return p;
}

}  // namespace

TEST(WeatherPreset, DefaultsAreFairButForGustsAndTurbulence) {
  const WeatherPreset defaults = parsed_weather("# nothing but a comment\n\n");
  EXPECT_EQ(defaults, parsed_weather(""));
  EXPECT_EQ(defaults, WeatherPreset{});
  EXPECT_EQ(defaults.gusts, 0.4f);
  EXPECT_EQ(defaults.turbulence, 0.4f);
  const WeatherPreset fair = *WeatherPreset::built_in("fair");
  EXPECT_EQ(fair.gusts, 0.45f);
  EXPECT_EQ(fair.turbulence, 0.45f);
  WeatherPreset fair_but_wind = fair;
  fair_but_wind.gusts = defaults.gusts;
  fair_but_wind.turbulence = defaults.turbulence;
  EXPECT_EQ(fair_but_wind, defaults);
}

TEST(WeatherPreset, SettingsAreReadAndBroughtIntoRange) {
  struct Case {
    const char* text;
    WeatherPreset want;
  };
  const Case cases[] = {
      {"coverage 2", with([](WeatherPreset& p) { p.coverage = 1; })},
      {"coverage 0.5", with([](WeatherPreset& p) { p.coverage = 0.5f; })},
      {"type -0.5", with([](WeatherPreset& p) { p.cloud_type = 0; })},
      {"cirrus 7", with([](WeatherPreset& p) { p.cirrus = 1; })},
      {"rain -1", with([](WeatherPreset& p) { p.rain = 0; })},
      {"base -10", with([](WeatherPreset& p) { p.base = 0; })},
      {"density 3", with([](WeatherPreset& p) { p.density = 3; })},
      {"evolution -1", with([](WeatherPreset& p) { p.evolution = 0; })},
      {"thickness 20", with([](WeatherPreset& p) { p.thickness = 100; })},
      {"thickness 9000", with([](WeatherPreset& p) { p.thickness = 9000; })},
      {"thunder -2", with([](WeatherPreset& p) { p.thunder = 0; })},
      {"thunder 12", with([](WeatherPreset& p) { p.thunder = 12; })},
      {"wind speed=-5", with([](WeatherPreset& p) { p.wind_speed = 0; })},
      {"wind gusts=3", with([](WeatherPreset& p) { p.gusts = 1; })},
      {"wind turbulence=-3", with([](WeatherPreset& p) { p.turbulence = 0; })},
      {"wind from=-90", with([](WeatherPreset& p) { p.wind_from = -90; })},
      {"wind from=725", with([](WeatherPreset& p) { p.wind_from = 725; })},
      {"wind speed=5 from=250", with([](WeatherPreset& p) {
         p.wind_speed = 5;
         p.wind_from = 250;
       })},
      {"wind", WeatherPreset{}},
      {"rain 0.5\r\nrain 0.25 # the later line wins\r\n", with([](WeatherPreset& p) { p.rain = 0.25f; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed_weather(c.text), c.want);
  }
}

TEST(WeatherPreset, EveryMessageOnItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"wind speed 5", "line 1: expected key=value, found speed"},
      {"coverage 1\nwind direction=90", "line 2: unknown wind setting direction"},
      // The key is matched before the value is read.
      {"wind direction=x", "line 1: unknown wind setting direction"},
      {"wind speed=fast", "line 1: fast is not a number"},
      {"wind gusts=", "line 1:  is not a number"},
      {"base", "line 1: base takes one number"},
      {"\n\n# a comment\nbase 1 2", "line 4: base takes one number"},
      {"thickness", "line 1: thickness takes one number"},
      {"thunder 1 2", "line 1: thunder takes one number"},
      {"coverage half", "line 1: half is not a number"},
      {"rain -inf", "line 1: -inf is not a number"},
      {"density 3.5e38", "line 1: 3.5e38 is not a number"},
      {"fog 1", "line 1: unknown setting fog"},
      {"Coverage 1", "line 1: unknown setting Coverage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto preset = WeatherPreset::parse(c.text);
    ASSERT_FALSE(preset.has_value());
    EXPECT_EQ(preset.error(), c.error);
  }
}

TEST(WeatherPreset, BuiltInsHoldTheirValues) {
  // Fields in declaration order; the ones a text leaves unset come from the
  // defaults (type 0.9, base 1200, thickness 1600, density 1, evolution 1,
  // rain 0, thunder 0).
  const WeatherPreset want[] = {
      {0, 0.9f, 1200, 1600, 1, 0.05f, 5, 250, 0.25f, 0.3f, 1, 0, 0},
      {0.24f, 0.85f, 1300, 1400, 1, 0.2f, 1.8f, 235, 0.5f, 0.4f, 0.8f, 0, 0},
      {0.3f, 0.9f, 1200, 1600, 1, 0.15f, 7, 250, 0.45f, 0.45f, 1, 0, 0},
      {0.62f, 0.95f, 1000, 2600, 1.15f, 0.3f, 10, 240, 0.5f, 0.45f, 1.3f, 0, 0},
      {0.97f, 0.12f, 600, 900, 1.3f, 0, 8, 220, 0.3f, 0.3f, 0.6f, 0, 0},
      {0.85f, 1, 800, 7000, 2, 0.6f, 16, 230, 0.85f, 0.7f, 2, 1, 3},
      {0.04f, 0.9f, 1200, 1600, 1, 0.75f, 20, 260, 0.35f, 0.3f, 1, 0, 0},
  };
  const char* names[] = {"clear", "calm", "fair", "broken", "overcast", "storm", "cirrus"};
  ASSERT_EQ(std::size(names), WEATHER_NAMES.size());
  for (std::size_t i = 0; i < WEATHER_NAMES.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(WEATHER_NAMES[i], names[i]);
    const auto preset = WeatherPreset::built_in(names[i]);
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(*preset, want[i]);
    EXPECT_EQ(WeatherPreset::built_in_text(names[i])->substr(0, 2), "# ");
  }
  for (const char* name : {"rainy", "Fair", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(WeatherPreset::built_in(name).has_value());
  }
}

TEST(WeatherPreset, AFailingBuiltInEndsTheRun) {
  const auto hook = tarnwick::set_panic_hook([](const tarnwick::PanicInfo&) {});
  try {
    WeatherPreset::fail_built_in("fair", "line 2: unknown setting fog");
    ADD_FAILURE() << "returned";
  } catch (const tarnwick::FatalError& error) {
    EXPECT_STREQ(error.what(), "built-in weather fair: line 2: unknown setting fog");
  }
  tarnwick::set_panic_hook(hook);
}
