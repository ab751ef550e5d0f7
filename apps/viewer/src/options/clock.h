#pragma once
// The day clock: the sun and moon follow the hour, and the hours roll over
// into the next day of the year.

#include <optional>
#include <string_view>

#include "tarnwick/render/sky/mod.h"

namespace tarnwick::viewer::options {

struct TimeOfDay {
  render::sky::SkyLighting sky;  // the base each moment's sky is made from
  float day = 172.0f;            // day of the year, 1 to 365 once a day boundary is crossed
  float hour = 10.0f;            // 0 <= hour < 24 after any advance
  float latitude = 38.0f;        // degrees
  float turn = 0.0f;             // radians
  float day_length = 0.0f;       // seconds for 24 hours of the clock; 0 or less: the clock stands still

  // Moves the clock on by dt seconds (back for a negative dt) and gives the
  // sky of the new moment.
  render::sky::SkyLighting advance(float dt);
};

// "HH:MM" (hours + minutes / 60) or plain hours, each part digits with an
// optional point (7.5 is half past seven); none for a sign, an exponent, a
// word, a part too small for a float to hold, or a result past 24. The
// minutes have no range of their own (23:60 is 24.0).
std::optional<float> parse_clock_time(std::string_view text);

}  // namespace tarnwick::viewer::options
