/*
 * Builds the plain lists that page planning, texture streaming and record loading work from. The
 * functions are free-standing and hold no state between calls, so the caller passes in all that a
 * result depends on. The residency helpers turn free slots, scores and walks over pages into
 * vectors that the planner can sort, trim or loop over while it changes the residency itself. On
 * the texture side, wanted edges are read from the feedback words first, and the levels chosen
 * from them then become byte ranges to load. Page, band and layer numbers that are out of range
 * end in fatal, while a level beyond the range table is skipped.
 */
#include "tarnwick/render/streaming/lists.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/render/streaming/residency.h"

#include "common/ranges.h"

namespace tarnwick::render {

namespace residency {

// Bands take consecutive slot numbers starting at base, and each stack is filled downwards so that
// its back is the band's lowest slot. With base 0 and sizes 3 and 2 the stacks are 2, 1, 0 and 4,
// 3, and base ends at 5.
std::vector<std::vector<std::uint32_t>> free_slot_stacks(std::span<const std::uint32_t> sizes, std::uint32_t& base) {
  std::vector<std::vector<std::uint32_t>> stacks;
  stacks.reserve(sizes.size());
  for (std::uint32_t n : sizes) {
    std::vector<std::uint32_t>& stack = stacks.emplace_back();
    // The empty stack is already in place, so stacks and sizes keep the same index; base stays
    // where it was for the next band.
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
    // The comparison comes before the subtraction because both are unsigned: 5 free with 2 to keep
    // gives 3, and 2 free with 5 to keep gives 0 instead of wrapping.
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
    // The score goes first because the planner's heap compares it first and uses the page only to
    // break ties.
    out.emplace_back(scores[page], page);
  }
  return out;
}

std::vector<std::uint32_t> idle_pages(const streaming::Residency& residency, std::uint32_t tick) {
  IdleWalk walk = idle_walk(residency, tick);
  // The walk is drained before returning, so the planner can erase arrived pages while it loops
  // over the result.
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
  // Fewer bytes than one record give an empty list whatever the record size; the size must match
  // only when there is something to copy. A partial record at the end is left out by the division.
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
    // Layers count back from the last word: of 10 words, layer 0 reads word 9 and layer 2 reads
    // word 7.
    const float word = static_cast<float>(words[words.size() - 1 - layer]);
    edges.push_back(saturating_cast<std::uint32_t>(word * 1.6666666f));
  }
  return edges;
}

}  // namespace streaming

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
    // Widened before multiplying so that a large texture number cannot wrap onto another entry.
    // With 4 levels per texture, level 2 of texture 3 is entry 14.
    const std::uint64_t at = std::uint64_t{levels_per_texture} * texture + level;
    if (at >= level_ranges.size()) continue;
    const streaming::ByteRange range = level_ranges[at];
    out.push_back(streaming::LoadRequest{std::nullopt, range.start, range.end,
                                         streaming::texture_level_key(texture, level), false});
  }
  return out;
}

std::optional<std::uint32_t> pick_step_down(std::span<const TextureLayerState> layers, std::uint32_t first,
                                            std::uint32_t end, std::uint32_t frame,
                                            std::optional<std::uint32_t> chosen) {
  if (first > end || end > layers.size()) fatal("texture layer range {}..{} outside 0..{}", first, end, layers.size());
  if (chosen && *chosen >= layers.size()) fatal("texture layer {} of {}", *chosen, layers.size());
  // Smaller keys step down first: unused before used, then the smaller
  // wanted edge, then the older last use.
  const auto key = [&](const TextureLayerState& l) {
    const std::uint32_t idle = frame > l.last_wanted ? frame - l.last_wanted : 0;
    return std::tuple(idle >= UNUSED_FRAMES ? 0 : 1, l.wanted, l.last_wanted);
  };
  for (std::uint32_t i = first; i < end; ++i) {
    if (!layers[i].at_top) continue;
    // A choice passed in competes with this range, so a search can be carried over several ranges.
    // The strict comparison keeps the earlier choice when keys are equal.
    if (!chosen || key(layers[i]) < key(layers[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace textures

}  // namespace tarnwick::render
