// Ocean descriptions from anywhere: a record within its ranges, or a line's
// message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/render/ocean/mod.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto preset = tarnwick::render::ocean::OceanPreset::parse(text);
  if (!preset) {
    if (preset.error().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  const auto& p = *preset;
  for (int i = 0; i < 3; ++i) {
    if (!(p.absorption[i] >= 0.0f) || !(p.scattering[i] >= 0.0f)) std::abort();
  }
  if (!(p.turbidity >= 0.0f && p.turbidity <= 1.0f) || !(p.choppiness >= 0.0f && p.choppiness <= 1.0f) ||
      !(p.foam >= 0.0f) || !(p.swell_height >= 0.0f) || !(p.swell_period >= 1.0f) || !(p.fetch >= 0.1f) ||
      p.swell_from != p.swell_from) {
    std::abort();
  }
  return 0;
}
