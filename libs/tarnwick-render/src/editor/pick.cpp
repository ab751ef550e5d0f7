/*
 * Finds what lies at a requested point by running a single compute workgroup over the visibility
 * buffers and reading its result back later. A request waits in the picker until `encode` records
 * the pass and a copy to staging. After the commands are submitted `request_map` starts the
 * mapping, and `take` hands out the answer once it has arrived. `awaiting` and the staging slot's
 * pending state hold this to one pick at a time.
 */
#include "tarnwick/render/editor/pick.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::pick {

namespace {

// Called while the picker has no pipeline, so one that is not asked for anything creates no GPU
// objects. The layout order must match the resource list in `encode`.
void make_objects(Picker& picker, const gpu::GpuContext& context) {
  picker.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                      .uniform()
                      .storage(true)   // visibility depth
                      .storage(true)   // visibility ids
                      .storage(true)   // visible clusters
                      .storage(false)  // the answer
                      .finish(context, "pick");
  const webgpu::ShaderModule module = shaders::module(context.device, "editor/pick.wgsl");
  const std::array<WGPUBindGroupLayout, 1> layouts = {picker.layout.get()};
  picker.pipeline = gpu::compute_pipeline(context, "pick", module, "main", layouts);
  picker.params = objects::buffer(context, "pick params", sizeof(PickParams),
                                  WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  picker.result = objects::buffer(context, "pick result", sizeof(Picked),
                                  WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  picker.staging.emplace(context, "pick staging", sizeof(Picked));
}

}  // namespace

// Turns fractions of the frame into a pixel inside it: on a width of 1920, 0.5 gives 960, while
// 1.0 gives 1920 and is pulled back to 1919. NaN counts as 0, since casting it to an integer would
// be undefined.
glm::uvec2 pixel_of(std::pair<float, float> request, std::uint32_t width, std::uint32_t height) {
  const auto axis = [](float fraction, std::uint32_t size) -> std::uint32_t {
    if (size == 0) return 0;
    const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const auto whole = static_cast<std::uint32_t>(clamped * static_cast<float>(size));
    return std::min(whole, size - 1);
  };
  return {axis(request.first, width), axis(request.second, height)};
}

void collect(Picker& picker) {
  if (!picker.staging || !picker.staging->collect()) return;
  const auto& data = picker.staging->data();
  if (data.size() < sizeof(Picked)) return;
  Picked answer;
  std::memcpy(&answer, data.data(), sizeof answer);
  picker.answer = answer;
}

void encode(Picker& picker, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& visibility_depth, const webgpu::Buffer& visibility_ids,
            const webgpu::Buffer& visible_clusters, std::uint32_t width, std::uint32_t height) {
  collect(picker);
  // While a pick is under way a new request stays in the picker for a later call.
  if (picker.awaiting || (picker.staging && picker.staging->slot().pending)) return;
  if (!picker.request) return;
  const std::pair<float, float> request = *std::exchange(picker.request, std::nullopt);
  if (!picker.pipeline) make_objects(picker, context);

  const PickParams params{pixel_of(request, width, height), width, 0};
  objects::write(context, picker.params, params);
  const std::array<gpu::Resource, 5> resources = {
      gpu::Resource::of(picker.params), gpu::Resource::of(visibility_depth), gpu::Resource::of(visibility_ids),
      gpu::Resource::of(visible_clusters), gpu::Resource::of(picker.result)};
  const webgpu::BindGroup group = gpu::bind_group(context, "pick", picker.layout, resources);
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("pick");
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(pass.get(), picker.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
  picker.awaiting = picker.staging->copy(encoder, picker.result);
}

void request_map(Picker& picker) {
  // Has to follow the submit, as WebGPU rejects submitted work that uses a buffer with a mapping
  // pending. The exchange makes a repeated call do nothing.
  if (!std::exchange(picker.awaiting, false)) return;
  picker.staging->request_map();
}

// Hands an answer out once, then gives none until another arrives.
std::optional<Picked> take(Picker& picker) {
  collect(picker);
  return std::exchange(picker.answer, std::nullopt);
}

}  // namespace tarnwick::render::pick
