#pragma once
// The band plan of a page pool too large for one storage binding: the sizes
// of its eight bands (near, middle, far, spare 0 to spare 4) in 128 KiB
// slots, and how many cluster records the first cluster binding holds.

#include <array>
#include <cstdint>

#include "tarnwick/render/shaders.h"

namespace tarnwick::render::regions {

inline constexpr std::uint32_t BAND_COUNT = 8;
inline constexpr std::uint32_t FIRST_SPARE_BAND = 3;

struct RegionPlan {
  std::array<std::uint32_t, BAND_COUNT> sizes{};
  std::uint32_t cluster_chunk = 0;

  std::uint32_t total_slots() const {
    std::uint32_t total = 0;
    for (std::uint32_t s : sizes) total += s;
    return total;
  }
  friend bool operator==(const RegionPlan&, const RegionPlan&) = default;
};

// The plan as the shader expansion reads it.
inline shaders::BandPlan band_plan(const RegionPlan& plan) {
  shaders::BandPlan bands;
  bands.banded = true;
  for (std::uint32_t i = 0; i < BAND_COUNT; ++i) bands.sizes[i] = plan.sizes[i];
  bands.cluster_chunk = plan.cluster_chunk;
  return bands;
}

}  // namespace tarnwick::render::regions
