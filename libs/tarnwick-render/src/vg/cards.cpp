#include "tarnwick/render/vg/cards.h"

namespace tarnwick::render::vg::cards {

// Stand-in: cards are not drawn.
void draw(const scene::Cards&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::TextureView&,
          const webgpu::TextureView&, const webgpu::Buffer&, glm::vec3) {}

}  // namespace tarnwick::render::vg::cards
