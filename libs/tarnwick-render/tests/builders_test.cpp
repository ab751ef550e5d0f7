#include "tarnwick/render/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "render_gpu_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;
using render::testing::context_of;

webgpu::Texture texture(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                        std::uint32_t layers, std::uint32_t levels, WGPUTextureFormat format, WGPUTextureUsage usage) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = WGPUExtent3D{width, height, layers};
  desc.mipLevelCount = levels;
  desc.format = format;
  desc.usage = usage;
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
}

// A compute layout: `sampled` texture bindings then `stored` write-only
// storage-texture bindings, all of one format and view dimension.
webgpu::BindGroupLayout layout(const gpu::GpuContext& context, std::uint32_t sampled, std::uint32_t stored,
                               WGPUTextureFormat format, WGPUTextureViewDimension dimension) {
  std::vector<WGPUBindGroupLayoutEntry> entries;
  for (std::uint32_t i = 0; i < sampled + stored; ++i) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = i;
    e.visibility = WGPUShaderStage_Compute;
    if (i < sampled) {
      e.texture.sampleType = format == WGPUTextureFormat_Depth32Float ? WGPUTextureSampleType_Depth
                                                                      : WGPUTextureSampleType_UnfilterableFloat;
      e.texture.viewDimension = dimension;
    } else {
      e.storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
      e.storageTexture.format = format;
      e.storageTexture.viewDimension = dimension;
    }
    entries.push_back(e);
  }
  WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  return webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
}

constexpr WGPUTextureUsage SAMPLED_AND_STORED = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding;

