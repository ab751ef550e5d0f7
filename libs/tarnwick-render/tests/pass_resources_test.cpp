/*
 * Tests the helpers that make the render passes' textures, views, parameter buffers and bind
 * groups, and a few choices made on the CPU: volume shifts, texture step-downs, number reading and
 * event links. The GPU tests capture the device's errors, call a helper and let the device judge:
 * a group or view that does not fit its layout turns up as a captured message. Where contents
 * matter, a small compute shader copies what a group binds into a buffer that is read back. Tests
 * that provoke an error take its message out at once, so that the closing check for an empty list
 * sees just the unexpected ones.
 */
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/particles/lists.h"
#include "tarnwick/render/streaming/lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using render::testing::context_of;

// The dimension is left at the initialiser's default, which WebGPU takes as 2-D, so `layers`
// counts array layers. Volumes need texture_3d below.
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
    // Numbers run on across both kinds: with 2 sampled and 2 stored, bindings 0 and 1 are read and
    // 2 and 3 are written.
    e.binding = i;
    e.visibility = WGPUShaderStage_Compute;
    if (i < sampled) {
      // A depth format must be declared with the depth sample type. The others are declared
      // unfilterable, which R32Float needs on a device without float filtering and which
      // filterable formats such as RGBA16Float satisfy too.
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

// What a mip chain built by compute needs: one level is read through a texture binding while the
// next is written through a storage binding.
constexpr WGPUTextureUsage SAMPLED_AND_STORED = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding;

// This and the next two leave binding number and visibility unset; entries_layout fills in both,
// so an entry's place in the list decides its number.
WGPUBindGroupLayoutEntry buffer_entry(WGPUBufferBindingType type) {
  WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  e.buffer.type = type;
  return e;
}

// The default sample type is the filterable one, as a texture read through a filtering sampler
// needs; an R32Float texture has to be given UnfilterableFloat instead.
WGPUBindGroupLayoutEntry texture_entry(WGPUTextureViewDimension dimension,
                                       WGPUTextureSampleType sample_type = WGPUTextureSampleType_Float) {
  WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  e.texture.sampleType = sample_type;
  e.texture.viewDimension = dimension;
  return e;
}

WGPUBindGroupLayoutEntry sampler_entry() {
  WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  e.sampler.type = WGPUSamplerBindingType_Filtering;
  return e;
}

// A compute layout of the entries, numbered 0, 1, 2 ... in order.
webgpu::BindGroupLayout entries_layout(const gpu::GpuContext& context, std::vector<WGPUBindGroupLayoutEntry> entries) {
  // The entries were taken by value, so numbering them changes this copy and not the caller's.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].binding = static_cast<std::uint32_t>(i);
    entries[i].visibility = WGPUShaderStage_Compute;
  }
  WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  return webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
}

// The GPU layer names an object by its label in its messages: copying out of
// a buffer that is no copy source is refused with a message naming it.
std::string message_naming(const gpu::GpuContext& context, webgpu::gpu_testing::CapturedErrors& errors,
                           const webgpu::Buffer& buffer) {
  // The buffer must lack the CopySrc usage, and `errors` should be empty on entry, because the
  // first message found is the one returned.
  const std::uint64_t size = wgpuBufferGetSize(buffer.get());
  const webgpu::Buffer staging = render::testing::buffer(context, size, WGPUBufferUsage_CopyDst);
  const auto commands = render::testing::encoder(context);
  wgpuCommandEncoderCopyBufferToBuffer(commands.get(), buffer.get(), 0, staging.get(), 0, size);
  render::testing::submit(context, commands);
  const auto messages = errors.take();
  return messages.empty() ? std::string("(copied)") : messages.front();
}

// Binding a group where a pipeline wants another layout is refused with a
// message naming the group.
std::string message_naming(const gpu::GpuContext& context, webgpu::gpu_testing::CapturedErrors& errors,
                           const webgpu::BindGroup& group) {
  // The probe wants a single storage buffer at binding 0. None of the groups tested here has that
  // layout: the volume's begin with a uniform buffer and the cards' with a sampler.
  constexpr std::string_view text = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1) fn main() { out[0] = 1u; }
)";
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "other probe");
  const auto other = entries_layout(context, {buffer_entry(WGPUBufferBindingType_Storage)});
  const std::array<WGPUBindGroupLayout, 1> layouts{other.get()};
  const webgpu::ComputePipeline pipeline = gpu::compute_pipeline(context, "other probe", module, "main", layouts);
  const auto commands = render::testing::encoder(context);
  // WebGPU compares the bound group with the pipeline's layout at the dispatch, so setting the
  // group without dispatching would bring no message.
  render::testing::dispatch(commands, pipeline, group, 1);
  render::testing::submit(context, commands);
  const auto messages = errors.take();
  return messages.empty() ? std::string("(bound)") : messages.front();
}

