#pragma once
// Frame-data collectors: the small operations that walk an input in order and
// return a new list of what qualifies, converted (empty when nothing does).
// Each belongs to the module its namespace names; they are gathered here
// because they share one shape. None keeps state beyond the running values
// its caller passes in (a texel total, a slot base, a time, a generator).
//
// Indices into tables are checked: one outside its table is a broken internal
// rule (fatal), except where a function says the element is skipped.

#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/streaming/load_request.h"
#include "tarnwick/render/streaming/texture_layer.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::streaming {
class Residency;
}

namespace tarnwick::render {

namespace skin {

// For each listed skeleton, the running texel total before it; the total
// then grows by three texels per bone of that skeleton.
std::vector<std::uint32_t> bone_offsets(std::span<const std::uint32_t> skeletons,
                                        std::span<const std::uint32_t> bone_counts, std::uint32_t& total);

}  // namespace skin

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

namespace scene {

inline constexpr std::uint64_t PAGE_SLOT_BYTES = 131'072;
inline constexpr std::uint32_t MAX_BANDS = 8;

// One buffer "page pool, spare" per band of [first, end) (band numbers below
// 8), of max(slots, 1) page slots, usable as storage and copy destination.
// `band_slots` is indexed by band number.
std::vector<webgpu::Buffer> spare_pools(const gpu::GpuContext& context, std::span<const std::uint32_t> band_slots,
                                        std::uint32_t first, std::uint32_t end);

}  // namespace scene

namespace lightning {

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

}  // namespace lightning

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

}  // namespace textures

namespace particles {

inline constexpr std::size_t EFFECT_SLOTS = 64;
inline constexpr std::uint8_t SLOT_LIVE = 1;

// The listed slot numbers whose state is live.
std::vector<std::uint32_t> drawn_effects(std::span<const std::uint32_t> slots,
                                         std::span<const std::uint8_t, EFFECT_SLOTS> states);

// The slot numbers of [first, end) whose state is live.
std::vector<std::uint32_t> live_effects(std::span<const std::uint8_t, EFFECT_SLOTS> states, std::uint32_t first,
                                        std::uint32_t end);

}  // namespace particles

namespace shadow {

inline constexpr std::uint32_t CASCADES = 4;

// The 16-byte entries (bounding spheres) of the cascades of [first, end)
// whose draw flag is set, in cascade order.
std::vector<glm::vec4> cascades_to_draw(const std::array<std::uint8_t, CASCADES>& flags, std::uint32_t first,
                                        std::uint32_t end, const std::array<glm::vec4, CASCADES>& entries);

}  // namespace shadow

}  // namespace tarnwick::render
