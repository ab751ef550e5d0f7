#pragma once
// How a streamed scene's texture budget is split between the tiers of the
// material texture arrays: fitted once, before the scene is uploaded.

#include <cstdint>

namespace tarnwick::render::textures {

// The tiers a budget affords.
struct TexturePlan {
  bool middle = false;
  std::uint32_t middle_edge = 0;
  bool top = false;
  std::uint32_t top_edge = 0;
  std::uint32_t top_layers = 0;
  std::uint32_t base_edge = 0;
  bool operator==(const TexturePlan&) const = default;
};

// The stored bytes of a level of edge `edge`, all three maps back to back.
std::uint64_t level_size(std::uint32_t edge, bool stored_as_blocks);

// The bytes of one layer's full chain of levels from `edge` down to 1 x 1,
// all three maps: ceil(t / 4)^2 x 48 with blocks on the GPU, t^2 x 8 plain.
std::uint64_t chain_cost(std::uint32_t edge, bool blocks);

// The plan for textures of edge `scene_edge`, `layers` of them, a base tier
// of at most `base_cap`, within `budget` bytes; no tier wider than
// `edge_cap` (512 when blocks are unpacked on the host).
TexturePlan fit_budget(std::uint32_t scene_edge, std::uint32_t layers, std::uint32_t base_cap, bool blocks,
                       std::uint64_t budget, std::uint32_t edge_cap);

// The bytes the plan's tiers hold for `layers` textures.
std::uint64_t level_bytes(const TexturePlan& plan, std::uint32_t layers, bool blocks);

}  // namespace tarnwick::render::textures
