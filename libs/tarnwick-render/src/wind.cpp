/*
 * Advances a wind clock and builds the layout, uniform and bind group for a field texture that
 * compute shaders write. The update ignores the weather and resets all of the snapshot but its
 * time, and encoding records no commands.
 */
#include "tarnwick/render/wind.h"

#include <algorithm>

#include "gpu_objects.h"
#include "vg/layout_entries.h"

namespace tarnwick::render::wind {

std::array<glm::vec4, 2> pack(const WindSnapshot& s) {
  return {glm::vec4(s.mean, s.gusts, s.turbulence), glm::vec4(s.offset, s.time, 0.0f)};
}

// Stand-in: the layout, uniform and group exist; no pipeline writes the field.
WindField build_field(const gpu::GpuContext& context, const webgpu::TextureView& field) {
  WindField f;
  f.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                 .uniform()
                 .storage_texture(WGPUTextureFormat_RGBA32Float, WGPUStorageTextureAccess_WriteOnly)
                 .finish(context, "wind field");
  f.uniform = objects::uniform_of(context, "wind field", FieldParams{});
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(f.uniform), gpu::Resource::of(field)};
  f.group = gpu::bind_group(context, "wind field", f.layout, resources);
  return f;
}

// Stand-in: calm air whose clock runs.
void update(WindState& state, const clouds::WeatherPreset&, float dt) {
  // Taken before now is overwritten, so the pair holds two successive snapshots.
  state.previous = state.started ? state.now : WindSnapshot{};
  // A negative dt counts as zero: the clock can stall but not run backwards.
  state.time += std::max(dt, 0.0f);
  state.now = WindSnapshot{};
  state.now.time = static_cast<float>(state.time);
  // On the first call previous copies now, so no time seems to pass between them.
  if (!state.started) state.previous = state.now;
  state.started = true;
}

// Stand-in: the field keeps its still air.
void encode_field(const WindField&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const FieldParams&) {}

}  // namespace tarnwick::render::wind
