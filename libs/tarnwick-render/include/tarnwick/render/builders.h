#pragma once
// The small builders that the passes share: per-level views and bind groups
// of mip chains and array layers, and the G-buffer targets. Each belongs to
// the module its namespace names; they are gathered here because they are
// made the same way, through the gpu helpers.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render {

namespace gbuffer {

// The five G-buffer targets of the render size, written by the visibility
// resolve.
struct GBuffer {
  gpu::TextureTarget albedo;    // "gbuffer albedo", rgba8unorm
  gpu::TextureTarget normal;    // "gbuffer normal", rgba16float: octahedral normal, roughness
  gpu::TextureTarget emissive;  // "gbuffer emissive", rgba16float
  gpu::TextureTarget motion;    // "gbuffer motion", rg32float: uv offset to the previous frame
  gpu::TextureTarget depth;     // "gbuffer depth", r32float: reversed-Z depth, 0 where nothing was drawn
};

GBuffer create_targets(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height);

}  // namespace gbuffer

// One level of a mip-chain builder: its bind group and its size in texels,
// which the caller sizes the level's dispatch by.
struct LevelGroup {
  webgpu::BindGroup group;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A view of one mip level (all array layers when `array` is set, as a 2-D
// array; else the first layer as a 2-D view).
webgpu::TextureView mip_view(const webgpu::Texture& texture, std::uint32_t level, bool array = false);

namespace hzb {

// For each level i from 1 to levels - 1 of the occlusion depth pyramid: the
// bind group "hzb down" (0 the view of level i - 1, 1 the view of level i)
// and the size max(1, width0 >> i) x max(1, height0 >> i).
std::vector<LevelGroup> down_bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                         const webgpu::Texture& pyramid, std::uint32_t width0, std::uint32_t height0,
                                         std::uint32_t levels);

}  // namespace hzb

namespace gi_screen {

// For each level i from 0 of screen GI's closest-depth pyramid: the bind
// group "depth pyramid" (0 the source: `depth` for level 0, else the view of
// level i - 1; 1 the view of level i) and the size width >> i x height >> i.
// The caller pads the size to a multiple of 2^(levels - 1).
std::vector<LevelGroup> pyramid_bind_groups(std::uint32_t levels, std::uint32_t width, std::uint32_t height,
                                            const gpu::GpuContext& context, const webgpu::Texture& pyramid,
                                            const webgpu::BindGroupLayout& layout,
                                            const webgpu::TextureView& depth);

}  // namespace gi_screen

namespace ocean {

// One view per mip level of a wave texture array: that level alone, every
// layer, as a 2-D array.
std::vector<webgpu::TextureView> mip_views(const webgpu::Texture& texture);

// For each level i from 1: the bind group "ocean mips" (0 displacement level
// i - 1, 1 derivatives level i - 1, 2 displacement level i, 3 derivatives
// level i). Both lists hold one view per level, as mip_views makes them.
std::vector<webgpu::BindGroup> mip_bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                               const std::vector<webgpu::TextureView>& displacement,
                                               const std::vector<webgpu::TextureView>& derivatives);

}  // namespace ocean

namespace shadow {

// Appends to `views` one 2-D view per array layer in [first, end) of the
// shadow-map texture: that layer alone, every mip level.
void layer_views(const webgpu::Texture& texture, std::uint32_t first, std::uint32_t end,
                 std::vector<webgpu::TextureView>& views);

}  // namespace shadow

}  // namespace tarnwick::render
