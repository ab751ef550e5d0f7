/*
 * Creates the textures, views, buffers and bind groups of several render passes, with some plain
 * arithmetic for placing voxel levels and reading preset numbers. The hzb, GI screen and ocean
 * chains share one pattern: a group reads one mip level and writes the next, so the groups have to
 * be dispatched in order. Two builders append to a caller's vector over a range [first, end),
 * which lets it grow in slices.
 */
#include "tarnwick/render/common/pass_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/text/lines.h"

#include "gpu_objects.h"

namespace tarnwick::render {

namespace gbuffer {

GBuffer create_targets(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height) {
  constexpr WGPUTextureUsage readable_attachment = WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment;
  GBuffer g;
  g.albedo = gpu::storage_texture(context, "gbuffer albedo", width, height, WGPUTextureFormat_RGBA8Unorm);
  g.normal = gpu::storage_texture(context, "gbuffer normal", width, height, WGPUTextureFormat_RGBA16Float);
  g.emissive = gpu::storage_texture(context, "gbuffer emissive", width, height, WGPUTextureFormat_RGBA16Float);
  g.motion = gpu::storage_texture(context, "gbuffer motion", width, height, WGPUTextureFormat_RG32Float,
                                  readable_attachment);
  g.depth = gpu::storage_texture(context, "gbuffer depth", width, height, WGPUTextureFormat_R32Float,
                                 readable_attachment);
  return g;
}

}  // namespace gbuffer

// Covers exactly one mip level. That lets a pass read level i - 1 and write level i of the same
// texture, which WebGPU refuses when the two views overlap.
webgpu::TextureView mip_view(const webgpu::Texture& texture, std::uint32_t level, bool array) {
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  desc.dimension = array ? WGPUTextureViewDimension_2DArray : WGPUTextureViewDimension_2D;
  desc.baseMipLevel = level;
  desc.mipLevelCount = 1;
  desc.baseArrayLayer = 0;
  desc.arrayLayerCount = array ? WGPU_ARRAY_LAYER_COUNT_UNDEFINED : 1;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &desc));
}

namespace cards {

namespace {

// Counts 4 by 4 texel blocks along an edge at a mip level, rounding up: edge 10 at level 1 is 5
// texels, so 2 blocks. An edge shifted down to nothing counts as one texel, so the result is at
// least 1.
std::uint32_t blocks(std::uint32_t edge, std::uint32_t level) {
  const std::uint32_t texels = level < 32 ? edge >> level : 0;
  return (std::max<std::uint32_t>(texels, 1) + 3) / 4;
}

}  // namespace

// Uploads a ready-made BC7 mip chain, one element of `chain` per level, largest first. The chain's
// length becomes the mip count, so it must not be empty or longer than the image size allows, and
// the device needs BC compression enabled.
CardTexture upload_image(const gpu::GpuContext& context, std::string_view label, const asset::CardImage& image,
                         std::span<const asset::Bytes> chain) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = WGPUExtent3D{image.width, image.height, 1};
  desc.mipLevelCount = static_cast<std::uint32_t>(chain.size());
  desc.format = WGPUTextureFormat_BC7RGBAUnormSrgb;
  desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  CardTexture out;
  out.texture = gpu::create_texture(context, desc);
  for (std::uint32_t level = 0; level < chain.size(); ++level) {
    const std::uint32_t across = blocks(image.width, level);
    const std::uint32_t down = blocks(image.height, level);
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = out.texture.get();
    destination.mipLevel = level;
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    // A BC7 block takes 16 bytes, so a level 10 texels wide has 3 blocks and 48 bytes a row.
    layout.bytesPerRow = across * 16;
    layout.rowsPerImage = down;
    // Compressed textures are copied in whole blocks, so the extent is the padded size: 5 texels
    // across are written as 8.
    const WGPUExtent3D extent{across * 4, down * 4, 1};
    const asset::Bytes& bytes = chain[level];
    wgpuQueueWriteTexture(context.queue.get(), &destination, bytes.data(), bytes.size(), &layout, &extent);
  }
  out.view = webgpu::TextureView::adopt(wgpuTextureCreateView(out.texture.get(), nullptr));
  return out;
}

