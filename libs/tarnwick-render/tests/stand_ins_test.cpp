// The passes that hold only their resources until their own work is built:
// the resources other passes bind exist with their labels, sizes and formats
// and hold neutral values (lit, dry), the
// water passes carry the scene over unchanged, and the few rules the frame
// relies on (ponds) hold.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/ocean/waves.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/render/wind/mod.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using webgpu::gpu_testing::CapturedErrors;

// ---- GPU helpers ----

// How a texture is read back: the WGSL type it is bound as.
enum class Read { Plain2D, Array2D, Volume, None };

// The label a texture was made with, as the GPU layer names it in an error
// about it: a view of a mip level it lacks is refused.
std::string label_of(const webgpu::Gpu& gpu, const gpu::GpuContext& context, WGPUTexture texture) {
  // Capturing has to start before the bad view is requested, so that the error lands in this list.
  CapturedErrors errors(gpu);
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  // Level 31 is out of range for the textures in the table below, which have at most 6 levels, so
  // the request is sure to be refused.
  desc.baseMipLevel = 31;
  desc.mipLevelCount = 1;
  // A refused request still returns a handle, to an error object, which the wrapper releases at
  // the end of the function.
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(texture, &desc));
  std::vector<std::string> seen;
  // The error is delivered asynchronously, so the device is polled until at least one message has
  // come in.
  testing::poll_until(context, [&] {
    for (std::string& e : errors.take()) seen.push_back(std::move(e));
    return !seen.empty();
  });
  for (const std::string& e : seen) {
    // This relies on the GPU layer's wording. A message that contains [Texture "rain map"] yields
    // rain map; messages without the marker are passed over.
    const auto start = e.find("[Texture \"");
    if (start == std::string::npos) continue;
    // The marker is 10 characters long, counting the bracket, the space and the opening quote, so
    // this is where the label starts.
    const auto from = start + 10;
    return e.substr(from, e.find('"', from) - from);
  }
  // Matches none of the expected labels, so the caller's comparison fails with a readable text.
  return "(no label found)";
}

// One texel of a float texture, through a one-thread compute pass.
glm::vec4 texel(const gpu::GpuContext& context, WGPUTextureView view, Read read, glm::uvec3 at) {
  std::string type, load;
  // Unfilterable float also admits 32-bit float formats such as the rain map's RGBA32Float, which
  // cannot be filtered without an optional feature. That is enough here, because textureLoad uses
  // no sampler.
  const WGPUTextureSampleType sample = WGPUTextureSampleType_UnfilterableFloat;
  WGPUTextureViewDimension dimension = WGPUTextureViewDimension_2D;
  // The WGSL type, the load expression and the view dimension have to agree, since the pipeline is
  // validated against the layout built from them. A new kind of read needs all three.
  switch (read) {
    case Read::Plain2D:
      type = "texture_2d<f32>";
      load = fmt::format("textureLoad(t, vec2i({}, {}), 0)", at.x, at.y);
      break;
    case Read::Array2D:
      type = "texture_2d_array<f32>";
      // An array texture takes its layer as an argument of its own, ahead of the mip level,
      // whereas a volume takes z as part of the coordinate.
      load = fmt::format("textureLoad(t, vec2i({}, {}), {}, 0)", at.x, at.y, at.z);
      dimension = WGPUTextureViewDimension_2DArray;
      break;
    case Read::Volume:
      type = "texture_3d<f32>";
      load = fmt::format("textureLoad(t, vec3i({}, {}, {}), 0)", at.x, at.y, at.z);
      dimension = WGPUTextureViewDimension_3D;
      break;
    case Read::None:
      // Returns before any GPU work, so the view may be null for this kind.
      return glm::vec4(0.0f);
  }
  // The texel's coordinates are written into the shader text, which saves a uniform buffer but
  // means a new module and pipeline for each call. The doubled braces come out of fmt as single
  // ones.
  const std::string text = fmt::format(
      "@group(0) @binding(0) var t: {};\n"
      "@group(0) @binding(1) var<storage, read_write> out: vec4f;\n"
      "@compute @workgroup_size(1) fn main() {{ out = {}; }}\n",
      type, load);

  std::array<WGPUBindGroupLayoutEntry, 2> entries{};
  entries[0] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Compute;
  entries[0].texture.sampleType = sample;
  entries[0].texture.viewDimension = dimension;
  entries[1] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Compute;
  entries[1].buffer.type = WGPUBufferBindingType_Storage;
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.entryCount = entries.size();
  layout_desc.entries = entries.data();
  const auto layout =
      webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &layout_desc));
  const auto module = shaders::module_from_text(context.device, text, "texel probe");
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const auto pipeline = gpu::compute_pipeline(context, "texel probe", module, "main", layouts);
  const std::array<float, 4> zeros{};
  // Four floats are 16 bytes, exactly the vec4f that the shader writes.
  const auto out = testing::storage_with(context, std::as_bytes(std::span(zeros)));
  // The resources stand in binding order, the texture at 0 and the output buffer at 1, as in the
  // layout entries and the shader text.
  const std::array<gpu::Resource, 2> resources = {gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, view, nullptr},
                                                  gpu::Resource::of(out)};
  const auto group = gpu::bind_group(context, "texel probe", layout, resources);
  const auto commands = testing::encoder(context);
  testing::dispatch(commands, pipeline, group, 1);
  // The dispatch has to be submitted before the read below, or the buffer would still hold its
  // initial zeros.
  testing::submit(context, commands);
  const auto values = testing::read_records<float>(context, out.get(), 0, 4);
  // A short read gives -1 in every channel, which no row expects, so it shows up as a failed
  // comparison and not as an access out of bounds.
  return values.size() == 4 ? glm::vec4(values[0], values[1], values[2], values[3]) : glm::vec4(-1.0f);
}

