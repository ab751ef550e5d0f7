#pragma once
// What the shadow tests share: reading a window of a depth-array layer back
// through a compute pass (depth textures are not copied out here).

#include <gtest/gtest.h>

#include <glm/vec2.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vg_testing.h"

namespace tarnwick::render::shadow::testing {

// The texels of layer `layer` of a 2-D-array depth view over the window at
// `origin` of `size`, rows first.
inline std::vector<float> depth_texels(const gpu::GpuContext& context, const webgpu::TextureView& array_view,
                                       std::uint32_t layer, glm::uvec2 origin, glm::uvec2 size) {
  const std::uint32_t count = size.x * size.y;
  const webgpu::Buffer out =
      render::testing::storage_with(context, std::vector<std::byte>(std::size_t{count} * 4));
  const std::string text = fmt::format(R"(
@group(0) @binding(0) var maps: texture_depth_2d_array;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {{
    if id.x >= {count}u {{ return; }}
    let texel = vec2i(i32({x}u + id.x % {w}u), i32({y}u + id.x / {w}u));
    out[id.x] = textureLoad(maps, texel, {layer}, 0);
}}
)",
                                       fmt::arg("count", count), fmt::arg("x", origin.x), fmt::arg("y", origin.y),
                                       fmt::arg("w", size.x), fmt::arg("layer", layer));
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "depth texels");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(array_view), gpu::Resource::of(out)};
  const webgpu::BindGroup group = gpu::bind_group(context, "depth texels", layout, resources);
  const auto commands = render::testing::encoder(context);
  render::testing::dispatch(commands, pipeline, group, (count + 63) / 64);
  render::testing::submit(context, commands);
  return render::testing::read_records<float>(context, out.get(), 0, count);
}

}  // namespace tarnwick::render::shadow::testing
