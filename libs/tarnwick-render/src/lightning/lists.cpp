/*
 * Turns random numbers into a bolt's flash times and packs its segments for the GPU. Generator and
 * running time are passed by reference, so consecutive calls continue one sequence.
 */
#include "tarnwick/render/lightning/lists.h"

#include <algorithm>

namespace tarnwick::render::lightning {

float Xorshift64Star::next_unit() {
  // A state of zero would stay zero forever, so the seed must be nonzero.
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  // The shift keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1).
  return static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 40) * (1.0f / 16777216.0f);
}

std::vector<Segment> segment_records(std::span<const BoltSegment> segments, std::size_t limit) {
  std::vector<Segment> out;
  const std::size_t count = std::min(limit, segments.size());
  out.reserve(count);
  for (const BoltSegment& s : segments.first(count)) {
    out.push_back(Segment{glm::vec4(s.upper, s.width), glm::vec4(s.lower, s.brightness)});
  }
  return out;
}

std::vector<TimedStrength> stroke_times(float& time, Xorshift64Star& generator, std::uint32_t first,
                                        std::uint32_t end) {
  std::vector<TimedStrength> out;
  for (std::uint32_t k = first; k < end; ++k) {
    float strength = 1.0f;
    // The first stroke has full strength and draws only its gap; later ones first draw a strength
    // from 0.4 to just under 0.9.
    if (k > 0) strength = 0.4f + 0.49999997f * generator.next_unit();
    const float gap = 0.03f + 0.06f * generator.next_unit();
    out.push_back({time, strength});
    time += gap;
  }
  return out;
}

std::vector<TimedStrength> flicker_times(float& time, Xorshift64Star& generator, std::uint32_t first,
                                         std::uint32_t end) {
  std::vector<TimedStrength> out;
  for (std::uint32_t k = first; k < end; ++k) {
    const float u1 = generator.next_unit();
    const float u2 = generator.next_unit();
    out.push_back({time, 0.5f + 0.5f * u1});
    time += 0.08f + 0.17f * u2;
  }
  return out;
}

}  // namespace tarnwick::render::lightning
