#include "tarnwick/render/vg/scene_bindings.h"

namespace tarnwick::render::vg {

SceneBindings scene_bindings(const scene::GpuScene& gpu_scene, WGPUTextureView bones, WGPUTextureView bone_lists) {
  SceneBindings b;
  b.instances = gpu_scene.instances.get();
  b.nodes = gpu_scene.nodes.get();
  b.clusters = gpu_scene.clusters.get();
  b.pool = gpu_scene.pool_near.get();
  b.bones = bones;
  b.bone_lists = bone_lists;
  b.wind_field = gpu_scene.wind_field.view.get();
  b.instance_count = gpu_scene.instance_count;
  b.traversal_depth = gpu_scene.traversal_depth;
  b.any_masked = gpu_scene.any_masked;
  b.any_skinned = gpu_scene.any_skinned;
  b.any_sways = gpu_scene.any_sways;
  return b;
}

SceneBindings scene_bindings(const scene::GpuScene& gpu_scene) {
  return scene_bindings(gpu_scene, gpu_scene.skin.bone_texture().view.get(), gpu_scene.skin.bone_list_texture().view.get());
}

}  // namespace tarnwick::render::vg
