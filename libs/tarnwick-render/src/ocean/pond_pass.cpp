/*
 * Adds pond water to the scene with one compute pass, which reads the lit scene, depth and motion
 * and writes all three anew into the water targets. build makes the layout and pipeline,
 * uniform_of packs the ponds and the water's optics for the shader, and encode records the
 * dispatch. encode does not upload the ponds: it binds pass.uniform with whatever was last written
 * there.
 */
#include "tarnwick/render/ocean/pond_pass.h"

#include <algorithm>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"

namespace tarnwick::render::ocean::pond {

namespace {
// The shader's workgroup side has to agree with this, or the dispatch covers the wrong area.
constexpr std::uint32_t GROUP_SIDE = 8;
constexpr auto WRITE = WGPUStorageTextureAccess_WriteOnly;
}  // namespace

PondUniform uniform_of(std::span<const Pond> ponds, const OceanPreset& optics) {
  PondUniform u;
  // Ponds past MAX_PONDS are dropped without an error, in list order.
  const std::size_t count = std::min(ponds.size(), MAX_PONDS);
  u.count = {static_cast<std::uint32_t>(count), 1, 0, 0};
  u.absorption = glm::vec4(optics.absorption, 0.0f);
  u.scattering = glm::vec4(optics.scattering, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    u.ponds[i].bounds = {ponds[i].x0, ponds[i].z0, ponds[i].x1, ponds[i].z1};
    u.ponds[i].level = {ponds[i].level, 0.0f, 0.0f, 0.0f};
  }
  return u;
}

PondPass build(const gpu::GpuContext& context, const webgpu::BindGroupLayout& environment_layout) {
  PondPass p;
  p.uniform = objects::uniform_of(context, "ponds", PondUniform{});
  // The order of these calls sets the binding numbers, so it must agree with the shader and with
  // the resources array in encode.
  vg::LayoutEntries entries(WGPUShaderStage_Compute);
  entries.texture(WGPUTextureSampleType_Float)                // 0 lit scene
      .texture(WGPUTextureSampleType_UnfilterableFloat)       // 1 depth
      .texture(WGPUTextureSampleType_UnfilterableFloat)       // 2 motion
      .uniform()                                              // 3 ponds
      .storage_texture(WGPUTextureFormat_RGBA16Float, WRITE)  // 4 colour
      .storage_texture(WGPUTextureFormat_R32Float, WRITE)     // 5 depth
      .storage_texture(WGPUTextureFormat_RG32Float, WRITE);   // 6 motion
  // Takes three numbers, so the two textures after it start at 10.
  shadow::append_sun_shadow_bindings(entries);                // 7 to 9
  entries.texture(WGPUTextureSampleType_UnfilterableFloat)    // 10 depth pyramid
      .texture(WGPUTextureSampleType_UnfilterableFloat);      // 11 normals
  p.layout = entries.finish(context, "pond water");
  const webgpu::ShaderModule module = shaders::module(context.device, "ocean/pond.wgsl");
  // Group 0 is the pass's own and group 1 the environment, the same slots that encode binds.
  const std::array<WGPUBindGroupLayout, 2> layouts = {p.layout.get(), environment_layout.get()};
  p.pipeline = gpu::compute_pipeline(context, "pond water", module, "main", layouts);
  return p;
}

void encode(PondPass& pass, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::SceneViews& scene, const surface::WaterTargets& targets,
            const shadow::SunShadows& shadows, const webgpu::BindGroup& environment) {
  // The group is kept until the targets' generation changes. Scene views and shadow objects are
  // captured at that moment, so replacing one of them relies on new targets being made too.
  if (!pass.group || pass.group_targets != targets.generation) {
    using R = gpu::Resource;
    const auto view = [](WGPUTextureView v) { return R{nullptr, 0, WGPU_WHOLE_SIZE, v, nullptr}; };
    // Listed in binding order, 0 to 11.
    const std::array<R, 12> resources = {view(scene.lit),
                                         view(scene.depth),
                                         view(scene.motion),
                                         R::of(pass.uniform),
                                         R::of(targets.scene.view),
                                         R::of(targets.scene_depth.view),
                                         R::of(targets.scene_motion.view),
                                         R::of(shadows.uniform),
                                         R::of(shadows.array_view),
                                         R::of(shadows.sampler),
                                         view(scene.depth_pyramid),
                                         view(scene.normals)};
    pass.group = gpu::bind_group(context, "pond water", pass.layout, resources);
    pass.group_targets = targets.generation;
  }
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("pond water");
  const auto p = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(p.get(), pass.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(p.get(), 0, pass.group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(p.get(), 1, environment.get(), 0, nullptr);
  // Rounds up so that a partly filled group still covers the right and bottom edges: a height of
  // 1084 gives 136 groups, where plain division would give 135 and miss four rows.
  wgpuComputePassEncoderDispatchWorkgroups(p.get(), (targets.width + GROUP_SIDE - 1) / GROUP_SIDE,
                                           (targets.height + GROUP_SIDE - 1) / GROUP_SIDE, 1);
  wgpuComputePassEncoderEnd(p.get());
}

}  // namespace tarnwick::render::ocean::pond