// The handles are borrowed: the passes and targets that own the textures must outlive the rows. A
// row that stops after its format keeps Read::None, so only its label, shape and format are
// checked.
struct TextureRow {
  std::string label;
  WGPUTexture texture = nullptr;
  WGPUTextureDimension dimension = WGPUTextureDimension_2D;
  glm::uvec3 size{1};  // width, height, depth or layers
  std::uint32_t levels = 1;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  // The neutral value at one texel, when it is read.
  WGPUTextureView view = nullptr;
  Read read = Read::None;
  glm::uvec3 at{0};
  glm::vec4 value{0.0f};
};

TEST(StandInsGpu, BoundTexturesHaveTheirLabelsShapesAndNeutralTexels) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  // Starts before the passes are built, so that validation errors raised while they are made are
  // collected.
  CapturedErrors build_errors(gpu);

  const webgpu::BindGroupLayout no_layout;
  const vg::raster::RasterPipelines raster;
  const rain::RainPasses rain = rain::build(context, vg::raster::build(context, false, false, false),
                                           environment::bind_group_layout(context), WGPUTextureFormat_RGBA16Float);
  const ocean::waterline::Waterline waterline = ocean::waterline::build(context);
  // A tile size of 32 gives the 6 mip levels expected below: 32, 16, 8, 4, 2 and 1.
  const ocean::waves::Waves waves = ocean::waves::build(context, 32);
  // Width and height differ on purpose of the checks, so that swapping them cannot go unnoticed.
  const ocean::surface::WaterTargets water = ocean::surface::create_targets(context, 64, 48, true);

  constexpr auto D2 = WGPUTextureDimension_2D;
  constexpr auto RGBA16 = WGPUTextureFormat_RGBA16Float;
  // Two of the rows also read a texel back: the rain map, and the ocean displacement in its last
  // layer, index 2. Both are expected to hold zeros.
  const std::vector<TextureRow> rows = {
      {"rain map", rain.map.texture.get(), D2, {512, 512, 1}, 1, WGPUTextureFormat_RGBA32Float, rain.map.view.get(),
       Read::Plain2D, {3, 4, 0}, glm::vec4(0.0f)},
      {"rain ripples", rain.ripples.texture.get(), D2, {256, 256, 1}, 1, RGBA16},
      {"rain cover", rain.cover.get(), D2, {512, 512, 1}, 1, WGPUTextureFormat_Depth32Float},
      {"water line a", waterline.maps[0].texture.get(), D2, {512, 512, 1}, 1, WGPUTextureFormat_RG32Float},
      {"water line b", waterline.maps[1].texture.get(), D2, {512, 512, 1}, 1, WGPUTextureFormat_RG32Float},
      {"ocean displacement", waves.displacement.texture.get(), D2, {32, 32, 3}, 6, RGBA16,
       waves.displacement.view.get(), Read::Array2D, {5, 6, 2}, glm::vec4(0.0f)},
      {"ocean derivatives", waves.derivatives.texture.get(), D2, {32, 32, 3}, 6, RGBA16},
      {"water depth", water.water_depth->texture.get(), D2, {64, 48, 1}, 1, WGPUTextureFormat_Depth32Float},
      {"water calm", water.water_calm->texture.get(), D2, {64, 48, 1}, 1, WGPUTextureFormat_RG32Float},
      {"scene with water", water.scene.texture.get(), D2, {64, 48, 1}, 1, RGBA16},
      {"scene depth with water", water.scene_depth.texture.get(), D2, {64, 48, 1}, 1, WGPUTextureFormat_R32Float},
      {"scene motion with water", water.scene_motion.texture.get(), D2, {64, 48, 1}, 1, WGPUTextureFormat_RG32Float},
  };
  // Errors arrive asynchronously, so the queue has to finish before an empty list means anything.
  // The list is also checked ahead of the loop, where label_of provokes errors deliberately.
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(build_errors.take().empty());

  for (const TextureRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Ends the test on a null handle, because the queries that follow need a real texture.
    ASSERT_NE(row.texture, nullptr);
    EXPECT_EQ(label_of(gpu, context, row.texture), row.label);
    EXPECT_EQ(wgpuTextureGetDimension(row.texture), row.dimension);
    EXPECT_EQ(wgpuTextureGetWidth(row.texture), row.size.x);
    EXPECT_EQ(wgpuTextureGetHeight(row.texture), row.size.y);
    // The same query gives the layer count of a 2D array and the depth of a volume, which is why
    // size.z stands for either.
    EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(row.texture), row.size.z);
    EXPECT_EQ(wgpuTextureGetMipLevelCount(row.texture), row.levels);
    EXPECT_EQ(wgpuTextureGetFormat(row.texture), row.format);
    if (row.read != Read::None) {
      const glm::vec4 got = texel(context, row.view, row.read, row.at);
      for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(got[c], row.value[c]) << "channel " << c;
    }
  }
}

