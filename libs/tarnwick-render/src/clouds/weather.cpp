/*
 * Turns a weather description, one setting to a line, into a WeatherPreset, and holds the texts of
 * the built-in weathers. parse hands the words of a line to apply, which picks the field by the
 * first word, reads the number and brings it into range; wind lines go to apply_wind for their
 * key=value pairs. The first error ends the reading and comes back as text. Built-in weathers take
 * the same way through parse, but an error in one of them is fatal.
 */
#include "tarnwick/render/clouds/weather.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/render/common/pass_resources.h"
#include "common/line_format.h"

namespace tarnwick::render::clouds {


namespace {

// Settings left out, here the type and base among others, keep what a fresh WeatherPreset holds.
constexpr std::string_view CLEAR = R"(# A blue sky with no cloud but a trace of very high cirrus.
coverage 0
cirrus 0.05
wind speed=5 from=250 gusts=0.25 turbulence=0.3
)";

constexpr std::string_view CALM = R"(# A still, fair day in a sheltered place: a few small cumulus, and the
# ponds almost mirrors.
coverage 0.24
type 0.85
base 1300
thickness 1400
density 1
cirrus 0.2
wind speed=1.8 from=235 gusts=0.5 turbulence=0.4
evolution 0.8
)";

// The weather that build_unfilled starts with, so this text has to parse for the clouds to be made
// at all.
constexpr std::string_view FAIR = R"(# Small, separate cumulus on a clear day, flat-bottomed and heaped on top.
coverage 0.3
type 0.9
base 1200
thickness 1600
density 1
cirrus 0.15
wind speed=7 from=250 gusts=0.45 turbulence=0.45
evolution 1
)";

constexpr std::string_view BROKEN = R"(# Large cumulus, some growing tall, covering most of the sky with gaps
# of blue.
coverage 0.62
type 0.95
base 1000
thickness 2600
density 1.15
cirrus 0.3
wind speed=10 from=240 gusts=0.5 turbulence=0.45
evolution 1.3
)";

constexpr std::string_view OVERCAST = R"(# A low, grey sheet of stratus with only faint texture, hiding the sun.
coverage 0.97
type 0.12
base 600
thickness 900
density 1.3
cirrus 0
wind speed=8 from=220 gusts=0.3 turbulence=0.3
evolution 0.6
)";

// The layer reaches from 800 up to 800 + 7000 = 7800. Of the built-in texts, this one alone sets
// rain and thunder.
constexpr std::string_view STORM = R"(# Towering cumulonimbus kilometres deep: dark bases, rain, and anvils of
# cirrus.
coverage 0.85
type 1
base 800
thickness 7000
density 2
cirrus 0.6
wind speed=16 from=230 gusts=0.85 turbulence=0.7
evolution 2
rain 1
thunder 3
)";

constexpr std::string_view CIRRUS = R"(# A high, fibrous veil ahead of a front, with no low cloud.
coverage 0.04
type 0.9
cirrus 0.75
wind speed=20 from=260 gusts=0.35 turbulence=0.3
)";

// The descriptions name a bad word as it stands, without quotes.
Expected<float, std::string> number(std::string_view word) {
  // The number is read from a copy, so that the message can still name the whole word.
  std::string_view rest = word;
  if (auto value = preset::read_number(rest)) return *value;
  return unexpected(fmt::format("{} is not a number", excerpt(word)));
}

// The field a one-number keyword sets, and the range it is brought into.
struct OneNumber {
  std::string_view keyword;
  float WeatherPreset::*field;
  float low;
  float high;
};

// The largest finite f32: clamping to it also turns an infinite value into a finite one.
constexpr float UNBOUNDED = 3.4028235e38f;