// Runs `main` of `text` once with `group` bound at 0 (over `group_layout`).
void run_with_group(const gpu::GpuContext& context, std::string_view text, const webgpu::BindGroupLayout& group_layout,
                    const webgpu::BindGroup& group) {
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "builder probe");
  // The pipeline is made over the caller's layout, not one inferred from the shader, so a group of
  // that layout fits even if the shader uses just some of its bindings.
  const std::array<WGPUBindGroupLayout, 1> layouts{group_layout.get()};
  const webgpu::ComputePipeline pipeline = gpu::compute_pipeline(context, "builder probe", module, "main", layouts);
  const auto commands = render::testing::encoder(context);
  render::testing::dispatch(commands, pipeline, group, 1);
  render::testing::submit(context, commands);
}

TEST(GBufferTargets, FiveTargetsOfTheRenderSizeWithTheirFormats) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Unequal sides, so that swapping width and height would show.
  const gbuffer::GBuffer g = gbuffer::create_targets(context, 64, 48);
  struct Case {
    const gpu::TextureTarget* target;
    WGPUTextureFormat format;
    WGPUTextureUsage extra;
  };
  // Motion and depth carry these on top of the common usages. The comparison below is exact: a
  // usage too many fails just as one too few does.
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
  // Each side halves, rounding down but not below 1: 5 x 3, then 2 x 1, then 1 x 1.
  const auto pyramid = texture(context, 5, 3, 1, 3, WGPUTextureFormat_R32Float, SAMPLED_AND_STORED);
  const auto down = layout(context, 1, 1, WGPUTextureFormat_R32Float, WGPUTextureViewDimension_2D);
  const auto levels = hzb::down_bind_groups(context, down, pyramid, 5, 3, 3);
  // Two groups for three levels, because a group fills a level from the one above and level 0 has
  // none above it. So levels[0] describes mip level 1.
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
  // Here level 0 has a group of its own, at full size, since it is filled from the G-buffer depth;
  // hence as many groups as levels.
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
  // Three levels give two groups: level 0 is a source and not a target of the downsampling.
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(ShadowLayers, OneTwoDimensionalViewPerLayerAppended) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const auto maps = texture(context, 64, 64, 4, 2, WGPUTextureFormat_Depth32Float, WGPUTextureUsage_TextureBinding);
  std::vector<webgpu::TextureView> views;
  // The range is half open: 1 to 4 gives layers 1, 2 and 3. The next call adds layer 0 to the same
  // vector, so existing views must be kept, which makes 3 + 1 = 4.
  shadow::layer_views(maps, 1, 4, views);
  EXPECT_EQ(views.size(), 3u);
  shadow::layer_views(maps, 0, 1, views);
  ASSERT_EQ(views.size(), 4u);
  // Each view is a 2-D depth view: it fits a 2-D depth binding.
  const auto sampled = layout(context, 1, 0, WGPUTextureFormat_Depth32Float, WGPUTextureViewDimension_2D);
  for (const auto& view : views) {
    const std::array<gpu::Resource, 1> resources{gpu::Resource::of(view)};
    // Making the group is the real check: a view that kept the array dimension would be refused by
    // this 2-D layout and leave a message in `errors`.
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
  // The slightly negative z tests rounding: -0.1 / 0.4 is -0.25, which is cell -1 rounded down and
  // snaps to -8. Rounding toward zero would give cell 0 and another target.
  const glm::vec3 camera(4.1f, 0.5f, -0.1f);
  // Level 1 (0.4 m): cells (10, 1, -1), snapped to (8, 0, -8), less 48.
  const glm::ivec3 target1(-40, -48, -56);
  // Level 3 (1.6 m): cells (2, 0, -1).
  const glm::ivec3 target3(-48, -48, -56);
  EXPECT_EQ(gi_volume::cell_of(camera, 0.4f), target1);
  // Cell (2, 0, -1) snaps down to (0, 0, -8), and taking off 48 gives (-48, -48, -56).
  EXPECT_EQ(gi_volume::cell_of(camera, 1.6f), target3);
  const std::vector<LevelPlacement> levels = {
      {true, glm::ivec3(0), 0.2f},  // level 0: not looked at (first = 1)
      {true, target1 + glm::ivec3(8, 0, 0), 0.4f},
      {false, glm::ivec3(0), 0.8f},  // never placed: no move
      {true, target3 + glm::ivec3(0, 0, -16), 1.6f},
  };
  // Level 1 lies 8 cells from its target and level 3 lies 16, so level 3 wins. Levels 0 and 2
  // would each be 56 cells off in z and would beat both; they must be left out for their own
  // reasons, the one for its index and the other for its unset flag.
  EXPECT_EQ(gi_volume::level_shift(levels, 1, camera, Shift{}), (Shift{16, 3, target3}));
  // A running choice with an equal move stays.
  const Shift running{16, 0, glm::ivec3(7)};
  // Level 3's move is also 16, so a challenger has to be strictly larger to replace the running
  // choice.
  EXPECT_EQ(gi_volume::level_shift(levels, 1, camera, running), running);
  // Nothing moved: the running choice comes back.
  EXPECT_EQ(gi_volume::level_shift(levels, 4, camera, Shift{}), Shift{});
}

