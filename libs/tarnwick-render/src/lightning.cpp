/*
 * Allocates a bolt's two GPU buffers and remembers the color format, while the per-frame functions
 * do nothing: the state stays as it is, no flash is returned and no commands are recorded.
 */
#include "tarnwick/render/lightning.h"

#include "gpu_objects.h"

namespace tarnwick::render::lightning {

BoltPipelines build(const gpu::GpuContext& context, WGPUTextureFormat color_format) {
  BoltPipelines p;
  p.uniform = objects::buffer(context, "bolt", BOLT_UNIFORM_SIZE, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  // Room for MAX_SEGMENTS is taken at once, so the buffer need not be remade for a longer bolt.
  p.segments = objects::buffer(context, "bolt segments", MAX_SEGMENTS * SEGMENT_SIZE,
                               WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  p.color_format = color_format;
  return p;
}

// Stand-in: no bolt ever strikes; a strike asked for waits.
void update(LightningState&, const clouds::WeatherPreset&, glm::vec3, glm::vec3, float) {}

// Stand-in: without bolts there is no flash.
std::optional<Flash> flash(const LightningState&, glm::vec3) { return std::nullopt; }

void encode(const BoltPipelines&, const gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::Buffer&,
            const LightningState&, const webgpu::TextureView&, const webgpu::TextureView&) {}

}  // namespace tarnwick::render::lightning
