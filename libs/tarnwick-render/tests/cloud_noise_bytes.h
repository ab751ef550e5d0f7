#pragma once
// The clouds' baked noise read back as bytes, for comparing one bake with
// another.

#include <cstddef>
#include <vector>

#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/gpu.h"

namespace tarnwick::render::testing {

// The noise's three textures and its coverage table as bytes.
inline std::vector<std::byte> noise_bytes(const gpu::GpuContext& context, const clouds::Clouds& c) {
  std::vector<std::byte> all;
  const auto add = [&](std::vector<std::byte> part) { all.insert(all.end(), part.begin(), part.end()); };
  add(bake_cache::read_texture(context, c.shape_noise.get(), clouds::SHAPE_NOISE_SIZE, clouds::SHAPE_NOISE_SIZE,
                               clouds::SHAPE_NOISE_SIZE, 4));
  add(bake_cache::read_texture(context, c.detail_noise.get(), clouds::DETAIL_NOISE_SIZE, clouds::DETAIL_NOISE_SIZE,
                               clouds::DETAIL_NOISE_SIZE, 4));
  add(bake_cache::read_texture(context, c.weather_map.texture.get(), clouds::WEATHER_MAP_SIZE,
                               clouds::WEATHER_MAP_SIZE, 1, 4));
  add(bake_cache::read_buffer(context, c.coverage_cdf.get(), clouds::COVERAGE_BINS * 4));
  return all;
}

}  // namespace tarnwick::render::testing
