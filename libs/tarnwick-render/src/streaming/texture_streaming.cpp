/*
 * Decides which texture levels to load and where each loaded level goes, across a base, a middle
 * and a top tier. choose_levels ranks textures by wanted edge, hands out the scarce top slots and
 * issues levels within a shared in-flight budget. Every issued level must then be reported once,
 * to place_level, level_arrived or level_damaged, or the budget stays occupied. A level remains in
 * a missing list until it is placed, while the pending lists hold those still to be issued.
 */
#include "tarnwick/render/streaming/texture_streaming.h"

#include <algorithm>
#include <bit>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/streaming/lists.h"
#include "tarnwick/render/vg/records.h"

namespace tarnwick::render::textures {

namespace {

// Zero maps to 0 instead of wrapping below it.
std::uint32_t floor_log2(std::uint32_t x) { return x == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(x)) - 1; }

// a - b, or 0 when b is later.
std::uint32_t frames_since(std::uint32_t now, std::uint32_t then) { return now > then ? now - then : 0; }

}  // namespace

TextureStreaming::TextureStreaming(const TexturePlan& p, std::uint32_t edge, std::uint32_t texture_count)
    : layers(texture_count), plan(p), full_edge(edge) {
  if (plan.top) {
    // Pushed in descending order so that slot 0 is at the back and is handed out first.
    for (std::uint32_t s = plan.top_layers; s > 0; --s) free_top_slots.push_back(s - 1);
  }
}

// Lists levels finest first and leaves out the floor itself. With a full edge of 4096, an edge of
// 1024 and a floor of 256 the result is 2, 3, for edges 1024 and 512.
std::vector<std::uint32_t> TextureStreaming::levels_between(std::uint32_t edge, std::uint32_t floor) const {
  if (edge > full_edge) fatal("a tier of edge {} over textures of edge {}", edge, full_edge);
  std::vector<std::uint32_t> levels;
  for (std::uint32_t s = edge; s > floor; s /= 2) levels.push_back(floor_log2(full_edge / s));
  return levels;
}

std::vector<LevelChoice> TextureStreaming::choose_levels(std::uint32_t frame,
                                                         std::span<const std::uint32_t> wanted_edges,
                                                         std::uint32_t max_in_flight) {
  const auto count = static_cast<std::uint32_t>(layers.size());
  const std::size_t known = std::min<std::size_t>(wanted_edges.size(), count);
  // Textures beyond the end of wanted_edges keep the edge they wanted before.
  for (std::size_t t = 0; t < known; ++t) layers[t].wanted = wanted_edges[t];

  std::vector<std::uint32_t> candidates = indices_with_levels(layers, 0, count);
  // Ties fall back to the index, so equal wishes give the same order every time.
  std::sort(candidates.begin(), candidates.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (layers[a].wanted != layers[b].wanted) return layers[a].wanted > layers[b].wanted;
    return a < b;
  });

  const std::uint32_t below_top = plan.middle ? plan.middle_edge : plan.base_edge;
  for (std::uint32_t t : candidates) {
    TextureLayerState& layer = layers[t];
    if (plan.top && layer.wanted > below_top) {
      layer.last_wanted = frame;
      // The texture must have its middle tier first, because upload fills the smaller levels of a
      // top layer from there.
      if (layer.at_middle && !layer.top_slot) {
        std::optional<std::uint32_t> slot;
        if (!free_top_slots.empty()) {
          slot = free_top_slots.back();
          free_top_slots.pop_back();
        } else if (const auto c = pick_step_down(layers, 0, count, frame)) {
          TextureLayerState& held = layers[*c];
          // Doubling saturates instead of wrapping. A holder wanting 512 is outbid only by more
          // than 1024, which keeps two similar textures from trading the slot back and forth.
          const std::uint32_t doubled = held.wanted >= 0x80000000u ? 0xFFFFFFFFu : 2 * held.wanted;
          const bool idle = frames_since(frame, held.last_wanted) > TOP_HOLD_FRAMES;
          const bool outbid = frames_since(frame, held.top_since) > TOP_HOLD_FRAMES && doubled < layer.wanted;
          if (idle || outbid) {
            slot = held.top_slot;
            held.top_slot.reset();
            held.at_top = false;
            // The loser's materials must leave the slot before new content lands in it. In the
            // middle tier a texture's layer is its own index.
            tier_changes.push_back({*c, vg::TIER_MIDDLE, *c});
          }
        }
        if (slot) {
          layer.top_slot = slot;
          layer.top_since = frame;
          layer.top_pending = levels_between(plan.top_edge, below_top);
          layer.top_missing = {layer.top_pending.begin(), layer.top_pending.end()};
        }
      }
    }
    // All three conditions together make this a single request: a level still on its way, or left
    // missing as damaged, stops the list from being rebuilt.
    if (plan.middle && !layer.at_middle && layer.middle_missing.empty() && layer.middle_pending.empty() &&
        layer.wanted > plan.base_edge) {
      layer.middle_pending = levels_between(plan.middle_edge, plan.base_edge);
      layer.middle_missing = {layer.middle_pending.begin(), layer.middle_pending.end()};
    }
  }

  // Taken from the back of each list: the coarsest missing level first.
  std::vector<LevelChoice> chosen;
  for (std::uint32_t t : candidates) {
    TextureLayerState& layer = layers[t];
    // The cap per texture lets others share the budget. The list is picked anew each round, so a
    // texture may finish its middle levels and go on to top ones in the same call.
    for (std::uint32_t n = 0; n < MOST_LEVELS_PER_TEXTURE; ++n) {
      if (in_flight >= max_in_flight) return chosen;
      std::vector<std::uint32_t>& pending = !layer.middle_pending.empty() ? layer.middle_pending : layer.top_pending;
      if (pending.empty()) break;
      chosen.emplace_back(t, pending.back());
      pending.pop_back();
      ++in_flight;
    }
  }
  return chosen;
}

