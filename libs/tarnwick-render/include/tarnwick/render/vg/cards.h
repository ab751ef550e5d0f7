#pragma once
// Cards: far-away pictures drawn as textured quads over the lit scene. This
// is a stand-in: a scene's cards are not drawn.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::scene {
struct Cards;
}

namespace tarnwick::render::vg::cards {

// Draws the cards, farthest first, over `color` (the lit scene) with the
// scene's depth.
void draw(const scene::Cards& cards, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
          const webgpu::TextureView& color, const webgpu::TextureView& depth, const webgpu::Buffer& frame_uniform,
          glm::vec3 camera_position);

}  // namespace tarnwick::render::vg::cards