// What the step-down choice reads of a layer.
struct TierState {
  // A layer without this flag is not a candidate, however small or old it is.
  bool at_top;
  std::uint32_t wanted;
  // A frame number, not an age; the choice works out the age from the current frame.
  std::uint32_t last_wanted;
};

// The remaining fields keep their defaults. If the choice comes to read another field, it has to
// be added to TierState and copied here.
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
  // Ages count back from this frame: a last use at 880 is 120 frames old and still counts as used,
  // while 879 is 121 frames old and counts as unused.
  const std::uint32_t frame = 1000;
  struct Case {
    std::vector<TierState> layers;
    std::optional<std::uint32_t> chosen;
  };
  // In the last case a plain unsigned 1000 - 1005 would wrap to a huge age. Layer 0 would then
  // seem unused too and win by its smaller edge; with the age floored at 0 it is in use, and layer
  // 1, 1000 frames old, is chosen.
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
  // The range is half open and the result is an index into the whole list. Range 1 to 2 holds
  // layer 1 alone, so it is chosen although both neighbours are smaller. With layer 0 (edge 64) as
  // the running choice, layer 2 (edge 32) replaces it, but layer 1 (edge 256) does not, and 0
  // comes back although it lies outside the range.
  EXPECT_EQ(textures::pick_step_down(layers, 1, 2, frame), 1u);
  EXPECT_EQ(textures::pick_step_down(layers, 1, 3, frame, 0u), 2u);
  EXPECT_EQ(textures::pick_step_down(layers, 1, 2, frame, 0u), 0u);
}

