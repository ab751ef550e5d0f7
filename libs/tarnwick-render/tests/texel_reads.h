/*
 * Generates a small WGSL shader for the texture kind and box asked for, runs one invocation per
 * texel, and copies the storage buffer back as a vector. Box and origin are written into the
 * shader text as constants, so each call builds its own module, layout and pipeline.
 */
#pragma once
// Reads every texel of a texture that is not a copy source, through a
// compute pass that loads each into a storage buffer: 2-D float textures
// (any float format), depth textures and 3-D float textures.

#include <fmt/format.h>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <string>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render::testing {

// The kind picks the WGSL texture type, the load expression and the layout's sample type and
// dimension, which must all agree or the pipeline fails validation.
enum class TexelKind { Float2D, Depth2D, Float3D };

// Texels in x-fastest order (then y, then z); depth comes back in x. A
// box of `size` texels from `origin` when one is given.
inline std::vector<glm::vec4> read_texels(const gpu::GpuContext& context, WGPUTextureView view, TexelKind kind,
                                          glm::uvec3 size, glm::uvec3 origin = glm::uvec3(0)) {
  const char* type = kind == TexelKind::Float2D   ? "texture_2d<f32>"
                     : kind == TexelKind::Depth2D ? "texture_depth_2d"
                                                  : "texture_3d<f32>";
  // The 2-D loads ignore z, so their size should have a z of 1. Depth loads give a single float,
  // hence the wrapping into a vec4f.
  const char* load = kind == TexelKind::Float2D   ? "textureLoad(t, ORIGIN.xy + vec2u(x, y), 0)"
                     : kind == TexelKind::Depth2D ? "vec4f(textureLoad(t, ORIGIN.xy + vec2u(x, y), 0), 0.0, 0.0, 0.0)"
                                                  : "textureLoad(t, ORIGIN + vec3u(x, y, z), 0)";
  // Doubled braces are fmt escapes for literal ones. Index 57 in a 10 by 10 box is x = 7, y = 5, z
  // = 0.
  const std::string text = fmt::format(
      "@group(0) @binding(0) var t: {};\n"
      "@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;\n"
      "const SIZE = vec3u({}u, {}u, {}u);\n"
      "const ORIGIN = vec3u({}u, {}u, {}u);\n"
      "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {{\n"
      "  if id.x >= SIZE.x * SIZE.y * SIZE.z {{ return; }}\n"
      "  let x = id.x % SIZE.x;\n"
      "  let y = (id.x / SIZE.x) % SIZE.y;\n"
      "  let z = id.x / (SIZE.x * SIZE.y);\n"
      "  out[id.x] = {};\n"
      "}}\n",
      type, size.x, size.y, size.z, origin.x, origin.y, origin.z, load);

  std::array<WGPUBindGroupLayoutEntry, 2> entries{};
  entries[0] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Compute;
  // Unfilterable float also admits formats such as 32-bit float that cannot be filtered by
  // default; textureLoad needs no sampler, so nothing is lost.
  entries[0].texture.sampleType =
      kind == TexelKind::Depth2D ? WGPUTextureSampleType_Depth : WGPUTextureSampleType_UnfilterableFloat;
  entries[0].texture.viewDimension =
      kind == TexelKind::Float3D ? WGPUTextureViewDimension_3D : WGPUTextureViewDimension_2D;
  entries[1] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Compute;
  entries[1].buffer.type = WGPUBufferBindingType_Storage;
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.entryCount = entries.size();
  layout_desc.entries = entries.data();
  const auto layout =
      webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &layout_desc));
  const auto module = shaders::module_from_text(context.device, text, "texel read");
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const auto pipeline = gpu::compute_pipeline(context, "texel read", module, "main", layouts);
  const std::uint32_t count = size.x * size.y * size.z;
  // A vec4f takes 16 bytes; the count is widened first so that the byte size does not wrap at 32
  // bits.
  const auto out = storage_with(context, std::vector<std::byte>(std::size_t{count} * 16));
  const std::array<gpu::Resource, 2> resources = {gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, view, nullptr},
                                                  gpu::Resource::of(out)};
  const auto group = gpu::bind_group(context, "texel read", layout, resources);
  const auto commands = encoder(context);
  // Rounds up to whole workgroups of 64: 100 texels need 2, and the 28 invocations left over
  // return early in the shader. WebGPU's default limit of 65535 workgroups per dimension allows
  // 4194240 texels in one call.
  dispatch(commands, pipeline, group, (count + 63) / 64);
  submit(context, commands);
  return read_records<glm::vec4>(context, out.get(), 0, count);
}

}  // namespace tarnwick::render::testing