// Gives one group per image in the order of `images`, so an index into one serves for the other.
// The order sampler, colour, glow has to match `layout`.
std::vector<webgpu::BindGroup> bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                           const webgpu::Sampler& sampler, std::span<const asset::CardImage> images) {
  std::vector<webgpu::BindGroup> groups;
  groups.reserve(images.size());
  for (const asset::CardImage& image : images) {
    // Both textures are locals that end with the iteration; the bind group is what keeps their GPU
    // resources alive afterwards.
    const CardTexture colour = upload_image(context, "card color", image, image.colour_levels);
    const CardTexture glow = upload_image(context, "card glow", image, image.glow_levels);
    const std::array<gpu::Resource, 3> resources{gpu::Resource::of(sampler), gpu::Resource::of(colour.view),
                                                 gpu::Resource::of(glow.view)};
    groups.push_back(gpu::bind_group(context, "cards image", layout, resources));
  }
  return groups;
}

}  // namespace cards

namespace hzb {

// Level 0 has to be filled elsewhere: element k writes level k + 1, and fewer than two levels give
// no groups. The stored size is that of the level written, so a 1920 by 1080 base gives 960 by 540
// first.
std::vector<LevelGroup> down_bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                         const webgpu::Texture& pyramid, std::uint32_t width0, std::uint32_t height0,
                                         std::uint32_t levels) {
  std::vector<LevelGroup> out;
  for (std::uint32_t i = 1; i < levels; ++i) {
    const webgpu::TextureView source = mip_view(pyramid, i - 1);
    const webgpu::TextureView destination = mip_view(pyramid, i);
    const std::array<gpu::Resource, 2> resources{gpu::Resource::of(source), gpu::Resource::of(destination)};
    // A shift by 32 or more is undefined for a 32-bit value, hence the test.
    const std::uint32_t w = i < 32 ? width0 >> i : 0;
    const std::uint32_t h = i < 32 ? height0 >> i : 0;
    out.push_back(LevelGroup{gpu::bind_group(context, "hzb down", layout, resources), std::max<std::uint32_t>(w, 1),
                             std::max<std::uint32_t>(h, 1)});
  }
  return out;
}

}  // namespace hzb

namespace gi_screen {

// Unlike the hzb builder this has a group for level 0 too, which reads `depth` itself, so element
// i writes level i. Sizes are plain shifts with no floor of 1: the base size has to be large
// enough for `levels`.
std::vector<LevelGroup> pyramid_bind_groups(std::uint32_t levels, std::uint32_t width, std::uint32_t height,
                                            const gpu::GpuContext& context, const webgpu::Texture& pyramid,
                                            const webgpu::BindGroupLayout& layout,
                                            const webgpu::TextureView& depth) {
  std::vector<LevelGroup> out;
  for (std::uint32_t i = 0; i < levels; ++i) {
    const webgpu::TextureView source = i == 0 ? depth : mip_view(pyramid, i - 1);
    const webgpu::TextureView destination = mip_view(pyramid, i);
    const std::array<gpu::Resource, 2> resources{gpu::Resource::of(source), gpu::Resource::of(destination)};
    out.push_back(LevelGroup{gpu::bind_group(context, "depth pyramid", layout, resources), i < 32 ? width >> i : 0,
                             i < 32 ? height >> i : 0});
  }
  return out;
}

}  // namespace gi_screen

