#pragma once
// Texture streaming's share of the frame: the texture levels that arrived,
// copied into the material texture arrays. This is a stand-in: no level is
// streamed, so nothing is copied.

#include <webgpu/webgpu.h>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::textures {

// Records this frame's texture copies.
void upload(streaming::Streaming& streaming, const gpu::GpuContext& context, const scene::GpuScene& scene,
            const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::textures
