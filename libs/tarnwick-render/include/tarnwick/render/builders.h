#pragma once
// The small builders that the passes share: per-level views and bind groups
// of mip chains and array layers, and the G-buffer targets. Each belongs to
// the module its namespace names; they are gathered here because they are
// made the same way, through the gpu helpers.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include <cstdint>
#include <optional>
#include <span>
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

// ---- Selection rules that run alongside the builders ----

namespace gi_volume {

// What the level shift reads of one clipmap level of the GI volume.
struct LevelPlacement {
  bool valid = false;  // placed at least once
  glm::ivec3 origin{0};
  float voxel_size = 0.0f;  // metres
};

// The level chosen to move, how far (cells) and to which cell.
struct Shift {
  std::uint32_t move = 0;
  std::uint32_t level = 0;
  glm::ivec3 target{0};
  bool operator==(const Shift&) const = default;
};

// The camera's cell in a level: its position over the cell size, floored.
glm::ivec3 cell_of(const glm::vec3& position, float voxel_size);

// Goes through levels [first, end) in order: each level's move is the
// largest per-axis distance between the camera's cell and its origin (0 for a
// level not yet placed); `running` is replaced only by a strictly larger move,
// so of equals the earlier, finer level stays.
Shift level_shift(std::span<const LevelPlacement> levels, std::uint32_t first, const glm::vec3& camera,
                  Shift running);

}  // namespace gi_volume

namespace textures {

// What the step-down choice reads of one texture layer's streaming state.
struct TierState {
  bool at_top = false;           // held at the top tier
  std::uint32_t wanted_edge = 0;  // its priority
  std::uint32_t last_wanted = 0;  // streaming frame of its last use
};

// Frames without use after which a layer counts as unused.
inline constexpr std::uint32_t UNUSED_FRAMES = 121;

// Among the layers of [first, end) held at the top tier, the one to step down
// first: one unused for UNUSED_FRAMES or more before one used since, then the
// smaller wanted edge, then the older last use; of full equals the earlier
// (or `chosen`, the choice so far) stays. None when no layer qualifies.
std::optional<std::uint32_t> pick_step_down(std::span<const TierState> layers, std::uint32_t first, std::uint32_t end,
                                            std::uint32_t frame, std::optional<std::uint32_t> chosen = std::nullopt);

}  // namespace textures

}  // namespace tarnwick::render
