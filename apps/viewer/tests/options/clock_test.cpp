#include <gtest/gtest.h>

#include <cmath>

#include "clock.h"
#include "options.h"

namespace tarnwick::viewer::options {
namespace {

TimeOfDay clock_at(float day, float hour, float day_length) {
  TimeOfDay clock;
  clock.sky = default_sky();
  clock.day = day;
  clock.hour = hour;
  clock.day_length = day_length;
  return clock;
}

TEST(DayClock, AdvancesWrapsAndRunsBackwards) {
  struct Case {
    float day, hour, day_length, dt;
    float want_day, want_hour;
  };
  const std::vector<Case> cases = {
      // One second of a real day moves the hour by 1/3600.
      {172, 10, 86'400, 1, 172, 10.0f + 1.0f / 3600.0f},
      // Over the year's end into the first day.
      {365, 23.99f, 86'400, 60, 1, 23.99f + 60.0f * 24.0f / 86'400.0f - 24.0f},
      // Back over the year's start.
      {1, 0.5f, 86'400, -3600, 365, 23.5f},
      // A fast clock rolls over several days at once.
      {10, 12, 240, 480, 12, 12},
      // A still clock.
      {100, 7, 0, 5000, 100, 7},
      {100, 7, -10, 5000, 100, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "day " << c.day << " hour " << c.hour << " length " << c.day_length
                                      << " dt " << c.dt);
    TimeOfDay clock = clock_at(c.day, c.hour, c.day_length);
    const render::sky::SkyLighting sky = clock.advance(c.dt);
    EXPECT_EQ(clock.day, c.want_day);
    EXPECT_NEAR(clock.hour, c.want_hour, 2e-5f);
    EXPECT_GE(clock.hour, 0.0f);
    EXPECT_LT(clock.hour, 24.0f);
    // The sky is that of the new moment, also for a still clock.
    const render::sky::SkyLighting expected =
        render::sky::SkyLighting::at(clock.sky, {clock.day, clock.hour}, {clock.latitude, clock.turn});
    EXPECT_EQ(sky.sun_direction, expected.sun_direction);
    EXPECT_EQ(sky.sun_illuminance, expected.sun_illuminance);
  }
}

TEST(DayClock, OneFlyoverFrameMovesTheHourByItsShare) {
  TimeOfDay clock = clock_at(172, 12, 86'400);
  clock.advance(0.016666668f);
  // The same f32 operations, in the same order.
  const float step = 0.016666668f * 24.0f / 86'400.0f;
  EXPECT_EQ(clock.hour, 12.0f + step);
  EXPECT_NEAR(step, 0.40000004f / 86'400.0f, 1e-12f);
}

TEST(DayClock, ClockTimes) {
  const std::vector<std::pair<std::string, std::optional<float>>> cases = {
      {"6:30", 6.5f},      {"24:00", 24.0f},     {"23:60", 24.0f},   {"0", 0.0f},        {"7.5", 7.5f},
      {"24:01", std::nullopt}, {"-1:30", std::nullopt}, {"25", std::nullopt}, {"noon", std::nullopt},
      {"6:", std::nullopt}, {"", std::nullopt},  {"nan", std::nullopt}, {"6:30:00", std::nullopt},
      // Digits with a point in either part, as far as 24 in all.
      {"6.5:30", 7.0f},    {".5", 0.5f},         {"12.", 12.0f},     {"0:1440", 24.0f},  {"00:00", 0.0f},
      {"0:1440.5", std::nullopt}, {"1.2.3", std::nullopt}, {".", std::nullopt}, {":", std::nullopt},
      // No sign, exponent or word, whatever the value would be.
      {"12:-1", std::nullopt}, {"-0:00", std::nullopt}, {"+6:00", std::nullopt}, {"6:+30", std::nullopt},
      {"1e-45:00", std::nullopt}, {"12:1e-45", std::nullopt}, {"1e1", std::nullopt}, {"inf", std::nullopt},
      {"6: 30", std::nullopt}, {"1e39:00", std::nullopt},
      // Digits too small for a float to hold are no time either.
      {"0." + std::string(44, '0') + "1", std::nullopt}, {"0." + std::string(60, '0') + "1", std::nullopt},
      {"12:0." + std::string(50, '0') + "1", std::nullopt},
      {std::string(50, '9'), std::nullopt},
  };
  for (const auto& [text, hours] : cases) EXPECT_EQ(parse_clock_time(text), hours) << text;
}

}  // namespace
}  // namespace tarnwick::viewer::options
