#pragma once
// The lightning state's generator, the bolt's segments as GPU records and
// the times of its strokes and flickers.

#include <glm/vec4.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/render/lightning/mod.h"

namespace tarnwick::render::lightning {

// The lightning state's xorshift64* generator.
struct Xorshift64Star {
  std::uint64_t state = 1;

  // One step; a uniform value in [0, 1) from the top 24 bits of the product.
  float next_unit();
};

// The GPU record of a bolt segment (WGSL `Segment`, 32 bytes).
struct Segment {
  glm::vec4 a{0.0f};  // upper end, width
  glm::vec4 b{0.0f};  // lower end, brightness
  friend bool operator==(const Segment&, const Segment&) = default;
};
static_assert(sizeof(Segment) == SEGMENT_SIZE);

// The first min(limit, count) segments as GPU records.
std::vector<Segment> segment_records(std::span<const BoltSegment> segments, std::size_t limit);

struct TimedStrength {
  float time = 0.0f;
  float strength = 0.0f;
  bool operator==(const TimedStrength&) const = default;
};

// The bolt's strokes [first, end): the first at full strength, the others
// 0.4 to 0.9, 0.03 to 0.09 s apart. `time` advances past the last.
std::vector<TimedStrength> stroke_times(float& time, Xorshift64Star& generator, std::uint32_t first,
                                        std::uint32_t end);

// The flash's flickers: 0.5 to 1.0 strong, 0.08 to 0.25 s apart.
std::vector<TimedStrength> flicker_times(float& time, Xorshift64Star& generator, std::uint32_t first,
                                         std::uint32_t end);

}  // namespace tarnwick::render::lightning
