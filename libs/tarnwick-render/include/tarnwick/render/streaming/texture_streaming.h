#pragma once
// Texture streaming: a streamed scene keeps every texture small in the base
// tier and loads larger levels, within the fitted budget, into the middle
// tier (a layer per texture) and the top tier (a few layers at the largest
// edge). The views' wanted edges rank the textures; a texture climbs base ->
// middle -> top and may step back from the top to the middle to free its
// slot, never to the base. Main thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/streaming/load_request.h"
#include "tarnwick/render/streaming/texture_layer.h"
#include "tarnwick/render/vg/texture_budget.h"

namespace tarnwick::render::textures {

// Texture-level loads in flight at once.
inline constexpr std::uint32_t MAX_IN_FLIGHT = 4;
// Levels one texture may ask for in one read-back.
inline constexpr std::uint32_t MOST_LEVELS_PER_TEXTURE = 16;
// Arrived levels written into the arrays a frame.
inline constexpr std::uint32_t ARRIVALS_PER_FRAME = 2;
// Streaming frames a texture keeps its top slot against a newcomer.
inline constexpr std::uint32_t TOP_HOLD_FRAMES = 120;

// A material switch waiting for the next upload: the materials of `texture`
// read `tier` at layer `slot`.
struct TierChange {
  std::uint32_t texture = 0;
  std::uint32_t tier = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const TierChange&, const TierChange&) = default;
};

// Where an arrived level goes: vg::TIER_MIDDLE or vg::TIER_TOP, the layer and the
// array level; `complete` when it was the tier's last missing level.
struct Placement {
  std::uint32_t tier = 0;
  std::uint32_t layer = 0;
  std::uint32_t array_level = 0;
  bool complete = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// A chosen level: (texture, level).
using LevelChoice = std::pair<std::uint32_t, std::uint32_t>;

class TextureStreaming {
 public:
  // All layers in the base tier, nothing in flight; every top slot free.
  TextureStreaming(const TexturePlan& plan, std::uint32_t full_edge, std::uint32_t texture_count);

  // From one read-back's wanted edges (one per texture): promotes textures,
  // steps one down from the top where a newcomer needs its slot, and picks
  // the levels to load, most wanted texture first, coarsest level first, at
  // most `max_in_flight` loads in flight. `frame` is the streaming clock.
  std::vector<LevelChoice> choose_levels(std::uint32_t frame, std::span<const std::uint32_t> wanted_edges,
                                         std::uint32_t max_in_flight = MAX_IN_FLIGHT);

  // An arrived level: where to write it, or none when it is no longer wanted
  // (its texture lost the top slot it was loading for, or it is unknown).
  std::optional<Placement> place_level(std::uint32_t texture, std::uint32_t level);

  // The level numbers for the tier edges from `edge` down to above `floor`
  // (halving), largest edge first: a level's edge is full_edge >> level.
  std::vector<std::uint32_t> levels_between(std::uint32_t edge, std::uint32_t floor) const;

  std::vector<TextureLayerState> layers;     // one per texture
  std::vector<std::uint32_t> free_top_slots;  // taken from the back, so slot 0 first
  std::vector<TierChange> tier_changes;
  TexturePlan plan;
  std::uint32_t full_edge = 0;
  std::uint32_t in_flight = 0;
};

// A texture level whose load failed or whose bytes had the wrong size: it is
// asked for again by the texture's next load.
void level_arrived(TextureStreaming& streaming, std::uint32_t texture, std::uint32_t level);

// A texture level whose stored bytes are damaged: no longer on its way, and
// never asked for again, so its tier stays incomplete.
void level_damaged(TextureStreaming& streaming, std::uint32_t texture, std::uint32_t level);

// For each texture, each streamed level's file range (its offset plus the
// data start, as long as its bytes), or (0, 0) where the table has none.
std::vector<streaming::ByteRange> level_ranges(const asset::SceneIndex& scene);

// An arrived level's bytes, waiting to be written.
struct ArrivedLevel {
  std::uint32_t texture = 0;
  std::uint32_t level = 0;
  asset::Bytes bytes;
};

}  // namespace tarnwick::render::textures