// The GI volume's four layouts and the resources they bind, small.
struct GiVolumeFixture {
  // `pool_extras` is the number of further uniform buffers at the end of the voxelize layout; the
  // other three layouts do not depend on it.
  explicit GiVolumeFixture(const gpu::GpuContext& context, std::size_t pool_extras = 0)
      : voxelize(voxelize_layout(context, pool_extras)),
        seed(entries_layout(context, {buffer_entry(WGPUBufferBindingType_Uniform),
                                      buffer_entry(WGPUBufferBindingType_Storage),
                                      buffer_entry(WGPUBufferBindingType_ReadOnlyStorage),
                                      buffer_entry(WGPUBufferBindingType_Storage)})),
        light(entries_layout(context, {buffer_entry(WGPUBufferBindingType_Uniform),
                                       buffer_entry(WGPUBufferBindingType_Storage),
                                       buffer_entry(WGPUBufferBindingType_Storage),
                                       buffer_entry(WGPUBufferBindingType_ReadOnlyStorage),
                                       texture_entry(WGPUTextureViewDimension_2DArray,
                                                     WGPUTextureSampleType_UnfilterableFloat)})),
        write(entries_layout(context, {buffer_entry(WGPUBufferBindingType_Uniform),
                                       buffer_entry(WGPUBufferBindingType_ReadOnlyStorage),
                                       buffer_entry(WGPUBufferBindingType_ReadOnlyStorage),
                                       texture_entry(WGPUTextureViewDimension_3D)})),
        colour_array(texture(context, 4, 4, 2, 1, WGPUTextureFormat_RGBA8Unorm, WGPUTextureUsage_TextureBinding)),
        shadow_maps(texture(context, 4, 4, 2, 1, WGPUTextureFormat_R32Float, WGPUTextureUsage_TextureBinding)),
        atlas(texture_3d(context)) {
    // Readable as uniforms too, so that the layouts stay within the test
    // device's eight storage buffers a stage.
    for (int i = 0; i < 16; ++i) {
      // 64 bytes hold the eight words the seed probe writes, and CopySrc lets the test read them
      // back. Buffers 0 to 10 are handed out by resources(); 11 to 13 serve as the further pool
      // bindings.
      buffers.push_back(render::testing::buffer(
          context, 64, WGPUBufferUsage_Storage | WGPUBufferUsage_Uniform | WGPUBufferUsage_CopySrc));
    }
    WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
    // A null descriptor gives the default view. For a 2-D texture of several layers that is a 2-D
    // array, as the layouts want; with one layer it would be plain 2-D and would not fit, so these
    // textures need their two layers.
    colour_view = webgpu::TextureView::adopt(wgpuTextureCreateView(colour_array.get(), nullptr));
    shadow_view = webgpu::TextureView::adopt(wgpuTextureCreateView(shadow_maps.get(), nullptr));
    atlas_view = webgpu::TextureView::adopt(wgpuTextureCreateView(atlas.get(), nullptr));
  }

  // The order has to agree with what gi_volume::bind_groups binds: parameters at 0, seven buffers
  // at 1 to 7, voxels at 8, the colour array at 9, the sampler at 10, and further pool bindings
  // from 11. Static, because the constructor calls it while the members are still being
  // initialised.
  static webgpu::BindGroupLayout voxelize_layout(const gpu::GpuContext& context, std::size_t pool_extras) {
    std::vector<WGPUBindGroupLayoutEntry> entries{buffer_entry(WGPUBufferBindingType_Uniform)};
    for (int i = 1; i <= 7; ++i) entries.push_back(buffer_entry(WGPUBufferBindingType_Uniform));
    entries.push_back(buffer_entry(WGPUBufferBindingType_Storage));  // voxels
    entries.push_back(texture_entry(WGPUTextureViewDimension_2DArray));
    entries.push_back(sampler_entry());
    for (std::size_t i = 0; i < pool_extras; ++i) entries.push_back(buffer_entry(WGPUBufferBindingType_Uniform));
    return entries_layout(context, std::move(entries));
  }

  static webgpu::Texture texture_3d(const gpu::GpuContext& context) {
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.dimension = WGPUTextureDimension_3D;
    // For a 3-D texture the third number is depth, not layers, so the default view is a 3-D one
    // and fits the write layout.
    desc.size = WGPUExtent3D{4, 4, 4};
    desc.format = WGPUTextureFormat_RGBA16Float;
    desc.usage = WGPUTextureUsage_TextureBinding;
    return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  }

  gpu::Resource buffer(std::size_t i) const { return gpu::Resource::of(buffers[i]); }

  gi_volume::Resources resources(std::span<const gpu::Resource> pool_bands = {}) const {
    gi_volume::Resources r{};
    r.instances = buffer(0);
    r.clusters = buffer(1);
    r.vertices = buffer(2);
    r.triangles = buffer(2);  // the page pool, twice
    r.visible_clusters = buffer(3);
    r.cull_state = buffer(4);
    r.materials = buffer(5);
    // The level test reads the voxels back as buffers[6], so this number and that one must change
    // together.
    r.voxels = buffer(6);
    r.colour_array = gpu::Resource::of(colour_view);
    r.material_sampler = gpu::Resource::of(sampler);
    r.pool_bands = pool_bands;
    r.seeds_in = buffer(7);
    r.seeds_out = buffer(8);
    r.radiance = buffer(9);
    r.lights = buffer(10);
    r.light_shadows = gpu::Resource::of(shadow_view);
    // Buffer 8 again, the one the seed group writes as seeds_out.
    r.seeds = buffer(8);
    r.atlas = gpu::Resource::of(atlas_view);
    return r;
  }

