#include "tarnwick/render/ocean/waterline.h"

#include "gpu_objects.h"
#include "vg/layout_entries.h"

namespace tarnwick::render::ocean::waterline {

namespace {

// This frame's and last frame's window both far away: no spot of a scene
// lies in the map, so readers take the calm sea's level.
WaterlineUniform far_uniform() {
  WaterlineUniform u;
  u.window = glm::vec4(FAR_WINDOW);
  u.grid = glm::vec4(METRES_PER_TEXEL, static_cast<float>(MAP_TEXELS), 1.0f, 0.0f);
  return u;
}

}  // namespace

// Stand-in: the maps hold zero heights and lie out of reach.
Waterline build(const gpu::GpuContext& context) {
  Waterline w;
  w.maps[0] = gpu::storage_texture(context, "water line a", MAP_TEXELS, MAP_TEXELS, MAP_FORMAT);
  w.maps[1] = gpu::storage_texture(context, "water line b", MAP_TEXELS, MAP_TEXELS, MAP_FORMAT);
  w.uniform = objects::uniform_of(context, "water line", far_uniform());
  w.resolve_layout = vg::LayoutEntries(WGPUShaderStage_Compute | WGPUShaderStage_Fragment)
                         .uniform()
                         .texture(WGPUTextureSampleType_UnfilterableFloat)
                         .finish(context, "water line for resolve");
  for (std::size_t i = 0; i < 2; ++i) {
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(w.uniform), gpu::Resource::of(w.maps[i].view)};
    w.resolve_groups[i] = gpu::bind_group(context, "water line for resolve", w.resolve_layout, resources);
  }
  return w;
}

// Stand-in: last frame's map is never kept; the window stays far away.
void write_params(Waterline& waterline, const gpu::GpuContext&, glm::vec3, float, bool) { waterline.keep = false; }

void encode(Waterline&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const surface::OceanSurface&,
            const waves::Waves&) {}

}  // namespace tarnwick::render::ocean::waterline
