#pragma once
// Weather descriptions: the clouds' cover, kind, height, depth and density,
// high cirrus, the wind with its gusts and turbulence, how fast the clouds
// evolve, rain and thunder. A short line-based text read into a
// WeatherPreset; seven weathers are built in.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::clouds {

// A field a description does not name keeps the default given here. The
// defaults are the built-in "fair" except gusts and turbulence (0.45 there).
struct WeatherPreset {
  float coverage = 0.3f;      // share of the sky, 0 to 1
  float cloud_type = 0.9f;    // stratus 0 to cumulus 1
  float base = 1200.0f;       // cloud base, metres, >= 0
  float thickness = 1600.0f;  // cloud layer depth, metres, >= 100
  float density = 1.0f;       // a factor, >= 0
  float cirrus = 0.15f;       // 0 to 1
  float wind_speed = 7.0f;    // m/s, >= 0
  float wind_from = 250.0f;   // compass degrees, as written
  float gusts = 0.4f;         // 0 to 1
  float turbulence = 0.4f;    // 0 to 1
  float evolution = 1.0f;     // a factor, >= 0
  float rain = 0.0f;          // 0 to 1
  float thunder = 0.0f;       // strikes a minute, >= 0

  // Reads a whole description; the error is "line N: message". Values out
  // of range are brought to the nearest end of the range.
  static Expected<WeatherPreset, std::string> parse(std::string_view text);

  // The built-in weather of that name (matched exactly), parsed; none for
  // any other name. A built-in text that fails to parse ends the run.
  static std::optional<WeatherPreset> built_in(std::string_view name);

  // The text of a built-in weather, none for any other name.
  static std::optional<std::string_view> built_in_text(std::string_view name);

  // Ends the run: "built-in weather NAME: ERROR".
  [[noreturn]] static void fail_built_in(std::string_view name, std::string_view error);

  friend bool operator==(const WeatherPreset&, const WeatherPreset&) = default;
};
static_assert(sizeof(WeatherPreset) == 13 * sizeof(float));

// The built-in names in the order the weather key steps through them.
inline constexpr std::array<std::string_view, 7> WEATHER_NAMES = {"clear",    "calm",  "fair",  "broken",
                                                                  "overcast", "storm", "cirrus"};

}  // namespace tarnwick::render::clouds