// Values out of range are clamped, not refused: coverage 1.4 becomes 1 and thickness 40 becomes
// 100. The lower limit on thickness keeps the top of the layer above its base.
constexpr std::array<OneNumber, 9> ONE_NUMBER = {{
    {"coverage", &WeatherPreset::coverage, 0.0f, 1.0f},
    {"type", &WeatherPreset::cloud_type, 0.0f, 1.0f},
    {"cirrus", &WeatherPreset::cirrus, 0.0f, 1.0f},
    {"rain", &WeatherPreset::rain, 0.0f, 1.0f},
    {"base", &WeatherPreset::base, 0.0f, UNBOUNDED},
    {"density", &WeatherPreset::density, 0.0f, UNBOUNDED},
    {"evolution", &WeatherPreset::evolution, 0.0f, UNBOUNDED},
    {"thunder", &WeatherPreset::thunder, 0.0f, UNBOUNDED},
    {"thickness", &WeatherPreset::thickness, 100.0f, UNBOUNDED},
}};

Expected<void, std::string> apply_wind(WeatherPreset& preset, const std::vector<std::string_view>& words) {
  // Starts past the keyword itself. Pairs are applied in turn, so the last of a repeated key wins,
  // and a line with no pairs changes nothing.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto pair = text::split_key_value(words[i]);
    if (!pair) return unexpected(fmt::format("expected key=value, found {}", excerpt(words[i])));
    // The key is matched before the value is read.
    float WeatherPreset::*field = nullptr;
    // These limits stay for `from`: an angle such as -90 is kept as it is, since wind_vector and
    // blend_weather cope with angles outside one turn.
    float low = -UNBOUNDED, high = UNBOUNDED;
    if (pair->first == "speed") {
      field = &WeatherPreset::wind_speed;
      low = 0.0f;
    } else if (pair->first == "from") {
      field = &WeatherPreset::wind_from;
    } else if (pair->first == "gusts" || pair->first == "turbulence") {
      field = pair->first == "gusts" ? &WeatherPreset::gusts : &WeatherPreset::turbulence;
      low = 0.0f;
      high = 1.0f;
    } else {
      return unexpected(fmt::format("unknown wind setting {}", excerpt(pair->first)));
    }
    auto value = number(pair->second);
    if (!value) return unexpected(value.error());
    preset.*field = std::clamp(*value, low, high);
  }
  return {};
}

Expected<void, std::string> apply(WeatherPreset& preset, const std::vector<std::string_view>& words) {
  // Needs at least one word. An unknown keyword falls through the table to the error at the end.
  const std::string_view keyword = words[0];
  if (keyword == "wind") return apply_wind(preset, words);
  for (const auto& one : ONE_NUMBER) {
    if (one.keyword != keyword) continue;
    // Refuses a missing number as well as a second one.
    if (words.size() != 2) return unexpected(fmt::format("{} takes one number", keyword));
    auto value = number(words[1]);
    if (!value) return unexpected(value.error());
    preset.*one.field = std::clamp(*value, one.low, one.high);
    return {};
  }
  return unexpected(fmt::format("unknown setting {}", excerpt(keyword)));
}

}  // namespace

Expected<WeatherPreset, std::string> WeatherPreset::parse(std::string_view description) {
  // An error drops this preset whole, so settings applied before the bad line never reach the
  // caller.
  WeatherPreset preset;
  auto read = line_format::for_each_line(description, [&](const auto& words) { return apply(preset, words); });
  if (!read) return unexpected(read.error());
  return preset;
}

std::optional<std::string_view> WeatherPreset::built_in_text(std::string_view name) {
  // In the order of WEATHER_NAMES, with which it is matched by index: a new name needs its text at
  // the same place here.
  constexpr std::array<std::string_view, 7> TEXTS = {CLEAR, CALM, FAIR, BROKEN, OVERCAST, STORM, CIRRUS};
  for (std::size_t i = 0; i < WEATHER_NAMES.size(); ++i) {
    if (WEATHER_NAMES[i] == name) return TEXTS[i];
  }
  return std::nullopt;
}

std::optional<WeatherPreset> WeatherPreset::built_in(std::string_view name) {
  // An unknown name gives no text, which is passed on as it is; a text that does not parse is
  // reported through fail_built_in.
  return line_format::parse_built_in(name, built_in_text(name), parse, fail_built_in);
}

void WeatherPreset::fail_built_in(std::string_view name, std::string_view error) {
  fatal("built-in weather {}: {}", name, error);
}

}  // namespace tarnwick::render::clouds
