#include "tarnwick/render/gi/volume.h"

#include <algorithm>

#include "gpu_objects.h"
#include "tarnwick/render/lighting/light_shadows.h"

namespace tarnwick::render::gi::volume {

namespace {

// The GPU timing section "light shadows".
constexpr std::uint32_t LIGHT_SHADOWS_SECTION = 11;
static_assert(profiler::GPU_SECTIONS[LIGHT_SHADOWS_SECTION] == "light shadows");

// Where the stand-in puts every level's corner: so far away that no point of
// a scene lies inside a level, and every trace leaves the volume at once.
constexpr float FAR_CORNER = 1.0e9f;

VolumeParams far_params() {
  VolumeParams p;
  for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
    p.levels[i] = glm::vec4(glm::vec3(FAR_CORNER), FINEST_VOXEL * static_cast<float>(1u << i));
  }
  return p;
}

}  // namespace

// Stand-in: the atlas stays zero (no radiance, no surface) and the levels
// lie out of reach.
GiVolume build(const gpu::GpuContext& context, const scene::GpuScene&, const vg::culling::CullResources&,
               const webgpu::BindGroupLayout&, const lighting::LightShadows&) {
  GiVolume v;
  v.host = far_params();
  v.params = objects::uniform_of(context, "gi volume", v.host);
  v.atlas = objects::texture(context, "gi atlas", {WGPUTextureDimension_3D, RESOLUTION, RESOLUTION, ATLAS_DEPTH, 1},
                             ATLAS_FORMAT, WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding);
  v.atlas_view = objects::view(v.atlas, WGPUTextureViewDimension_3D);
  return v;
}

// Stand-in: the levels stay where they are; nothing is rebuilt or lit.
GiVolumePlan update(GiVolume&, const gpu::GpuContext&, const vg::ViewSlots&, std::uint32_t, glm::vec3) { return {}; }

// Stand-in: nothing of the volume is rebuilt or lit; the light shadow maps
// are traced in their place in the frame.
void encode(GiVolume&, const webgpu::CommandEncoder& encoder, const vg::culling::CullPipelines&,
            const webgpu::BindGroup&, const scene::GpuScene&, const vg::SceneBindings&, vg::culling::CullResources&,
            const webgpu::BindGroup& environment, const lighting::LightShadows& light_shadows,
            profiler::GpuProfiler* profiler, std::uint32_t, const GiVolumePlan&) {
  if (profiler != nullptr) profiler->mark(encoder, LIGHT_SHADOWS_SECTION);
  lighting::encode_light_shadows(light_shadows, encoder, environment);
}

void invalidate(GiVolume& volume) {
  if (std::any_of(volume.dirty.begin(), volume.dirty.end(), [](bool d) { return d; })) {
    volume.invalidate_pending = true;
  } else {
    volume.dirty.fill(true);
  }
}

}  // namespace tarnwick::render::gi::volume
