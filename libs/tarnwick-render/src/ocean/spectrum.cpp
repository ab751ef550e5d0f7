#include "tarnwick/render/ocean/spectrum.h"

namespace tarnwick::render::ocean::spectrum {

Ocean make(const gpu::GpuContext& context, const OceanPreset& preset, std::uint32_t size) {
  Ocean o;
  o.waves = waves::build(context, size);
  o.current = preset;
  o.target = preset;
  o.start = preset;
  return o;
}

// Stand-in: the description set last holds at once; the sea stays calm.
void update(Ocean& ocean, const gpu::GpuContext& context, const clouds::WeatherPreset&, float, std::uint32_t size) {
  if (ocean.waves.size != size) ocean.waves = waves::build(context, size);
  ocean.current = ocean.target;
  ocean.blend_elapsed = ocean.blend_duration;
}

}  // namespace tarnwick::render::ocean::spectrum