// Takes a level whose data is ready. It leaves the missing list even when no placement results,
// and nothing is returned for a level that neither tier misses.
std::optional<Placement> TextureStreaming::place_level(std::uint32_t texture, std::uint32_t level) {
  if (texture >= layers.size()) fatal("texture {} of {} arrived", texture, layers.size());
  in_flight = in_flight > 0 ? in_flight - 1 : 0;
  // A shift by 32 or more is undefined, so such levels get edge 0 and are refused below.
  const std::uint32_t edge = level < 32 ? full_edge >> level : 0;
  TextureLayerState& layer = layers[texture];
  if (layer.middle_missing.erase(level) != 0) {
    if (!plan.middle || edge == 0) return std::nullopt;
    // The third field is the mip within the tier: with a full edge of 4096 and a middle edge of
    // 1024, level 3 has edge 512 and becomes mip 1. The last field is true only when this was the
    // tier's final outstanding level.
    return Placement{vg::TIER_MIDDLE, texture, floor_log2(plan.middle_edge / edge),
                     layer.middle_missing.empty() && layer.middle_pending.empty()};
  }
  if (layer.top_missing.erase(level) != 0) {
    // A texture that lost its slot while the level was on its way drops it.
    if (!plan.top || !layer.top_slot || edge == 0) return std::nullopt;
    return Placement{vg::TIER_TOP, *layer.top_slot, floor_log2(plan.top_edge / edge),
                     layer.top_missing.empty() && layer.top_pending.empty()};
  }
  return std::nullopt;
}

// Places nothing: it frees the budget and puts the level back on the pending list of the tier that
// still misses it.
void level_arrived(TextureStreaming& streaming, std::uint32_t texture, std::uint32_t level) {
  if (texture >= streaming.layers.size()) fatal("texture {} of {} failed to load", texture, streaming.layers.size());
  streaming.in_flight = streaming.in_flight > 0 ? streaming.in_flight - 1 : 0;
  TextureLayerState& layer = streaming.layers[texture];
  // Appended, so the texture's next load retries it first.
  if (layer.middle_missing.contains(level)) {
    layer.middle_pending.push_back(level);
  } else if (layer.top_missing.contains(level)) {
    layer.top_pending.push_back(level);
  }
}

// A damaged middle level keeps that tier from completing, and so the texture from asking for a top
// slot.
void level_damaged(TextureStreaming& streaming, std::uint32_t texture, std::uint32_t level) {
  if (texture >= streaming.layers.size()) fatal("texture {} of {} is damaged", texture, streaming.layers.size());
  streaming.in_flight = streaming.in_flight > 0 ? streaming.in_flight - 1 : 0;
  // Left missing and not pending: nothing asks for it, nothing completes without it.
  (void)level;
}

std::vector<streaming::ByteRange> level_ranges(const asset::SceneIndex& scene) {
  const std::uint32_t streamed = scene.large_level_count();
  const std::size_t count = scene.texture_layers.size();
  std::vector<streaming::ByteRange> ranges;
  ranges.reserve(count * streamed);
  for (std::size_t t = 0; t < count; ++t) {
    for (std::uint32_t j = 0; j < streamed; ++j) {
      const std::size_t entry = t * streamed + j;
      if (entry >= scene.large_level_offsets.size()) {
        // An empty range keeps the positions aligned, so texture t and level j are found at t *
        // streamed + j.
        ranges.push_back({});
        continue;
      }
      // Stored offsets count from data_start; the ranges count from the start of the file and
      // exclude their end.
      const std::uint64_t start = scene.large_level_offsets[entry] + scene.data_start;
      ranges.push_back({start, start + level_size(scene.texture_edge >> j, scene.block_compressed)});
    }
  }
  return ranges;
}

}  // namespace tarnwick::render::textures
