#pragma once
// Ocean descriptions: how a body of water absorbs and scatters light, its
// foam and chop, the swell coming in from afar and the wind's fetch. A short
// line-based text read into an OceanPreset; four descriptions are built in.

#include <glm/vec3.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::ocean {

// A field a description does not name keeps its coastal value.
struct OceanPreset {
  glm::vec3 absorption{0.40f, 0.09f, 0.07f};     // per metre, red, green, blue; each >= 0
  glm::vec3 scattering{0.010f, 0.018f, 0.016f};  // per metre; each >= 0
  float turbidity = 0.2f;                        // 0 to 1
  float foam = 1.0f;                             // a factor, >= 0
  float choppiness = 0.85f;                      // share of sideways displacement, 0 to 1
  float swell_height = 0.6f;                     // metres, >= 0
  float swell_period = 10.0f;                    // seconds, >= 1
  float swell_from = 100.0f;                     // compass degrees, as written
  float fetch = 30.0f;                           // km of open water, >= 0.1

  // Reads a whole description; the error is "line N: message". Values out
  // of range are brought to the nearest end of the range.
  static Expected<OceanPreset, std::string> parse(std::string_view text);

  // The built-in description of that name (matched exactly), parsed; none
  // for any other name. A built-in text that fails to parse ends the run.
  static std::optional<OceanPreset> built_in(std::string_view name);

  // The text of a built-in description, none for any other name.
  static std::optional<std::string_view> built_in_text(std::string_view name);

  // The default description: the built-in "coastal".
  static OceanPreset default_preset();

  // Ends the run: "built-in ocean NAME: ERROR".
  [[noreturn]] static void fail_built_in(std::string_view name, std::string_view error);

  friend bool operator==(const OceanPreset&, const OceanPreset&) = default;
};
static_assert(sizeof(OceanPreset) == 13 * sizeof(float));

// The built-in names, in the order they are listed to the user.
inline constexpr std::array<std::string_view, 4> OCEAN_NAMES = {"coastal", "clear", "ocean", "murky"};

}  // namespace tarnwick::render::ocean