TEST(GBufferTargets, FiveTargetsOfTheRenderSizeWithTheirFormats) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const gbuffer::GBuffer g = gbuffer::create_targets(context, 64, 48);
  struct Case {
    const gpu::TextureTarget* target;
    WGPUTextureFormat format;
    WGPUTextureUsage extra;
  };
  constexpr WGPUTextureUsage attachment = WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment;
  for (const Case& c : std::vector<Case>{{&g.albedo, WGPUTextureFormat_RGBA8Unorm, WGPUTextureUsage_None},
                                         {&g.normal, WGPUTextureFormat_RGBA16Float, WGPUTextureUsage_None},
                                         {&g.emissive, WGPUTextureFormat_RGBA16Float, WGPUTextureUsage_None},
                                         {&g.motion, WGPUTextureFormat_RG32Float, attachment},
                                         {&g.depth, WGPUTextureFormat_R32Float, attachment}}) {
    EXPECT_EQ(wgpuTextureGetFormat(c.target->texture.get()), c.format);
    EXPECT_EQ(wgpuTextureGetUsage(c.target->texture.get()), c.extra | SAMPLED_AND_STORED);
    EXPECT_EQ(wgpuTextureGetWidth(c.target->texture.get()), 64u);
    EXPECT_EQ(wgpuTextureGetHeight(c.target->texture.get()), 48u);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(HzbDown, LevelsFromOneWithTheirSizes) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const auto pyramid = texture(context, 5, 3, 1, 3, WGPUTextureFormat_R32Float, SAMPLED_AND_STORED);
  const auto down = layout(context, 1, 1, WGPUTextureFormat_R32Float, WGPUTextureViewDimension_2D);
  const auto levels = hzb::down_bind_groups(context, down, pyramid, 5, 3, 3);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].width, 2u);
  EXPECT_EQ(levels[0].height, 1u);
  EXPECT_EQ(levels[1].width, 1u);
  EXPECT_EQ(levels[1].height, 1u);
  for (const auto& level : levels) EXPECT_TRUE(level.group);
  // One level alone: no bind group.
  EXPECT_TRUE(hzb::down_bind_groups(context, down, pyramid, 5, 3, 1).empty());
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GiScreenPyramid, FirstLevelReadsTheDepthAndTheRestTheLevelBefore) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const auto pyramid = texture(context, 8, 4, 1, 3, WGPUTextureFormat_R32Float, SAMPLED_AND_STORED);
  const auto depth = gpu::storage_texture(context, "gbuffer depth", 8, 4, WGPUTextureFormat_R32Float);
  const auto group_layout = layout(context, 1, 1, WGPUTextureFormat_R32Float, WGPUTextureViewDimension_2D);
  const auto levels = gi_screen::pyramid_bind_groups(3, 8, 4, context, pyramid, group_layout, depth.view);
  ASSERT_EQ(levels.size(), 3u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{8, 4}, {4, 2}, {2, 1}};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(std::pair(levels[i].width, levels[i].height), sizes[i]) << i;
    EXPECT_TRUE(levels[i].group);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(OceanMips, ViewsPerLevelOverEveryLayerAndGroupsFromLevelOne) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const auto displacement = texture(context, 16, 16, 3, 3, WGPUTextureFormat_RGBA16Float, SAMPLED_AND_STORED);
  const auto derivatives = texture(context, 16, 16, 3, 3, WGPUTextureFormat_RGBA16Float, SAMPLED_AND_STORED);
  const auto d_views = ocean::mip_views(displacement);
  const auto n_views = ocean::mip_views(derivatives);
  ASSERT_EQ(d_views.size(), 3u);
  // The layout wants 2-D arrays: a view of one layer would not fit it.
  const auto mips = layout(context, 2, 2, WGPUTextureFormat_RGBA16Float, WGPUTextureViewDimension_2DArray);
  const auto groups = ocean::mip_bind_groups(context, mips, d_views, n_views);
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(ShadowLayers, OneTwoDimensionalViewPerLayerAppended) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const auto maps = texture(context, 64, 64, 4, 2, WGPUTextureFormat_Depth32Float, WGPUTextureUsage_TextureBinding);
  std::vector<webgpu::TextureView> views;
  shadow::layer_views(maps, 1, 4, views);
  EXPECT_EQ(views.size(), 3u);
  shadow::layer_views(maps, 0, 1, views);
  ASSERT_EQ(views.size(), 4u);
  // Each view is a 2-D depth view: it fits a 2-D depth binding.
  const auto sampled = layout(context, 1, 0, WGPUTextureFormat_Depth32Float, WGPUTextureViewDimension_2D);
  for (const auto& view : views) {
    const std::array<gpu::Resource, 1> resources{gpu::Resource::of(view)};
    EXPECT_TRUE(gpu::bind_group(context, "shadow layer", sampled, resources));
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render

namespace tarnwick::render {
namespace {

TEST(GiVolumeShift, LargestMoveWinsAndEarlierLevelsKeepTies) {
  using gi_volume::LevelPlacement;
  using gi_volume::Shift;
  const std::vector<LevelPlacement> levels = {
      {true, glm::ivec3(0), 0.2f},      // level 0: not looked at (first = 1)
      {true, glm::ivec3(10, 0, 0), 0.4f},
      {false, glm::ivec3(0), 0.8f},      // never placed: no move
      {true, glm::ivec3(0, 0, -3), 1.6f},
  };
  const glm::vec3 camera(4.1f, 0.5f, -0.1f);
  // Cells: level 1 (10, 1, -1): move 1; level 3 (2, 0, -1): move 2.
  EXPECT_EQ(gi_volume::cell_of(camera, 0.4f), glm::ivec3(10, 1, -1));
  EXPECT_EQ(gi_volume::level_shift(levels, 1, camera, Shift{}), (Shift{2, 3, glm::ivec3(2, 0, -1)}));
  // A running choice with an equal move stays.
  const Shift running{2, 0, glm::ivec3(7)};
  EXPECT_EQ(gi_volume::level_shift(levels, 1, camera, running), running);
  // Nothing moved: the running choice comes back.
  EXPECT_EQ(gi_volume::level_shift(levels, 4, camera, Shift{}), Shift{});
}

// What the step-down choice reads of a layer.
struct TierState {
  bool at_top;
  std::uint32_t wanted;
  std::uint32_t last_wanted;
};

std::vector<textures::TextureLayerState> states(const std::vector<TierState>& tiers) {
  std::vector<textures::TextureLayerState> out(tiers.size());
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    out[i].at_top = tiers[i].at_top;
    out[i].wanted = tiers[i].wanted;
    out[i].last_wanted = tiers[i].last_wanted;
  }
  return out;
}

TEST(TextureStepDown, UnusedFirstThenSmallerEdgeThenOlderUse) {
  const std::uint32_t frame = 1000;
  struct Case {
    std::vector<TierState> layers;
    std::optional<std::uint32_t> chosen;
  };
  const std::vector<Case> cases = {
      // Unused for 121 frames beats a smaller edge used 120 frames ago.
      {{{true, 512, 880}, {true, 64, 879}}, 1},
      {{{true, 512, 880}, {true, 64, 878}}, 1},
      {{{true, 512, 879}, {true, 64, 880}}, 0},
      // Both used: the smaller edge, then the older use.
      {{{true, 512, 990}, {true, 256, 999}}, 1},
      {{{true, 256, 995}, {true, 256, 990}}, 1},
      // Full tie: the first stays; layers not at the top are passed over.
      {{{true, 256, 990}, {true, 256, 990}}, 0},
      {{{false, 1, 0}, {true, 256, 990}}, 1},
      {{{false, 1, 0}}, std::nullopt},
      // A last use after the frame counts as recent (floored at 0).
      {{{true, 64, 1005}, {true, 512, 0}}, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(textures::pick_step_down(states(c.layers), 0, static_cast<std::uint32_t>(c.layers.size()), frame),
              c.chosen)
        << "case " << i;
  }
  const auto layers = states({{true, 64, 990}, {true, 256, 990}, {true, 32, 990}});
  EXPECT_EQ(textures::pick_step_down(layers, 1, 2, frame), 1u);
  EXPECT_EQ(textures::pick_step_down(layers, 1, 3, frame, 0u), 2u);
  EXPECT_EQ(textures::pick_step_down(layers, 1, 2, frame, 0u), 0u);
}

}  // namespace
}  // namespace tarnwick::render
