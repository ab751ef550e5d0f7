// Weather descriptions from anywhere: a record within its ranges, or a
// line's message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/render/clouds/weather.h"

namespace {

bool within(float v, float low, float high) { return v >= low && v <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto preset = tarnwick::render::clouds::WeatherPreset::parse(text);
  if (!preset) {
    if (preset.error().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  const auto& p = *preset;
  if (!within(p.coverage, 0, 1) || !within(p.cloud_type, 0, 1) || !within(p.cirrus, 0, 1) || !within(p.rain, 0, 1) ||
      !within(p.gusts, 0, 1) || !within(p.turbulence, 0, 1) || !(p.base >= 0) || !(p.density >= 0) ||
      !(p.evolution >= 0) || !(p.thunder >= 0) || !(p.thickness >= 100) || !(p.wind_speed >= 0) ||
      p.wind_from != p.wind_from) {
    std::abort();
  }
  return 0;
}