namespace ocean {

std::vector<webgpu::TextureView> mip_views(const webgpu::Texture& texture) {
  std::vector<webgpu::TextureView> views;
  const std::uint32_t levels = wgpuTextureGetMipLevelCount(texture.get());
  for (std::uint32_t i = 0; i < levels; ++i) views.push_back(mip_view(texture, i, true));
  return views;
}

// Pairs two chains level by level, so unequal lengths end the program. Element k reads level k of
// both and writes level k + 1; chains of one level or none give no groups.
std::vector<webgpu::BindGroup> mip_bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                               const std::vector<webgpu::TextureView>& displacement,
                                               const std::vector<webgpu::TextureView>& derivatives) {
  if (displacement.size() != derivatives.size()) {
    fatal("{} displacement levels beside {} derivative levels", displacement.size(), derivatives.size());
  }
  std::vector<webgpu::BindGroup> groups;
  for (std::size_t i = 1; i < displacement.size(); ++i) {
    const std::array<gpu::Resource, 4> resources{
        gpu::Resource::of(displacement[i - 1]), gpu::Resource::of(derivatives[i - 1]),
        gpu::Resource::of(displacement[i]), gpu::Resource::of(derivatives[i])};
    groups.push_back(gpu::bind_group(context, "ocean mips", layout, resources));
  }
  return groups;
}

}  // namespace ocean

namespace shadow {

// Appends one 2D view per layer of [first, end) and leaves earlier views in place. An empty range
// adds nothing.
void layer_views(const webgpu::Texture& texture, std::uint32_t first, std::uint32_t end,
                 std::vector<webgpu::TextureView>& views) {
  for (std::uint32_t layer = first; layer < end; ++layer) {
    WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    desc.dimension = WGPUTextureViewDimension_2D;
    desc.baseArrayLayer = layer;
    desc.arrayLayerCount = 1;
    desc.aspect = WGPUTextureAspect_All;
    views.push_back(webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &desc)));
  }
}

}  // namespace shadow

