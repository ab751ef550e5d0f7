#include "tarnwick/render/vg/scene_bindings.h"

namespace tarnwick::render::vg {

SceneBindings scene_bindings(const scene::GpuScene& scene, WGPUTextureView bones, WGPUTextureView bone_lists) {
  SceneBindings b;
  b.instances = scene.instances.get();
  b.nodes = scene.nodes.get();
  b.clusters = scene.clusters.get();
  b.pool = scene.pool_near.get();
  b.bones = bones;
  b.bone_lists = bone_lists;
  b.wind_field = scene.wind_field.view.get();
  b.instance_count = scene.instance_count;
  b.traversal_depth = scene.traversal_depth;
  b.any_masked = scene.any_masked;
  b.any_skinned = scene.any_skinned;
  b.any_sways = scene.any_sways;
  return b;
}

SceneBindings scene_bindings(const scene::GpuScene& scene) {
  return scene_bindings(scene, scene.skin.bone_texture().view.get(), scene.skin.bone_list_texture().view.get());
}

}  // namespace tarnwick::render::vg
