#include "tarnwick/render/common/frame_lists.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/render/streaming/residency.h"

#include "gpu_objects.h"

namespace tarnwick::render {
namespace {

void check_range(std::uint32_t first, std::uint32_t end, std::size_t size, std::string_view what) {
  if (first > end || end > size) fatal("{} range {}..{} outside 0..{}", what, first, end, size);
}

}  // namespace

namespace skin {

std::vector<std::uint32_t> bone_offsets(std::span<const std::uint32_t> skeletons,
                                        std::span<const std::uint32_t> bone_counts, std::uint32_t& total) {
  std::vector<std::uint32_t> out;
  out.reserve(skeletons.size());
  for (std::uint32_t skeleton : skeletons) {
    if (skeleton >= bone_counts.size()) fatal("skeleton {} of {}", skeleton, bone_counts.size());
    out.push_back(total);
    total += 3 * bone_counts[skeleton];
  }
  return out;
}

}  // namespace skin

namespace residency {

std::vector<std::vector<std::uint32_t>> free_slot_stacks(std::span<const std::uint32_t> sizes, std::uint32_t& base) {
  std::vector<std::vector<std::uint32_t>> stacks;
  stacks.reserve(sizes.size());
  for (std::uint32_t n : sizes) {
    std::vector<std::uint32_t>& stack = stacks.emplace_back();
    if (n == 0 || n > std::numeric_limits<std::uint32_t>::max() - base) continue;
    stack.reserve(n);
    for (std::uint32_t slot = base + n; slot > base; --slot) stack.push_back(slot - 1);
    base += n;
  }
  return stacks;
}

std::vector<std::uint32_t> band_headroom(std::span<const std::vector<std::uint32_t>> free_slots, std::uint32_t keep,
                                         std::uint32_t first, std::uint32_t end) {
  check_range(first, end, free_slots.size(), "band");
  std::vector<std::uint32_t> out;
  for (std::uint32_t band = first; band < end; ++band) {
    const std::size_t free = free_slots[band].size();
    out.push_back(free > keep ? static_cast<std::uint32_t>(std::min<std::size_t>(free - keep, UINT32_MAX)) : 0);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> scored_pages(std::vector<std::uint32_t> pages,
                                                                  std::span<const std::uint32_t> scores) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(pages.size());
  for (std::uint32_t page : pages) {
    if (page >= scores.size()) fatal("page {} of {} scored", page, scores.size());
    out.emplace_back(scores[page], page);
  }
  return out;
}

std::vector<std::uint32_t> idle_pages(const streaming::Residency& residency, std::uint32_t tick) {
  IdleWalk walk = idle_walk(residency, tick);
  return collect_walk([&] { return next_idle_page(walk); });
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_candidates(const streaming::Residency& residency,
                                                                        std::uint32_t tick, std::uint32_t wanted) {
  DisplaceableWalk walk = displaceable_walk(residency, tick, wanted);
  return collect_walk([&] { return next_displaceable_page(walk); });
}

}  // namespace residency

namespace streaming {

std::vector<ClusterRecordBytes> read_cluster_records(std::span<const std::byte> bytes, std::size_t record_size) {
  if (record_size == 0) fatal("pod_read_unaligned");
  const std::size_t count = bytes.size() / record_size;
  if (count == 0) return {};
  if (record_size != CLUSTER_RECORD_SIZE) fatal("pod_read_unaligned");
  std::vector<ClusterRecordBytes> records(count);
  std::memcpy(records.data(), bytes.data(), count * CLUSTER_RECORD_SIZE);
  return records;
}

std::vector<std::uint32_t> wanted_texture_edges(std::span<const std::uint32_t> words, std::uint32_t first,
                                                std::uint32_t end) {
  check_range(first, end, words.size(), "texture layer");
  std::vector<std::uint32_t> edges;
  edges.reserve(end - first);
  for (std::uint32_t layer = first; layer < end; ++layer) {
    const float word = static_cast<float>(words[words.size() - 1 - layer]);
    edges.push_back(saturating_cast<std::uint32_t>(word * 1.6666666f));
  }
  return edges;
}

}  // namespace streaming

namespace scene {

std::vector<webgpu::Buffer> spare_pools(const gpu::GpuContext& context, std::span<const std::uint32_t> band_slots,
                                        std::uint32_t first, std::uint32_t end) {
  if (end > MAX_BANDS) fatal("spare band {} past the last of {} bands", end - 1, MAX_BANDS);
  check_range(first, end, band_slots.size(), "spare band");
  std::vector<webgpu::Buffer> pools;
  for (std::uint32_t band = first; band < end; ++band) {
    pools.push_back(objects::buffer(context, "page pool, spare",
                                    std::uint64_t{std::max<std::uint32_t>(band_slots[band], 1)} * PAGE_SLOT_BYTES,
                                    WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst));
  }
  return pools;
}

}  // namespace scene

namespace lightning {

float Xorshift64Star::next_unit() {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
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

}  // namespace lightning

namespace textures {

std::vector<std::uint32_t> indices_with_levels(std::span<const TextureLayerState> layers, std::uint32_t first,
                                               std::uint32_t end) {
  check_range(first, end, layers.size(), "texture layer");
  std::vector<std::uint32_t> out;
  for (std::uint32_t layer = first; layer < end; ++layer) {
    if (layers[layer].wanted != 0) out.push_back(layer);
  }
  return out;
}

std::vector<streaming::LoadRequest> load_requests(std::span<const std::pair<std::uint32_t, std::uint32_t>> chosen,
                                                  std::uint32_t levels_per_texture,
                                                  std::span<const streaming::ByteRange> level_ranges) {
  std::vector<streaming::LoadRequest> out;
  for (const auto& [texture, level] : chosen) {
    const std::uint64_t at = std::uint64_t{levels_per_texture} * texture + level;
    if (at >= level_ranges.size()) continue;
    const streaming::ByteRange range = level_ranges[at];
    out.push_back(streaming::LoadRequest{std::nullopt, range.start, range.end,
                                         streaming::texture_level_key(texture, level), false});
  }
  return out;
}

}  // namespace textures

namespace particles {

std::vector<std::uint32_t> drawn_effects(std::span<const std::uint32_t> slots,
                                         std::span<const std::uint8_t, EFFECT_SLOTS> states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot : slots) {
    if (slot >= EFFECT_SLOTS) fatal("effect slot {} of {}", slot, EFFECT_SLOTS);
    if (states[slot] == SLOT_LIVE) out.push_back(slot);
  }
  return out;
}

std::vector<std::uint32_t> live_effects(std::span<const std::uint8_t, EFFECT_SLOTS> states, std::uint32_t first,
                                        std::uint32_t end) {
  check_range(first, end, EFFECT_SLOTS, "effect slot");
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot = first; slot < end; ++slot) {
    if (states[slot] == SLOT_LIVE) out.push_back(slot);
  }
  return out;
}

}  // namespace particles

namespace shadow {

std::vector<glm::vec4> cascades_to_draw(const std::array<std::uint8_t, CASCADES>& flags, std::uint32_t first,
                                        std::uint32_t end, const std::array<glm::vec4, CASCADES>& entries) {
  check_range(first, end, CASCADES, "cascade");
  std::vector<glm::vec4> out;
  for (std::uint32_t c = first; c < end; ++c) {
    if (flags[c] != 0) out.push_back(entries[c]);
  }
  return out;
}

}  // namespace shadow

}  // namespace tarnwick::render
