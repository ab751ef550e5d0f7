#pragma once
// Appending a second scene to a first so that one renderer draws both.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::asset {

// Why two scenes cannot be joined.
struct JoinError {
  std::string reason;
  std::string message() const { return "the scenes cannot be joined: " + reason; }
  std::string debug() const { return "JoinError(" + reason + ")"; }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const JoinError& e) { return os << e.debug(); }

// Where a stored (not inline) page of the joined scene came from.
struct PagePlacement {
  bool from_second = false;
  std::uint32_t stored_number = 0;  // page number - that scene's inline page count
  friend bool operator==(const PagePlacement&, const PagePlacement&) = default;
};

struct JoinedPages {
  JoinBases bases;
  std::vector<PagePlacement> placements;  // one per stored page, in joined order
};

namespace join {

inline constexpr const char* SPLIT = "one of them is split up for a browser";
inline constexpr const char* TEXTURE_SIZE = "their textures are not the same size";
inline constexpr const char* TEXTURE_STORAGE = "their textures are not stored the same way";
inline constexpr const char* GLOW_SIZE = "their glow maps are not the same size";
inline constexpr const char* CARDS = "the second has glowing cards, which are not joined yet";
inline constexpr const char* COLLISION = "the second has collision shapes, which are not joined yet";

// Joins the second index onto the first. `base_offset` is where the
// second file's bytes begin in the byte space the joined scene's blocks
// are read from (0 when nothing more is read from it). On an error the
// first is unchanged.
Expected<JoinedPages, JoinError> join_scenes(SceneIndex& first, SceneIndex second, std::uint64_t base_offset);

// Joins whole opened files, moving the second's loaded pages, texture
// levels and collision entries.
Expected<JoinBases, JoinError> join(SceneFile& first, SceneFile second);

}  // namespace join

}  // namespace tarnwick::asset
