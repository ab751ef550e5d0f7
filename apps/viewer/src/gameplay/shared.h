#pragma once
// Shared actors: an actor whose meshes live in the shared file is placed
// twice, once by the shared file's gameplay file over the instances it was
// built with, and once by the map's gameplay file (marked `shared`) where
// the map wants it. After the join the instances are moved from the first
// placement to the second, and the map's lines are rewritten to name them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/game/scene.h"

namespace tarnwick::viewer::gameplay::shared {

// One `actor` line of a gameplay text.
struct ActorEntry {
  std::uint64_t line = 0;  // counted from 0
  game::scene::ActorPlacement placement;
  friend bool operator==(const ActorEntry&, const ActorEntry&) = default;
};

// The gameplay text's actor lines that read, in line order; other lines
// and actor lines that don't read are passed over.
std::vector<ActorEntry> actor_lines(std::string_view text);

// Whether the scene's "scene.game" places any actor marked `shared`.
bool uses_shared_file(std::span<const asset::GameplayFile> texts);

// Moves the shared actors' instances of the joined scene to the map's
// placements, rewrites the map's "scene.game" to name them, then resolves
// the map's borrow list against the shared file's lend list.
// `shared_texts` are the shared file's gameplay files, read before the join.
Expected<void, std::string> apply_shared_file(asset::SceneIndex& joined, std::span<const asset::GameplayFile> shared_texts,
                                              const asset::JoinBases& bases);

}  // namespace tarnwick::viewer::gameplay::shared
