/*
 * Turns text descriptions of water into OceanPreset values and holds four ready-made texts. parse
 * passes each line's words to apply, which overwrites just the fields that the keyword names, so
 * fields left out keep the defaults of OceanPreset and a repeated keyword replaces the earlier
 * value. Errors travel back as plain strings, while a broken built-in text goes to fail_built_in.
 */
#include "tarnwick/render/ocean/mod.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/render/common/pass_resources.h"
#include "common/line_format.h"

namespace tarnwick::render::ocean {


namespace {

// Each of the four texts names every keyword that apply knows, so none of them leans on the
// defaults.
constexpr std::string_view COASTAL = R"(# Coastal water: green-blue over a sandy shelf, with a moderate swell
# running in from the open sea to the east. The default.
absorption 0.40 0.09 0.07  # per metre
scattering 0.010 0.018 0.016  # per metre
turbidity 0.2
foam 1
choppiness 0.85
swell height=0.6 period=10 from=100
fetch 30  # km of open water the wind blows across
)";

constexpr std::string_view CLEAR = R"(# Tropical water, nearly pure: turquoise over sand and deep blue beyond,
# with a low swell.
absorption 0.35 0.06 0.015
scattering 0.002 0.004 0.007
turbidity 0
foam 1
choppiness 0.8
swell height=0.4 period=9 from=120
fetch 50
)";

constexpr std::string_view OCEAN = R"(# The deep open sea: dark blue, a long swell from distant storms and
# hundreds of kilometres of fetch.
absorption 0.38 0.07 0.03
scattering 0.003 0.006 0.008
turbidity 0
foam 1
choppiness 0.9
swell height=1.5 period=13 from=250
fetch 500
)";

constexpr std::string_view MURKY = R"(# A sheltered harbour: brown-green with silt, over a short reach of water.
absorption 0.60 0.30 0.40
scattering 0.060 0.080 0.050
turbidity 0.8
foam 0.8
choppiness 0.8
swell height=0 period=8 from=0
fetch 5
)";

// The descriptions name a bad word as it stands, without quotes.
Expected<float, std::string> number(std::string_view word) {
  // read_number works on this copy, so word stays whole for the message.
  std::string_view rest = word;
  if (auto value = preset::read_number(rest)) return *value;
  return unexpected(fmt::format("{} is not a number", excerpt(word)));
}

// Applies one line's words (keyword first) to the preset.
Expected<void, std::string> apply(OceanPreset& preset, const std::vector<std::string_view>& words) {
  // The caller must pass at least one word; count leaves the keyword out.
  const std::string_view keyword = words[0];
  const std::size_t count = words.size() - 1;
  if (keyword == "absorption" || keyword == "scattering") {
    if (count != 3) return unexpected(fmt::format("{} takes three numbers: red, green and blue", keyword));
    // The three values are gathered here first, so a bad blue leaves the preset's colour
    // untouched.
    glm::vec3 rgb{0.0f};
    for (int i = 0; i < 3; ++i) {
      auto value = number(words[static_cast<std::size_t>(i) + 1]);
      if (!value) return unexpected(value.error());
      rgb[i] = std::max(*value, 0.0f);
    }
    (keyword == "absorption" ? preset.absorption : preset.scattering) = rgb;
    return {};
  }
  if (keyword == "turbidity" || keyword == "choppiness" || keyword == "foam" || keyword == "fetch") {
    if (count != 1) return unexpected(fmt::format("{} takes one number", keyword));
    auto value = number(words[1]);
    if (!value) return unexpected(value.error());
    // Values out of range are pulled in rather than refused: turbidity 1.4 becomes 1, and fetch 0
    // becomes 0.1.
    if (keyword == "turbidity") preset.turbidity = std::clamp(*value, 0.0f, 1.0f);
    else if (keyword == "choppiness") preset.choppiness = std::clamp(*value, 0.0f, 1.0f);
    else if (keyword == "foam") preset.foam = std::max(*value, 0.0f);
    else preset.fetch = std::max(*value, 0.1f);
    return {};
  }
  if (keyword == "swell") {
    // Settings may come in any order, and those left out keep their values. An error partway
    // leaves the earlier ones applied, but parse then drops the whole preset.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto pair = text::split_key_value(words[i]);
      if (!pair) return unexpected(fmt::format("expected key=value, found {}", excerpt(words[i])));
      // The value is read before the key is matched.
      auto value = number(pair->second);
      // So depth=abc is reported as a bad number, not as an unknown setting.
      if (!value) return unexpected(value.error());
      // A period below 1 becomes 1, as it is later used as a divisor. The from angle is kept as
      // given, without wrapping.
      if (pair->first == "height") preset.swell_height = std::max(*value, 0.0f);
      else if (pair->first == "period") preset.swell_period = std::max(*value, 1.0f);
      else if (pair->first == "from") preset.swell_from = *value;
      else return unexpected(fmt::format("unknown swell setting {}", excerpt(pair->first)));
    }
    return {};
  }
  return unexpected(fmt::format("unknown setting {}", excerpt(keyword)));
}

}  // namespace

Expected<OceanPreset, std::string> OceanPreset::parse(std::string_view description) {
  OceanPreset preset;
  auto read = line_format::for_each_line(description, [&](const auto& words) { return apply(preset, words); });
  if (!read) return unexpected(read.error());
  return preset;
}

// The views point at constants, so they stay valid as long as the program runs. Names must match
// exactly, case included.
std::optional<std::string_view> OceanPreset::built_in_text(std::string_view name) {
  if (name == "coastal") return COASTAL;
  if (name == "clear") return CLEAR;
  if (name == "ocean") return OCEAN;
  if (name == "murky") return MURKY;
  return std::nullopt;
}

std::optional<OceanPreset> OceanPreset::built_in(std::string_view name) {
  return line_format::parse_built_in(name, built_in_text(name), parse, fail_built_in);
}

// Dereferences without a check, so built_in_text must go on knowing "coastal" and that text must
// parse.
OceanPreset OceanPreset::default_preset() { return *built_in("coastal"); }

void OceanPreset::fail_built_in(std::string_view name, std::string_view error) {
  fatal("built-in ocean {}: {}", name, error);
}

}  // namespace tarnwick::render::ocean
