#include "tarnwick/render/ocean/pond_pass.h"

#include <algorithm>

#include "gpu_objects.h"

namespace tarnwick::render::ocean::pond {

PondUniform uniform_of(std::span<const Pond> ponds, const OceanPreset& optics) {
  PondUniform u;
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

// Stand-in: the ponds' uniform exists; no water is shaded.
PondPass build(const gpu::GpuContext& context, const webgpu::BindGroupLayout&) {
  PondPass p;
  p.uniform = objects::uniform_of(context, "ponds", PondUniform{});
  p.pass_through = surface::build_pass_through(context);
  return p;
}

void encode(PondPass& pass, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const surface::SceneViews& scene, const surface::WaterTargets& targets, const shadow::SunShadows&,
            const webgpu::BindGroup&) {
  surface::encode_pass_through(pass.pass_through, context, encoder, scene, targets);
}

}  // namespace tarnwick::render::ocean::pond