  gi_volume::Layouts layouts() const { return gi_volume::Layouts{voxelize, seed, light, write}; }

  webgpu::BindGroupLayout voxelize, seed, light, write;
  webgpu::Texture colour_array, shadow_maps, atlas;
  webgpu::TextureView colour_view, shadow_view, atlas_view;
  webgpu::Sampler sampler;
  std::vector<webgpu::Buffer> buffers;
};

// Copies the seed group's parameters into its voxel buffer (binding 1).
constexpr std::string_view kSeedProbe = R"(
@group(0) @binding(0) var<uniform> params: array<vec4u, 2>;
@group(0) @binding(1) var<storage, read_write> voxels: array<u32>;
@group(0) @binding(2) var<storage, read> seeds_in: array<u32>;
@group(0) @binding(3) var<storage, read_write> seeds_out: array<u32>;

@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < 8u; i++) { voxels[i] = params[i / 4u][i % 4u]; }
    seeds_out[0] = seeds_in[0];
}
)";

TEST(GiVolumeLevels, FourParameterBuffersAndGroupsPerLevelWithTheSeedWrittenAtOnce) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const GiVolumeFixture f(context);
  std::vector<gi_volume::LevelEntry> levels;
  // The two calls cover levels 0 to 1 and 2 to 4 and append to one vector, so the five entries
  // must come out in level order.
  gi_volume::bind_groups(context, f.layouts(), f.resources(), 0, 2, levels);
  gi_volume::bind_groups(context, f.layouts(), f.resources(), 2, 5, levels);
  ASSERT_EQ(levels.size(), 5u);
  // Checked before the loop, because message_naming provokes errors and takes them out again,
  // which could hide one from making the groups.
  ASSERT_THAT(errors.take(), IsEmpty());

  for (std::uint32_t i = 0; i < levels.size(); ++i) {
    const gi_volume::LevelEntry& level = levels[i];
    // 0.2 m doubled per level, exactly.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(level.voxel_size), 0x3E4CCCCDu + i * 0x800000u) << i;
    const std::vector<std::pair<const webgpu::Buffer*, std::string>> buffers = {
        {&level.voxelize_params, "gi voxelize params"},
        {&level.light_params, "gi light params"},
        {&level.write_params, "gi write params"},
        {&level.seed_params, "gi seed params"}};
    for (const auto& [buffer, label] : buffers) {
      // 32 bytes are two vec4u, the shape in which the seed probe declares its parameters.
      EXPECT_EQ(wgpuBufferGetSize(buffer->get()), 32u) << label;
      // The exact usage matters for the next line too: a buffer with CopySrc would be copied
      // without complaint and its label would not be reported.
      EXPECT_EQ(wgpuBufferGetUsage(buffer->get()), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst) << label;
      EXPECT_THAT(message_naming(context, errors, *buffer), HasSubstr("\"" + label + "\"")) << i;
    }
    const std::vector<std::pair<const webgpu::BindGroup*, std::string>> groups = {
        {&level.voxelize, "gi voxelize"}, {&level.seed, "gi seed"}, {&level.light, "gi light"},
        {&level.write, "gi write"}};
    for (const auto& [group, label] : groups) {
      // The quotes are part of the match; without them "gi seed" would also be found in "gi seed
      // params".
      EXPECT_THAT(message_naming(context, errors, *group), HasSubstr("\"" + label + "\"")) << i;
    }

    // The seed group binds the level's parameters, then the voxels.
    run_with_group(context, kSeedProbe, f.seed, level.seed);
    const auto words = render::testing::read_records<std::uint32_t>(context, f.buffers[6].get(), 0, 8);
    // 884'736 is 96 cubed, so the second word counts the voxels of the levels before this one: 0
    // for level 0 and 1'769'472 for level 2. The test writes no parameters itself, so these values
    // must have been put there when the level was made.
    EXPECT_THAT(words, ElementsAre(96u, i * 884'736u, 0u, 0u, 0u, 0u, 0u, 0u)) << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GiVolumeLevels, ABandedPoolsFurtherBindingsFollowTheSampler) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const GiVolumeFixture banded(context, 3);
  // With three extras the layout runs on to bindings 11, 12 and 13, just after the sampler at 10.
  const std::array<gpu::Resource, 3> extras{banded.buffer(11), banded.buffer(12), banded.buffer(13)};
  std::vector<gi_volume::LevelEntry> levels;
  gi_volume::bind_groups(context, banded.layouts(), banded.resources(extras), 0, 1, levels);
  EXPECT_THAT(errors.take(), IsEmpty());

  // The same further bindings against the one-binding layout do not fit it.
  const GiVolumeFixture single(context);
  gi_volume::bind_groups(context, single.layouts(), single.resources(extras), 0, 1, levels);
  const auto refused = errors.take();
  // One message, from the voxelize group: it brings 14 entries to a layout of 11. The seed, light
  // and write groups take no further bindings and still fit.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], HasSubstr("gi voxelize"));
}

// A BC7 mode-6 block of one colour: each channel 0 or 255 (7-bit endpoints
// with the p-bit set).
std::array<std::uint8_t, 16> solid_block(bool r, bool g, bool b) {
  // After the 7 mode bits come 56 endpoint bits and two p-bits, 65 in all; the 63 index bits left
  // stay zero. Both endpoints are equal, so the indices do not affect the colour.
  std::array<std::uint8_t, 16> block{};
  std::uint32_t at = 0;
  // Appends the low `count` bits of `value`, lowest first, at the running bit position `at`. The
  // mode, 1 << 6 in 7 bits, thus sets bit 6 and makes the first byte 0x40.
  const auto put = [&](std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i, ++at) {
      if ((value >> i) & 1u) block[at >> 3] |= static_cast<std::uint8_t>(1u << (at & 7));
    }
  };
  put(1u << 6, 7);
  // Both endpoints of a channel stand together, red first and alpha last. Alpha is on in each
  // block, so the colours are opaque.
  for (bool on : {r, r, g, g, b, b, true, true}) put(on ? 0x7f : 0, 7);
  // A p-bit is the lowest bit of its endpoint's channels, so 0x7f becomes 255 and 0 becomes 1.
  // Decoded from sRGB, that 1 is about 0.0003, which pack4x8unorm rounds to 0, as the card test
  // expects.
  put(1, 1);
  put(1, 1);
  return block;
}

asset::Bytes level_of(std::uint32_t blocks, const std::array<std::uint8_t, 16>& block) {
  asset::Bytes bytes;
  for (std::uint32_t i = 0; i < blocks; ++i) bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

// Reads every level's first texel of both maps through a "cards image" group.
constexpr std::string_view kCardProbe = R"(
@group(0) @binding(0) var cards: sampler;
@group(0) @binding(1) var color: texture_2d<f32>;
@group(0) @binding(2) var glow: texture_2d<f32>;
@group(1) @binding(0) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(1)
fn main() {
    let levels = textureNumLevels(color);
    for (var k = 0u; k < levels; k++) {
        out[k] = pack4x8unorm(textureLoad(color, vec2i(0), k));
        out[levels + k] = pack4x8unorm(textureLoad(glow, vec2i(0), k));
    }
    out[2u * levels] = textureDimensions(color).x;
    out[2u * levels + 1u] = textureDimensions(glow).y;
}
)";

TEST(CardImages, EachImagesChainsUploadedAndBoundInOrder) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  if (!context.compressed_textures) GTEST_SKIP() << "the test device has no block compression; cards are not made";
  // 8 x 4 texels: levels of 2 x 1, 1 x 1, 1 x 1 and 1 x 1 blocks (the last
  // two smaller than a block), each level its own colour.
  asset::CardImage image;
  image.width = 8;
  image.height = 4;
  const std::array<std::array<std::uint8_t, 16>, 4> colours{solid_block(true, false, true), solid_block(false, true, true),
                                                            solid_block(true, true, false), solid_block(true, true, true)};
  const std::array<std::uint32_t, 4> blocks{2, 1, 1, 1};
  for (std::size_t k = 0; k < 4; ++k) {
    image.colour_levels.push_back(level_of(blocks[k], colours[k]));
    // Glow runs through the same colours backwards, so a mix-up of the two maps or of the levels
    // changes what is read.
    image.glow_levels.push_back(level_of(blocks[k], colours[3 - k]));
  }
  asset::CardImage second = image;
  // The second image has the maps exchanged, so groups returned in the wrong order would show. The
  // chains are alike in size, so the exchange keeps the image valid.
  std::swap(second.colour_levels, second.glow_levels);
  const std::vector<asset::CardImage> images{image, second};

  const auto image_layout = entries_layout(
      context, {sampler_entry(), texture_entry(WGPUTextureViewDimension_2D), texture_entry(WGPUTextureViewDimension_2D)});
  WGPUSamplerDescriptor sampler_desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
  const auto sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler_desc));
  const auto groups = cards::bind_groups(context, image_layout, sampler, images);
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_THAT(errors.take(), IsEmpty());
  for (const auto& group : groups) EXPECT_THAT(message_naming(context, errors, group), HasSubstr("\"cards image\""));

  const auto out_layout = render::testing::buffer_layout(context, {{0, WGPUBufferBindingType_Storage}});
  // Ten words: four levels of colour, four of glow, then one dimension of each map.
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(10 * 4));
  const std::array<gpu::Resource, 1> out_resources{gpu::Resource::of(out)};
  const auto out_group = gpu::bind_group(context, "card probe out", out_layout, out_resources);
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, kCardProbe, "card probe");
  const std::array<WGPUBindGroupLayout, 2> layouts{image_layout.get(), out_layout.get()};
  const auto pipeline = gpu::compute_pipeline(context, "card probe", module, "main", layouts);
  // Packed RGBA, red lowest: magenta, cyan, yellow, white.
  const std::array<std::uint32_t, 4> packed{0xffff00ffu, 0xffffff00u, 0xff00ffffu, 0xffffffffu};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto commands = render::testing::encoder(context);
    // Written out because the probe binds two groups, the images at 0 and the output at 1.
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, groups[g].get(), 0, nullptr);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 1, out_group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
    render::testing::submit(context, commands);
    std::vector<std::uint32_t> colour(packed.begin(), packed.end());
    std::vector<std::uint32_t> glow(packed.rbegin(), packed.rend());
    if (g == 1) std::swap(colour, glow);
    std::vector<std::uint32_t> expected = colour;
    expected.insert(expected.end(), glow.begin(), glow.end());
    // The colour map's width and the glow map's height, in the order the probe writes them after
    // the texels.
    expected.insert(expected.end(), {8u, 4u});
    EXPECT_THAT(render::testing::read_records<std::uint32_t>(context, out.get(), 0, 10), ElementsAreArray(expected))
        << "image " << g;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(CardImages, UploadedUnderItsLabelAsBc7WithTheChainsLevels) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  if (!context.compressed_textures) GTEST_SKIP() << "the test device has no block compression; cards are not made";
  asset::CardImage image;
  image.width = 4;
  image.height = 4;
  // A 4 x 4 image has levels of 4, 2 and 1 texels, and each still takes one whole block.
  image.colour_levels = {level_of(1, solid_block(true, true, true)), level_of(1, solid_block(true, true, true)),
                         level_of(1, solid_block(true, true, true))};
  const cards::CardTexture glow = cards::upload_image(context, "card glow", image, image.colour_levels);
  EXPECT_EQ(wgpuTextureGetFormat(glow.texture.get()), WGPUTextureFormat_BC7RGBAUnormSrgb);
  EXPECT_EQ(wgpuTextureGetMipLevelCount(glow.texture.get()), 3u);
  EXPECT_EQ(wgpuTextureGetUsage(glow.texture.get()), WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding);
  EXPECT_THAT(errors.take(), IsEmpty());
  // Copying out of it is refused (it is no copy source), naming it.
  const webgpu::Buffer staging = render::testing::buffer(context, 256, WGPUBufferUsage_CopyDst);
  WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  source.texture = glow.texture.get();
  WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  destination.buffer = staging.get();
  // WebGPU wants rows in a texture-to-buffer copy to be a multiple of 256 bytes apart. The rest of
  // the copy has to be valid, so that the missing usage is what gets refused.
  destination.layout.bytesPerRow = 256;
  const WGPUExtent3D extent{4, 4, 1};
  const auto commands = render::testing::encoder(context);
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &source, &destination, &extent);
  render::testing::submit(context, commands);
  const auto refused = errors.take();
  ASSERT_FALSE(refused.empty());
  EXPECT_THAT(refused[0], HasSubstr("\"card glow\""));
}

