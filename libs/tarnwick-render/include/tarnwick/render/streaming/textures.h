#pragma once
// Texture streaming's share of the frame's encoder: the page-request buffer
// cleared when its words were copied out, the layers whose tier finished
// loading copied up from the tier below, and the materials switched to the
// tiers their textures now have.

#include <webgpu/webgpu.h>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::textures {

// Once a frame, after Streaming::update and before the culls: records the
// feedback clear (when due) and this frame's layer copies, and rewrites the
// whole "materials" buffer when some material changed tier.
void upload(streaming::Streaming& streaming, const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
            const webgpu::CommandEncoder& encoder);

}  // namespace tarnwick::render::textures
