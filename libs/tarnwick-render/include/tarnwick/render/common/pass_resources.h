#pragma once
// The small builders that the passes share: per-level views and bind groups
// of mip chains and array layers, and the G-buffer targets. Each belongs to
// the module its namespace names; they are gathered here because they are
// made the same way, through the gpu helpers.

#include <webgpu/webgpu.h>

#include <glm/vec3.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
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

namespace cards {

// A card picture on the GPU: its texture and the default view of it.
struct CardTexture {
  webgpu::Texture texture;
  webgpu::TextureView view;
};

// One BC7 (sRGB) texture of the image's size with a level per entry of
// `chain` (16-byte blocks, largest level first), sampled and a copy
// destination; each level is written whole blocks at a time.
CardTexture upload_image(const gpu::GpuContext& context, std::string_view label, const asset::CardImage& image,
                         std::span<const asset::Bytes> chain);

// For each image in order: its colour chain uploaded as "card color", its
// glow chain as "card glow", and the bind group "cards image" (0 `sampler`,
// 1 the colour view, 2 the glow view). The bind groups keep the textures.
std::vector<webgpu::BindGroup> bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                           const webgpu::Sampler& sampler, std::span<const asset::CardImage> images);

}  // namespace cards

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

namespace gi_volume {

// Cells along each side of a clipmap level, and the cells of one level.
inline constexpr std::uint32_t RESOLUTION = 96;
inline constexpr std::uint32_t LEVEL_CELLS = RESOLUTION * RESOLUTION * RESOLUTION;
inline constexpr std::uint64_t PARAMS_BYTES = 32;
// The finest level's voxel edge, metres; each level doubles it.
inline constexpr float FINEST_VOXEL = 0.2f;

// The uniform of the seed pass: the level's place in the voxel buffer; the
// step is the flood's, zero when seeding.
struct SeedParams {
  std::uint32_t resolution = RESOLUTION;
  std::uint32_t level_offset = 0;  // level x LEVEL_CELLS
  std::array<std::uint32_t, 3> step{};
  std::array<std::uint32_t, 3> unused{};
  friend bool operator==(const SeedParams&, const SeedParams&) = default;
};
static_assert(sizeof(SeedParams) == PARAMS_BYTES);

// The four layouts the level groups are made over.
struct Layouts {
  const webgpu::BindGroupLayout& voxelize;  // "gi voxelize"
  const webgpu::BindGroupLayout& seed;      // "gi flood"
  const webgpu::BindGroupLayout& light;     // "gi light"
  const webgpu::BindGroupLayout& write;     // "gi write"
};

// What the level groups bind beside their own parameters (borrowed).
struct Resources {
  // "gi voxelize", bindings 1 to 10.
  gpu::Resource instances;
  gpu::Resource clusters;
  gpu::Resource vertices;
  gpu::Resource triangles;
  gpu::Resource visible_clusters;
  gpu::Resource cull_state;
  gpu::Resource materials;
  gpu::Resource voxels;
  gpu::Resource colour_array;
  gpu::Resource material_sampler;
  // A banded page pool's further bindings, from 11 on: its two further
  // buffers, then one per further pool band. Empty for one pool binding.
  std::span<const gpu::Resource> pool_bands;
  // "gi seed": the seed pass reads "gi flood b" and writes "gi flood a".
  gpu::Resource seeds_in;
  gpu::Resource seeds_out;
  // "gi light"
  gpu::Resource radiance;
  gpu::Resource lights;
  gpu::Resource light_shadows;
  // "gi write"
  gpu::Resource seeds;
  gpu::Resource atlas;
};

// One clipmap level's parameter buffers, bind groups and voxel size.
struct LevelEntry {
  webgpu::Buffer voxelize_params;  // "gi voxelize params"
  webgpu::Buffer light_params;     // "gi light params"
  webgpu::Buffer write_params;     // "gi write params"
  webgpu::Buffer seed_params;      // "gi seed params", written here
  webgpu::BindGroup voxelize;      // "gi voxelize": params, then the voxelize resources
  webgpu::BindGroup seed;          // "gi seed": params, voxels, seeds in, seeds out
  webgpu::BindGroup light;         // "gi light": params, voxels, radiance, lights, light shadows
  webgpu::BindGroup write;         // "gi write": params, seeds, radiance, atlas
  float voxel_size = 0.0f;         // metres: FINEST_VOXEL x 2^level
};

// The seed parameters of a level.
SeedParams seed_params(std::uint32_t level);

// Appends the entries of levels [first, end) to `levels`: four 32-byte
// uniform (and copy destination) buffers each, the seed parameters written
// through the queue at once, and the four bind groups.
void bind_groups(const gpu::GpuContext& context, const Layouts& layouts, const Resources& resources,
                 std::uint32_t first, std::uint32_t end, std::vector<LevelEntry>& levels);

}  // namespace gi_volume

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

// The grid corner, in cells, of a level centred on `position` to within 8
// cells: per axis floor(position / voxel size) as i32 (saturating, NaN as
// 0), snapped down to a multiple of 8 (two's complement), less 48 (clamped
// at the i32 range).
glm::ivec3 cell_of(const glm::vec3& position, float voxel_size);

// Goes through levels [first, end) in order: each level's target is
// cell_of the camera, its move the largest per-axis distance between target
// and origin (0 for a level not yet placed); `running` is replaced only by a strictly larger move,
// so of equals the earlier, finer level stays.
Shift level_shift(std::span<const LevelPlacement> levels, std::uint32_t first, const glm::vec3& camera,
                  Shift running);

}  // namespace gi_volume

namespace preset {

struct NumberError {
  enum class Kind : std::uint8_t { NoMore, NotANumber };
  Kind kind = Kind::NoMore;
  std::string word;  // the word read (NotANumber)

  // "no more", or "\"WORD\" is not a number".
  std::string text() const;
  friend bool operator==(const NumberError&, const NumberError&) = default;
};

// Takes the next white-space-separated word off the front of `rest` and reads
// it as a finite 32-bit float. Infinities, NaN and values beyond the float
// range are not numbers.
Expected<float, NumberError> read_number(std::string_view& rest);

}  // namespace preset

}  // namespace tarnwick::render
