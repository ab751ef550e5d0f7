#include "tarnwick/render/builders.h"

#include <algorithm>
#include <array>

#include <cmath>
#include <limits>
#include <tuple>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"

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

webgpu::TextureView mip_view(const webgpu::Texture& texture, std::uint32_t level, bool array) {
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  desc.dimension = array ? WGPUTextureViewDimension_2DArray : WGPUTextureViewDimension_2D;
  desc.baseMipLevel = level;
  desc.mipLevelCount = 1;
  desc.baseArrayLayer = 0;
  desc.arrayLayerCount = array ? WGPU_ARRAY_LAYER_COUNT_UNDEFINED : 1;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), &desc));
}

namespace hzb {

std::vector<LevelGroup> down_bind_groups(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                         const webgpu::Texture& pyramid, std::uint32_t width0, std::uint32_t height0,
                                         std::uint32_t levels) {
  std::vector<LevelGroup> out;
  for (std::uint32_t i = 1; i < levels; ++i) {
    const webgpu::TextureView source = mip_view(pyramid, i - 1);
    const webgpu::TextureView destination = mip_view(pyramid, i);
    const std::array<gpu::Resource, 2> resources{gpu::Resource::of(source), gpu::Resource::of(destination)};
    const std::uint32_t w = i < 32 ? width0 >> i : 0;
    const std::uint32_t h = i < 32 ? height0 >> i : 0;
    out.push_back(LevelGroup{gpu::bind_group(context, "hzb down", layout, resources), std::max<std::uint32_t>(w, 1),
                             std::max<std::uint32_t>(h, 1)});
  }
  return out;
}

}  // namespace hzb

namespace gi_screen {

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

glm::ivec3 cell_of(const glm::vec3& position, float voxel_size) {
  const glm::vec3 cell = position / voxel_size;
  return glm::ivec3(saturating_cast<std::int32_t>(std::floor(cell.x)), saturating_cast<std::int32_t>(std::floor(cell.y)),
                    saturating_cast<std::int32_t>(std::floor(cell.z)));
}

Shift level_shift(std::span<const LevelPlacement> levels, std::uint32_t first, const glm::vec3& camera,
                  Shift running) {
  for (std::uint32_t i = first; i < levels.size(); ++i) {
    const LevelPlacement& level = levels[i];
    const glm::ivec3 target = cell_of(camera, level.voxel_size);
    std::int64_t move = 0;
    if (level.valid) {
      for (int axis = 0; axis < 3; ++axis) {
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

namespace textures {

std::optional<std::uint32_t> pick_step_down(std::span<const TierState> layers, std::uint32_t first, std::uint32_t end,
                                            std::uint32_t frame, std::optional<std::uint32_t> chosen) {
  if (first > end || end > layers.size()) fatal("texture layer range {}..{} outside 0..{}", first, end, layers.size());
  if (chosen && *chosen >= layers.size()) fatal("texture layer {} of {}", *chosen, layers.size());
  // Smaller keys step down first: unused before used, then the smaller
  // wanted edge, then the older last use.
  const auto key = [&](const TierState& l) {
    const std::uint32_t idle = frame > l.last_wanted ? frame - l.last_wanted : 0;
    return std::tuple(idle >= UNUSED_FRAMES ? 0 : 1, l.wanted_edge, l.last_wanted);
  };
  for (std::uint32_t i = first; i < end; ++i) {
    if (!layers[i].at_top) continue;
    if (!chosen || key(layers[i]) < key(layers[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace textures

}  // namespace tarnwick::render
