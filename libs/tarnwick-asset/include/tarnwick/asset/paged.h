#pragma once
// What the renderer and streaming ask of a scene's page tables. These rely
// on the index having passed parse_index's checks: anything out of range is
// a broken internal rule.

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/asset/file.h"

namespace tarnwick::asset::paged {

// The decoded bytes of inline page n (n below the inline page count).
std::span<const std::uint8_t> page_bytes(const SceneIndex& index, std::uint32_t n);
// The decoded bytes of page n of a scene opened whole: the index's own pages
// first, then the pages stored after it (or joined from a shared file).
std::span<const std::uint8_t> page_bytes(const SceneFile& scene, std::uint32_t n);

// The largest number of clusters in one page; 0 without pages.
std::uint32_t max_page_clusters(const SceneIndex& index);

// Per page, the other pages it depends on: ascending, no repeats, never itself.
std::vector<std::vector<std::uint32_t>> page_dependencies(const SceneIndex& index);

}  // namespace tarnwick::asset::paged
