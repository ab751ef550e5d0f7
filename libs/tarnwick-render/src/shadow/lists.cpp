#include "tarnwick/render/shadow/lists.h"

#include "common/ranges.h"

namespace tarnwick::render::shadow {

std::vector<glm::vec4> cascades_to_draw(const std::array<std::uint8_t, CASCADES>& flags, std::uint32_t first,
                                        std::uint32_t end, const std::array<glm::vec4, CASCADES>& entries) {
  check_range(first, end, CASCADES, "cascade");
  std::vector<glm::vec4> out;
  for (std::uint32_t c = first; c < end; ++c) {
    if (flags[c] != 0) out.push_back(entries[c]);
  }
  return out;
}

}  // namespace tarnwick::render::shadow