namespace gi_volume {

namespace {

webgpu::Buffer params_buffer(const gpu::GpuContext& context, std::string_view label) {
  return objects::buffer(context, label, PARAMS_BYTES, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
}

}  // namespace

// The cells of the levels lie end to end in one numbering, so level 2 starts at 2 * LEVEL_CELLS.
SeedParams seed_params(std::uint32_t level) {
  SeedParams params;
  params.level_offset = level * LEVEL_CELLS;
  return params;
}

// Appends the buffers and groups of levels [first, end). An entry's index equals its level if
// `levels` held exactly `first` entries before the call. The resource order in each list has to
// match its layout.
void bind_groups(const gpu::GpuContext& context, const Layouts& layouts, const Resources& r, std::uint32_t first,
                 std::uint32_t end, std::vector<LevelEntry>& levels) {
  for (std::uint32_t level = first; level < end; ++level) {
    LevelEntry entry;
    entry.voxelize_params = params_buffer(context, "gi voxelize params");
    entry.light_params = params_buffer(context, "gi light params");
    entry.write_params = params_buffer(context, "gi write params");
    entry.seed_params = params_buffer(context, "gi seed params");
    const SeedParams seed = seed_params(level);
    // These parameters depend on the level alone, so they are written here once; the other three
    // buffers get no contents in this function.
    wgpuQueueWriteBuffer(context.queue.get(), entry.seed_params.get(), 0, &seed, sizeof seed);

    std::vector<gpu::Resource> voxelize{gpu::Resource::of(entry.voxelize_params),
                                        r.instances,
                                        r.clusters,
                                        r.vertices,
                                        r.triangles,
                                        r.visible_clusters,
                                        r.cull_state,
                                        r.materials,
                                        r.voxels,
                                        r.colour_array,
                                        r.material_sampler};
    // The bands follow eleven fixed entries, so they take positions from 11 on.
    voxelize.insert(voxelize.end(), r.pool_bands.begin(), r.pool_bands.end());
    entry.voxelize = gpu::bind_group(context, "gi voxelize", layouts.voxelize, voxelize);
    const std::array<gpu::Resource, 4> seed_group{gpu::Resource::of(entry.seed_params), r.voxels, r.seeds_in,
                                                  r.seeds_out};
    entry.seed = gpu::bind_group(context, "gi seed", layouts.seed, seed_group);
    const std::array<gpu::Resource, 5> light{gpu::Resource::of(entry.light_params), r.voxels, r.radiance, r.lights,
                                             r.light_shadows};
    entry.light = gpu::bind_group(context, "gi light", layouts.light, light);
    const std::array<gpu::Resource, 4> write{gpu::Resource::of(entry.write_params), r.seeds, r.radiance, r.atlas};
    entry.write = gpu::bind_group(context, "gi write", layouts.write, write);
    // The voxel size doubles with the level: level 3 has 8 * FINEST_VOXEL. The cap at 255 keeps
    // the exponent small enough for int.
    entry.voxel_size = std::ldexp(FINEST_VOXEL, static_cast<int>(std::min<std::uint32_t>(level, 255)));
    levels.push_back(std::move(entry));
  }
}

// Finds the lowest corner of a level's grid, centred near `position`. Cells are snapped to
// multiples of 8, so moves inside such a block leave the corner where it is: cell 13 snaps to 8
// and cell -3 to -8, before half the resolution is taken off.
glm::ivec3 cell_of(const glm::vec3& position, float voxel_size) {
  const auto axis = [voxel_size](float p) {
    const std::int32_t cell = saturating_cast<std::int32_t>(std::floor(p / voxel_size));
    // Snapped down in two's complement, then the half grid: the lowest cell
    // of the range would pass below it, so the sum is taken wide and clamped.
    const std::int64_t corner = std::int64_t{cell & ~std::int32_t{7}} - std::int64_t{RESOLUTION / 2};
    return static_cast<std::int32_t>(std::max<std::int64_t>(corner, std::numeric_limits<std::int32_t>::min()));
  };
  return glm::ivec3(axis(position.x), axis(position.y), axis(position.z));
}

// Finds the level whose corner lies furthest from where the camera now wants it, starting from
// `running` so that a scan can be continued. The comparison is strict: a tie keeps the earlier
// level, and a level that is not valid has move 0 and is not chosen.
Shift level_shift(std::span<const LevelPlacement> levels, std::uint32_t first, const glm::vec3& camera,
                  Shift running) {
  for (std::uint32_t i = first; i < levels.size(); ++i) {
    const LevelPlacement& level = levels[i];
    const glm::ivec3 target = cell_of(camera, level.voxel_size);
    std::int64_t move = 0;
    if (level.valid) {
      for (int axis = 0; axis < 3; ++axis) {
        // Taken in 64 bits because two int32 corners can lie almost 2^32 apart. The largest of the
        // three axes counts, not their sum.
        const std::int64_t d = std::int64_t{target[axis]} - std::int64_t{level.origin[axis]};
        move = std::max(move, d < 0 ? -d : d);
      }
    }
    const auto cells = static_cast<std::uint32_t>(std::min<std::int64_t>(move, std::numeric_limits<std::uint32_t>::max()));
    if (cells > running.move) running = Shift{cells, i, target};
  }
  return running;
}

}  // namespace gi_volume

namespace preset {

std::string NumberError::text() const {
  return kind == Kind::NoMore ? std::string("no more") : fmt::format("\"{}\" is not a number", word);
}

// Tells a missing word from a malformed one. The bad word is copied into a string, so the error
// does not depend on the text staying alive.
Expected<float, NumberError> read_number(std::string_view& rest) {
  const std::optional<std::string_view> word = text::next_word(rest);
  if (!word) return unexpected(NumberError{NumberError::Kind::NoMore, {}});
  if (auto value = text::read_f32(*word)) return *value;
  return unexpected(NumberError{NumberError::Kind::NotANumber, std::string(*word)});
}

}  // namespace preset

}  // namespace tarnwick::render