TEST(StandInsGpu, BoundBuffersHaveTheirSizesAndUsages) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  CapturedErrors errors(gpu);
  const webgpu::BindGroupLayout no_layout;
  const vg::raster::RasterPipelines raster;
  const rain::RainPasses rain = rain::build(context, vg::raster::build(context, false, false, false),
                                           environment::bind_group_layout(context), WGPUTextureFormat_RGBA16Float);
  const ocean::waterline::Waterline waterline = ocean::waterline::build(context);
  // The ocean's uniform buffer is checked here with the smallest tile size that build accepts.
  const ocean::waves::Waves waves = ocean::waves::build(context, 16);
  const lightning::BoltPipelines bolt = lightning::build(context, WGPUTextureFormat_RGBA16Float);

  struct BufferRow {
    const char* what;
    WGPUBuffer buffer;
    std::uint64_t size;
    WGPUBufferUsage usage;
  };
  // The usage is compared for equality, so a buffer that gains an extra flag fails just as one
  // that lacks a flag does.
  constexpr WGPUBufferUsage UNIFORM = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  // The sizes are written as plain numbers, so a change to a uniform's size has to be repeated
  // here. The bolt segments take 384 x 32 = 12288 bytes.
  const BufferRow rows[] = {
      {"rain", rain.uniform.get(), 112, UNIFORM},
      {"rain map", rain.map_params.get(), 16, UNIFORM},
      {"water line", waterline.uniform.get(), 32, UNIFORM},
      {"ocean", waves.uniform.get(), 112, UNIFORM},
      {"bolt", bolt.uniform.get(), 32, UNIFORM},
      {"bolt segments", bolt.segments.get(), 384 * 32, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst},
  };
  for (const BufferRow& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(row.buffer, nullptr);
    EXPECT_EQ(wgpuBufferGetSize(row.buffer), row.size);
    EXPECT_EQ(wgpuBufferGetUsage(row.buffer), row.usage);
  }
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_TRUE(errors.take().empty());
}

