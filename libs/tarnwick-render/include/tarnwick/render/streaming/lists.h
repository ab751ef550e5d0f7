#pragma once
// Streaming's collectors: the small operations that walk an input in order
// and return a new list of what qualifies, converted (empty when nothing
// does): the residency's free slots and candidate pages, the pages' cluster
// records, and the texture layers wanted, their loads and the one to step
// down. None keeps state beyond the running values its caller passes in.
//
// Indices into tables are checked: one outside its table is a broken internal
// rule (fatal), except where a function says the element is skipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/streaming/load_request.h"
#include "tarnwick/render/streaming/texture_layer.h"

namespace tarnwick::render::streaming {
class Residency;
}

namespace tarnwick::render {

namespace residency {

// One stack of free slots per band: base + n - 1 down to base (so that taking
// from the end gives the lowest slot first), the base then advancing by n. A
// band of size 0, or one whose end would pass 32 bits, gets an empty stack
// (and the base stays).
std::vector<std::vector<std::uint32_t>> free_slot_stacks(std::span<const std::uint32_t> sizes, std::uint32_t& base);

// For each band of [first, end): its free-slot count less `keep`, at least 0.
std::vector<std::uint32_t> band_headroom(std::span<const std::vector<std::uint32_t>> free_slots, std::uint32_t keep,
                                         std::uint32_t first, std::uint32_t end);

// (score, page) for each page, in list order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> scored_pages(std::vector<std::uint32_t> pages,
                                                                  std::span<const std::uint32_t> scores);

// Every value a walk yields, until it yields none (the idle pages of
// next_idle_page, the (score, page) pairs of next_displaceable_page).
template <class Walk>
auto collect_walk(Walk&& next) {
  using Item = typename decltype(next())::value_type;
  std::vector<Item> out;
  while (auto item = next()) out.push_back(std::move(*item));
  return out;
}

// The arrived pages gone stale by `tick`, ascending: every page that
// next_idle_page yields.
std::vector<std::uint32_t> idle_pages(const streaming::Residency& residency, std::uint32_t tick);

// The installed pages that a page wanted at `wanted` may displace, with
// their scores, in ascending page order: every (score, page) that
// next_displaceable_page yields.
std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_candidates(const streaming::Residency& residency,
                                                                        std::uint32_t tick, std::uint32_t wanted);

}  // namespace residency

namespace streaming {

inline constexpr std::size_t CLUSTER_RECORD_SIZE = gpu::CLUSTER_RECORD_SIZE;
using ClusterRecordBytes = std::array<std::byte, CLUSTER_RECORD_SIZE>;

// The 48-byte cluster records of an arrived page (length / record_size of
// them). Any other record size, with at least one record, or a size of 0, is a
// broken internal rule.
std::vector<ClusterRecordBytes> read_cluster_records(std::span<const std::byte> bytes, std::size_t record_size);

// For texture layer a + i of [first, end): the page-request word stored for
// it from the end backwards (index count - 1 - layer), times five thirds, as
// a u32 with saturation.
std::vector<std::uint32_t> wanted_texture_edges(std::span<const std::uint32_t> words, std::uint32_t first,
                                                std::uint32_t end);

}  // namespace streaming

namespace textures {

// The layers of [first, end) that some view wants (a wanted edge above 0).
std::vector<std::uint32_t> indices_with_levels(std::span<const TextureLayerState> layers, std::uint32_t first,
                                               std::uint32_t end);

// A load per chosen (texture, level) whose entry levels_per_texture x texture
// + level lies in `level_ranges`: that file range, the texture-level key, not
// a page. Pairs past the table are skipped.
std::vector<streaming::LoadRequest> load_requests(std::span<const std::pair<std::uint32_t, std::uint32_t>> chosen,
                                                  std::uint32_t levels_per_texture,
                                                  std::span<const streaming::ByteRange> level_ranges);

// Frames without use after which a layer counts as unused.
inline constexpr std::uint32_t UNUSED_FRAMES = 121;

// Among the layers of [first, end) held at the top tier, the one to step down
// first: one unused for UNUSED_FRAMES or more before one used since, then the
// smaller wanted edge, then the older last use; of full equals the earlier
// (or `chosen`, the choice so far) stays. None when no layer qualifies.
std::optional<std::uint32_t> pick_step_down(std::span<const TextureLayerState> layers, std::uint32_t first,
                                            std::uint32_t end, std::uint32_t frame,
                                            std::optional<std::uint32_t> chosen = std::nullopt);

}  // namespace textures

}  // namespace tarnwick::render
