#include "tarnwick/render/post.h"

#include <algorithm>
#include <cmath>

#include "tarnwick/render/shaders.h"

namespace tarnwick::render::post {

namespace {

constexpr float LOG_MIN = -17.0f;
constexpr float LOG_RANGE = 27.0f;

webgpu::Buffer make_buffer(const gpu::GpuContext& context, std::string_view label, std::uint64_t size,
                           WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = size;
  desc.usage = usage;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

}  // namespace

ExposureParams exposure_params(float frame_seconds, std::uint32_t frame_counter, bool hold, float illuminance_scale,
                               float dimness) {
  ExposureParams p;
  p.delta_seconds = hold ? 0.0f : frame_seconds;
  p.first_frame = frame_counter == 0 ? 1u : 0u;
  p.compensation = 1.2f;
  p.brightest_average = 0.06f * illuminance_scale;
  p.darkest_average = 0.00046875f * illuminance_scale * std::exp(-5.0f * dimness);
  return p;
}

TonemapParams tonemap_params(std::uint32_t frame_counter, bool debug_passthrough) {
  TonemapParams p;
  p.frame_index = frame_counter;
  p.debug_passthrough = debug_passthrough ? 1u : 0u;
  return p;
}

float luminance(glm::vec3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

std::optional<std::uint32_t> histogram_bin(glm::vec3 color) {
  const float l = luminance(color);
  if (!(l >= 1.0e-5f)) return std::nullopt;
  const float position = std::min(std::max((std::log2(l) - LOG_MIN) / LOG_RANGE, 0.0f), 1.0f);
  return static_cast<std::uint32_t>(std::floor(position * static_cast<float>(EXPOSURE_BINS - 1)));
}

ExposureRecord resolve_exposure(std::span<const std::uint32_t, EXPOSURE_BINS> counts, const ExposureParams& params,
                                const ExposureRecord& stored) {
  std::uint32_t total = 0;
  for (std::uint32_t c : counts) total += c;
  const float low = 0.2f * static_cast<float>(total);
  const float high = 0.7f * static_cast<float>(total);
  float running = 0.0f, sum = 0.0f, weight = 0.0f;
  for (std::uint32_t i = 0; i < EXPOSURE_BINS; ++i) {
    const auto count = static_cast<float>(counts[i]);
    const float overlap = std::max(std::min(running + count, high) - std::max(running, low), 0.0f);
    running += count;
    sum += overlap * (LOG_MIN + (static_cast<float>(i) + 0.5f) / static_cast<float>(EXPOSURE_BINS) * LOG_RANGE);
    weight += overlap;
  }
  const float measured = std::exp2(sum / std::max(weight, 1.0f));
  float average = measured;
  if (params.first_frame == 0) {
    const float rate = measured > stored.average_luminance ? 2.4f : 1.1f;
    const float keep = std::exp(-params.delta_seconds * rate);
    average = measured * (1.0f - keep) + stored.average_luminance * keep;
  }
  ExposureRecord out;
  out.average_luminance = average;
  const float lowest = std::max(params.darkest_average, 1.0e-6f);
  out.exposure = params.compensation * 0.18f / std::min(std::max(average, lowest), params.brightest_average);
  return out;
}

glm::uvec2 histogram_workgroups(std::uint32_t width, std::uint32_t height) {
  const auto groups = [](std::uint32_t side) { return ((side + 3) / 4 + 15) / 16; };
  return {groups(width), groups(height)};
}

std::vector<glm::uvec2> bloom_sizes(std::uint32_t output_width, std::uint32_t output_height, std::uint32_t levels) {
  const glm::uvec2 first(std::max(output_width / 2, 32u), std::max(output_height / 2, 32u));
  std::vector<glm::uvec2> sizes;
  for (std::uint32_t k = 0; k < levels; ++k) sizes.emplace_back(std::max(first.x >> k, 1u), std::max(first.y >> k, 1u));
  return sizes;
}

ExposurePasses build_exposure(const gpu::GpuContext& context) {
  ExposurePasses passes;
  std::array<WGPUBindGroupLayoutEntry, 4> entries{};
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    entries[i] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entries[i].binding = i;
    entries[i].visibility = WGPUShaderStage_Compute;
  }
  entries[0].buffer.type = WGPUBufferBindingType_Uniform;
  entries[1].texture.sampleType = WGPUTextureSampleType_Float;
  entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  entries[2].buffer.type = WGPUBufferBindingType_Storage;
  entries[3].buffer.type = WGPUBufferBindingType_Storage;
  WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  desc.label = webgpu::view("exposure");
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  passes.layout = webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));

  const webgpu::ShaderModule module = shaders::module(context.device, "post/exposure.wgsl");
  const std::array<WGPUBindGroupLayout, 1> layouts{passes.layout.get()};
  passes.histogram = gpu::compute_pipeline(context, "exposure histogram", module, "build_histogram", layouts);
  passes.resolve = gpu::compute_pipeline(context, "exposure resolve", module, "resolve", layouts);

  passes.params = make_buffer(context, "exposure params", sizeof(ExposureParams),
                              WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  passes.counters = make_buffer(context, "exposure histogram", EXPOSURE_BINS * 4, WGPUBufferUsage_Storage);
  passes.record = make_buffer(context, "exposure", sizeof(ExposureRecord),
                              WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  return passes;
}

webgpu::BindGroup exposure_bind_group(const gpu::GpuContext& context, const ExposurePasses& passes,
                                      const webgpu::TextureView& scene) {
  const std::array<gpu::Resource, 4> resources{gpu::Resource::of(passes.params), gpu::Resource::of(scene),
                                               gpu::Resource::of(passes.counters), gpu::Resource::of(passes.record)};
  return gpu::bind_group(context, "exposure", passes.layout, resources);
}

void encode_exposure(WGPUComputePassEncoder pass, const ExposurePasses& passes, const webgpu::BindGroup& group,
                     std::uint32_t render_width, std::uint32_t render_height) {
  const glm::uvec2 groups = histogram_workgroups(render_width, render_height);
  wgpuComputePassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderSetPipeline(pass, passes.histogram.get());
  wgpuComputePassEncoderDispatchWorkgroups(pass, groups.x, groups.y, 1);
  wgpuComputePassEncoderSetPipeline(pass, passes.resolve.get());
  wgpuComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
}

}  // namespace tarnwick::render::post