TEST(PresetNumbers, NextWordReadAsAFiniteFloat) {
  struct Case {
    std::string_view text;
    std::optional<float> value;
    std::string error;
    std::string_view rest;
  };
  // A bad word is consumed like a good one: "nan next" leaves " next". The word is judged whole,
  // so "0x10" is refused and not read as 0 with "x10" left over.
  const std::vector<Case> cases = {
      {"  2.5  3", 2.5f, "", "  3"},
      {"-1e-3", -0.001f, "", ""},
      {"+7\tx", 7.0f, "", "\tx"},
      {"", std::nullopt, "no more", ""},
      {" \t ", std::nullopt, "no more", ""},
      // Infinite as a 32-bit float, though not as a 64-bit one.
      {"1e40", std::nullopt, "\"1e40\" is not a number", ""},
      {"inf", std::nullopt, "\"inf\" is not a number", ""},
      {"nan next", std::nullopt, "\"nan\" is not a number", " next"},
      {"lots", std::nullopt, "\"lots\" is not a number", ""},
      {"0x10", std::nullopt, "\"0x10\" is not a number", ""},
  };
  for (const Case& c : cases) {
    // read_number moves this view past the word it reads, leaving the blanks before the next word
    // in place; it is compared after failures as well.
    std::string_view rest = c.text;
    const auto read = preset::read_number(rest);
    if (c.value) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(*read, *c.value) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
    EXPECT_EQ(rest, c.rest) << c.text;
  }
  // Words are read one after another.
  std::string_view rest = "0.4 0.09 0.07";
  // The loop ends at the first failed read, here when the text runs out after the third number.
  std::vector<float> values;
  while (auto value = preset::read_number(rest)) values.push_back(*value);
  EXPECT_THAT(values, ElementsAre(0.4f, 0.09f, 0.07f));
}

