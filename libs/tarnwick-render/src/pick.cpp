/*
 * Turns a pick request, given as fractions of the view, into the pixel it lands on.
 */
#include "tarnwick/render/pick.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::render::pick {

glm::uvec2 pixel_of(std::pair<float, float> request, std::uint32_t width, std::uint32_t height) {
  const auto axis = [](float fraction, std::uint32_t size) -> std::uint32_t {
    if (size == 0) return 0;
    // NaN counts as 0, since std::clamp would let it through to the cast.
    const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const auto whole = static_cast<std::uint32_t>(clamped * static_cast<float>(size));
    // A fraction of 1.0 at size 800 gives 800, past the end, and becomes 799.
    return std::min(whole, size - 1);
  };
  return {axis(request.first, width), axis(request.second, height)};
}

// Stand-in: the request stays waiting; nothing is read.
void encode(Picker&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::Buffer&,
            const webgpu::Buffer&, const webgpu::Buffer&, std::uint32_t, std::uint32_t) {}

}  // namespace tarnwick::render::pick