// Every lighting pass binds these through the "environment" group, in both
// of its variants: the resources must suit its layout.
TEST(StandInsGpu, EnvironmentGroupsTakeTheSkyGiAndCloudResources) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  CapturedErrors errors(gpu);
  // The clouds and both groups below use this one layout, so a binding changed in it is tested
  // against all of them.
  const webgpu::BindGroupLayout layout = environment::bind_group_layout(context);
  const sky::SkyLuts luts = sky::build_luts(context);
  const clouds::Clouds cloud = clouds::build(context, layout);
  // The GI volume's parameters and atlas, as small stand-ins of their kinds.
  const webgpu::Buffer volume_params = testing::buffer(context, environment::VOLUME_PARAMS_SIZE, WGPUBufferUsage_Uniform);
  // Validating a bind group looks at dimension, format and usage, not at texels, so a tiny atlas
  // that is never written will do. Binding is the only usage it needs.
  WGPUTextureDescriptor atlas_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  atlas_desc.dimension = WGPUTextureDimension_3D;
  atlas_desc.size = {4, 4, 20};
  atlas_desc.format = WGPUTextureFormat_RGBA16Float;
  atlas_desc.usage = WGPUTextureUsage_TextureBinding;
  const auto atlas = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &atlas_desc));
  WGPUTextureViewDescriptor atlas_view_desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  atlas_view_desc.dimension = WGPUTextureViewDimension_3D;
  const auto atlas_view = webgpu::TextureView::adopt(wgpuTextureCreateView(atlas.get(), &atlas_view_desc));
  const webgpu::Buffer frame = testing::buffer(context, FRAME_UNIFORM_SIZE, WGPUBufferUsage_Uniform);
  // A null descriptor asks for the default sampler, and the same one fills both sampler slots of
  // the group.
  const auto sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), nullptr));

  // Builds one variant of the group. Only the sky, shadow and mean shadow textures differ between
  // the two; the other bindings are shared.
  const auto group = [&](const gpu::TextureTarget& sky, const gpu::TextureTarget& shadow,
                         const gpu::TextureTarget& mean) {
    // The order here is the layout's binding order, counted from 0: sky lands at 7, shadow at 8
    // and mean at 10. A binding added to the layout needs its resource at the matching place.
    const std::array<gpu::Resource, environment::BINDING_COUNT> resources = {
        gpu::Resource::of(frame),         gpu::Resource::of(volume_params),
        gpu::Resource::of(atlas_view),    gpu::Resource::of(sampler),
        gpu::Resource::of(luts.transmittance.view), gpu::Resource::of(luts.sky_view.view),
        gpu::Resource::of(sampler),       gpu::Resource::of(sky.view),
        gpu::Resource::of(shadow.view),   gpu::Resource::of(cloud.params),
        gpu::Resource::of(mean.view)};
    return gpu::bind_group(context, "environment", layout, resources);
  };
  const webgpu::BindGroup lighting = group(cloud.panorama, cloud.shadow, cloud.shadow_mean);
  // This variant takes the cloudless textures, and no_cloud_shadow fills both the shadow and the
  // mean slot, so it has to suit either binding.
  const webgpu::BindGroup cloud_passes = group(cloud.no_clouds, cloud.no_cloud_shadow, cloud.no_cloud_shadow);
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  // This is the check that matters: a group that fails validation still comes back as a handle
  // that is not null, and only the captured error gives it away.
  EXPECT_TRUE(errors.take().empty());
  EXPECT_NE(lighting.get(), nullptr);
  EXPECT_NE(cloud_passes.get(), nullptr);
}

// ---- The rules the frame relies on ----

TEST(StandInsOcean, WaveTilesArePowersOfTwoFrom16To256) {
  // A power of two has log2(size) + 1 levels down to a single texel: 16 gives 4 + 1 = 5 and 256
  // gives 8 + 1 = 9.
  EXPECT_EQ(ocean::waves::mip_levels(16), 5u);
  EXPECT_EQ(ocean::waves::mip_levels(256), 9u);
  // Each size breaks the rule in its own way: 8 is too small, 24 is in range but no power of two,
  // and 512 is too large.
  for (const std::uint32_t size : {8u, 24u, 512u}) {
    // The context is empty, so build has to reject the size before it touches the device.
    EXPECT_EQ(testing::fatal_message([size] { ocean::waves::build(gpu::GpuContext{}, size); }),
              fmt::format("the ocean's tile size must be a power of two from 16 to 256, not {}", size));
  }
}

TEST(StandInsPonds, UniformCarriesTheFirstEightPondsWithOneRayAndNoWind) {
  std::vector<ocean::pond::Pond> ponds;
  // Nine ponds are one more than the uniform holds. Pond i gets the bounds (i, 1, i + 2, 3) and
  // the level i / 2, so each slot can be told from its neighbours.
  for (int i = 0; i < 9; ++i) ponds.push_back({float(i), 1.0f, float(i) + 2.0f, 3.0f, 0.5f * i});
  const ocean::OceanPreset optics = *ocean::OceanPreset::built_in("clear");
  const ocean::pond::PondUniform u = ocean::pond::uniform_of(ponds, optics);
  // The ninth pond is dropped without an error and the count stops at 8; the second number is the
  // single ray.
  EXPECT_EQ(u.count, (std::array<std::uint32_t, 4>{8, 1, 0, 0}));
  EXPECT_EQ(u.absorption, glm::vec4(optics.absorption, 0.0f));
  EXPECT_EQ(u.scattering, glm::vec4(optics.scattering, 0.0f));
  EXPECT_EQ(u.wind[0], glm::vec4(0.0f));
  // Index 7 is the last slot in use: 7 + 2 = 9 for the third bound, and a level of 0.5 x 7 = 3.5.
  EXPECT_EQ(u.ponds[7].bounds, glm::vec4(7.0f, 1.0f, 9.0f, 3.0f));
  EXPECT_EQ(u.ponds[7].level, glm::vec4(3.5f, 0.0f, 0.0f, 0.0f));
  // An empty list is valid and gives a count of 0.
  EXPECT_EQ(ocean::pond::uniform_of({}, optics).count[0], 0u);
}

}  // namespace
}  // namespace tarnwick::render
