#include "tarnwick/render/streaming/textures.h"

namespace tarnwick::render::textures {

// Stand-in: no texture level streams in, so there is nothing to copy.
void upload(streaming::Streaming&, const gpu::GpuContext&, const scene::GpuScene&, const webgpu::CommandEncoder&) {}

}  // namespace tarnwick::render::textures