// An emitter that collides (sending `sends` on each hit, if given) or not,
// and spawns on `spawns_on`, if given.
particles::ParticleEmitter emitter(std::string name, bool collides, std::optional<std::string> sends,
                                   std::optional<std::string> spawns_on) {
  particles::ParticleEmitter e;
  e.name = std::move(name);
  if (collides) {
    particles::EmitterCollision collision;
    collision.against = particles::COLLIDE_DEPTH;
    // May stay empty: an emitter can collide without sending anything. For one that does not
    // collide, `sends` is ignored.
    collision.event = std::move(sends);
    e.collision = collision;
  }
  if (spawns_on) e.on_event = particles::EventSpawn{*spawns_on};
  return e;
}

TEST(ParticleLinks, EachEmitterToTheSlotOfTheFirstThatSpawnsOnItsEvent) {
  particles::ParticleEffect effect;
  effect.emitters = {
      emitter("drops", true, "splash", std::nullopt),
      emitter("splashes", false, std::nullopt, "splash"),
      emitter("mist", true, "fizz", std::nullopt),       // nobody spawns on fizz
      emitter("quiet", true, std::nullopt, "splash"),    // collides without sending
      emitter("sparks", true, "spark", "spark"),         // spawns on its own hits
      emitter("rain", true, "splash", std::nullopt),     // a second sender to the same emitter
      emitter("also", false, std::nullopt, "spark"),     // after sparks: not chosen
  };
  // Slots start at 20 so that a slot cannot be mistaken for an emitter's index.
  const std::vector<std::uint32_t> slots = {20, 21, 22, 23, 24, 25, 26};
  // "splash" is awaited by emitters 1 and 3; the first wins, so drops and rain both get slot 21.
  // Sparks comes before "also" and gets its own slot, 24. The rest get -1: they send nothing, or
  // nobody waits for what they send.
  EXPECT_THAT(particles::resolve_links(effect, slots), ElementsAre(21, -1, -1, -1, 24, 21, -1));
  // Each emitter needs a slot, so a shorter list is a fatal error and not a partial result.
  EXPECT_EQ(render::testing::fatal_message([&] { particles::resolve_links(effect, std::span(slots).first(6)); }),
            "6 emitter slots for 7 emitters");
}

}  // namespace
}  // namespace tarnwick::render
