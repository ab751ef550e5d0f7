#pragma once
// The sea state behind the waves: the ocean description in force and the
// one it blends to, and the waves they drive. This is a stand-in: the
// description set last is taken at once and the waves stay calm.

#include <array>
#include <cstdint>

#include "tarnwick/render/clouds/weather.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/waves.h"

namespace tarnwick::render::ocean::spectrum {

// The renderer's ocean, made on the first frame that asks for one.
struct Ocean {
  waves::Waves waves;
  std::array<float, 32> slopes{};  // the unresolved-slope table
  OceanPreset current;
  OceanPreset target;
  OceanPreset start;
  float blend_duration = 0.0f;  // seconds
  float blend_elapsed = 0.0f;
};

// An ocean whose current, target and starting descriptions are `preset`.
Ocean make(const gpu::GpuContext& context, const OceanPreset& preset, std::uint32_t size);

// The frame's sea: makes the waves again when the tile size changed, and
// follows the descriptions.
void update(Ocean& ocean, const gpu::GpuContext& context, const clouds::WeatherPreset& weather, float dt,
            std::uint32_t size);

}  // namespace tarnwick::render::ocean::spectrum
