#pragma once
// What the cull and raster passes bind of the GPU scene, borrowed: the record
// buffers, the page pool, the skinning textures and the wind field, with the
// counts the recording needs. The scene upload owns every object named here.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <vector>

#include "tarnwick/render/vg/scene.h"

namespace tarnwick::render::vg {

struct SceneBindings {
  WGPUBuffer instances = nullptr;
  WGPUBuffer nodes = nullptr;
  WGPUBuffer clusters = nullptr;
  // The page pool as one binding (the rasterisers read vertices and
  // triangles through it).
  WGPUBuffer pool = nullptr;
  WGPUTextureView bones = nullptr;        // the bone texture (2-D float)
  WGPUTextureView bone_lists = nullptr;   // the cluster bone lists (2-D u32)
  WGPUTextureView wind_field = nullptr;   // "wind field" (2-D float)
  std::uint32_t instance_count = 0;
  std::uint32_t traversal_depth = 0;      // breadth-first levels the cull runs
  bool any_masked = false;
  bool any_skinned = false;
  bool any_sways = false;
};

// The bindings of an uploaded scene whose pool is one binding, with the
// scene's own skinning textures, or with the given ones.
SceneBindings scene_bindings(const scene::GpuScene& gpu_scene);
SceneBindings scene_bindings(const scene::GpuScene& gpu_scene, WGPUTextureView bones, WGPUTextureView bone_lists);

}  // namespace tarnwick::render::vg
