#pragma once
// Texture streaming's record of one texture layer: which levels it still
// needs for the middle and top tiers, where it sits at the top, and how much
// the views want it.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tarnwick::render::textures {

struct TextureLayerState {
  std::vector<std::uint32_t> middle_pending;  // levels still to request for the middle tier; taken from the end
  std::vector<std::uint32_t> top_pending;     // the same for the top tier
  std::optional<std::uint32_t> top_slot;      // its layer in the top arrays
  std::set<std::uint32_t> middle_missing;     // middle levels not yet arrived
  std::set<std::uint32_t> top_missing;        // top levels not yet arrived
  std::uint32_t top_since = 0;                // streaming frame it got its top slot
  std::uint32_t wanted = 0;                   // wanted edge from the last read-back
  std::uint32_t last_wanted = 0;              // last frame `wanted` exceeded the tier below the top
  bool at_middle = false;                     // the middle arrays hold the whole texture
  bool at_top = false;                        // the top arrays hold the whole texture

  friend bool operator==(const TextureLayerState&, const TextureLayerState&) = default;
};

}  // namespace tarnwick::render::textures
