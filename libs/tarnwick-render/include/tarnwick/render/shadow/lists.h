#pragma once
// The cascades a frame draws. Indices into tables are checked: one outside
// its table is a broken internal rule (fatal).

#include <glm/vec4.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::render::shadow {

inline constexpr std::uint32_t CASCADES = 4;

// The 16-byte entries (bounding spheres) of the cascades of [first, end)
// whose draw flag is set, in cascade order.
std::vector<glm::vec4> cascades_to_draw(const std::array<std::uint8_t, CASCADES>& flags, std::uint32_t first,
                                        std::uint32_t end, const std::array<glm::vec4, CASCADES>& entries);

}  // namespace tarnwick::render::shadow
