#include "tarnwick/render/vg/materials.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render::scene {
namespace {

using render::testing::context_of;
using render::testing::fatal_message;

TEST(MaterialTextureMode, BlocksStayOnlyWhereTheDeviceHasThem) {
  struct Case {
    bool device_blocks;
    std::uint32_t textures;
    bool scene_blocks;
    TextureMode expected;
  };
  const Case cases[] = {
      {true, 20, true, TextureMode::Blocks},    {false, 20, true, TextureMode::Unpacked},
      {true, 20, false, TextureMode::Plain},    {false, 20, false, TextureMode::Plain},
      {true, 0, true, TextureMode::Plain},      {false, 0, true, TextureMode::Plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_mode(c.device_blocks, c.textures, c.scene_blocks), c.expected)
        << c.device_blocks << " " << c.textures << " " << c.scene_blocks;
  }
  EXPECT_EQ(mode_text(TextureMode::Blocks), "BC7 + BC5");
  EXPECT_EQ(mode_text(TextureMode::Plain), "RGBA8 + RG8");
  EXPECT_EQ(mode_text(TextureMode::Unpacked), "RGBA8 + RG8 unpacked from BC");
}

TEST(MaterialTextureEdges, BaseEdgeFromSceneEdgeShowingAndMode) {
  struct Case {
    std::uint32_t edge, textures;
    bool whole;
    TextureMode mode;
    BaseEdge expected;
  };
  const Case cases[] = {
      {1024, 20, true, TextureMode::Blocks, {1024, 0}},    // eleven levels, nothing skipped
      {1024, 20, true, TextureMode::Unpacked, {512, 1}},   // the 1024 level skipped
      {4096, 3, true, TextureMode::Unpacked, {512, 3}},
      {512, 3, true, TextureMode::Unpacked, {512, 0}},
      {64, 5, false, TextureMode::Blocks, {64, 0}},        // streamed, small textures
      {1024, 5, false, TextureMode::Unpacked, {128, 0}},   // streamed: at most 128
      {1024, 0, true, TextureMode::Plain, {1, 0}},         // no textures
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_edge(c.edge, c.textures, c.whole, c.mode), c.expected) << c.edge << " " << c.whole;
  }
  EXPECT_EQ(level_count(1024), 11u);
  EXPECT_EQ(level_count(512), 10u);
  EXPECT_EQ(level_count(1), 1u);
  EXPECT_EQ(level_count(6), 3u);
}

TEST(MaterialTextureWrites, LevelShapesOfBlocksAndTexels) {
  // A level of edge 2 with blocks: one block, a 4 x 4 extent.
  EXPECT_EQ(level_shape(8, 2, true, 16), (LevelShape{16, 1, 4}));
  EXPECT_EQ(level_shape(128, 0, true, 16384), (LevelShape{512, 32, 128}));
  EXPECT_EQ(level_shape(128, 9, true, 16), (LevelShape{16, 1, 4}));  // past 1 x 1 stays 1
  EXPECT_EQ(level_shape(64, 1, false, 32 * 32 * 4), (LevelShape{128, 32, 32}));
  EXPECT_EQ(level_shape(64, 1, false, 32 * 32 * 2), (LevelShape{64, 32, 32}));
  EXPECT_EQ(level_shape(64, 6, false, 4), (LevelShape{4, 1, 1}));
}

TEST(MaterialTextureCopies, LayerMovesIntoTheLevelsOfItsSize) {
  const auto copies = layer_copies(128, 512, false);
  ASSERT_EQ(copies.size(), 8u);  // 128 down to 1
  for (std::uint32_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i], (LevelCopy{i, i + 2, 128u >> i}));
  }
  const auto blocks = layer_copies(16, 64, true);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0], (LevelCopy{0, 2, 16}));
  EXPECT_EQ(blocks[3], (LevelCopy{3, 5, 4}));  // edge 2 raised to one block
  EXPECT_EQ(blocks[4], (LevelCopy{4, 6, 4}));
  EXPECT_EQ(layer_copies(64, 64, false).front(), (LevelCopy{0, 0, 64}));
  EXPECT_EQ(fatal_message([] { layer_copies(512, 128, false); }), "texture layer copy from edge 512 into edge 128");
}

std::array<std::uint8_t, 8> bc4_half(std::uint8_t e0, std::uint8_t e1, const std::array<std::uint8_t, 16>& indices) {
  std::uint64_t bits = 0;
  for (std::size_t t = 0; t < 16; ++t) bits |= static_cast<std::uint64_t>(indices[t] & 7u) << (3 * t);
  std::array<std::uint8_t, 8> half{e0, e1};
  for (std::size_t i = 0; i < 6; ++i) half[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return half;
}

TEST(MaterialTextureBc5, BothPalettesDecodeIntoRedAndGreen) {
  const std::array<std::uint8_t, 16> indices{0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  const auto red = bc4_half(10, 200, indices);   // e0 <= e1: five steps, then 0 and 255
  const auto green = bc4_half(200, 10, indices);  // e0 > e1: seven steps
  std::vector<std::uint8_t> block(red.begin(), red.end());
  block.insert(block.end(), green.begin(), green.end());
  const auto texels = unpack_bc5_mip(4, block);
  ASSERT_EQ(texels.size(), 32u);
  const std::array<std::uint8_t, 8> five{10, 200, (4 * 10 + 200) / 5, (3 * 10 + 2 * 200) / 5, (2 * 10 + 3 * 200) / 5,
                                         (10 + 4 * 200) / 5, 0, 255};
  const std::array<std::uint8_t, 8> seven{200, 10, (6 * 200 + 10) / 7, (5 * 200 + 20) / 7, (4 * 200 + 30) / 7,
                                          (3 * 200 + 40) / 7, (2 * 200 + 50) / 7, (200 + 60) / 7};
  for (std::size_t t = 0; t < 16; ++t) {
    EXPECT_EQ(texels[2 * t], five[indices[t]]) << t;
    EXPECT_EQ(texels[2 * t + 1], seven[indices[t]]) << t;
  }
}

TEST(MaterialTextureBc5, EdgeBlocksAreCutAndMissingBlocksStayZero) {
  // Edge 6: two blocks a row, four in all; only three given (plus stray bytes).
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t b = 1; b <= 3; ++b) {
    const auto half = bc4_half(b * 40, b * 40, {});  // every texel the endpoint
    for (int h = 0; h < 2; ++h) bytes.insert(bytes.end(), half.begin(), half.end());
  }
  bytes.insert(bytes.end(), {9, 9, 9});
  const auto texels = unpack_bc5_mip(6, bytes);
  ASSERT_EQ(texels.size(), 6u * 6u * 2u);
  const auto at = [&](int x, int y) { return texels[(static_cast<std::size_t>(y) * 6 + x) * 2]; };
  EXPECT_EQ(at(0, 0), 40);
  EXPECT_EQ(at(3, 3), 40);
  EXPECT_EQ(at(4, 0), 80);  // second block, cut to two columns
  EXPECT_EQ(at(5, 3), 80);
  EXPECT_EQ(at(0, 4), 120);
  EXPECT_EQ(at(3, 5), 120);
  EXPECT_EQ(at(4, 4), 0);  // fourth block missing
  EXPECT_EQ(at(5, 5), 0);
}

// Writes fields into a 128-bit block, lowest bit first.
struct BlockWriter {
  std::array<std::uint8_t, 16> block{};
  std::uint32_t at = 0;
  void put(std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i, ++at) {
      if ((value >> i) & 1u) block[at >> 3] |= static_cast<std::uint8_t>(1u << (at & 7));
    }
  }
};

TEST(MaterialTextureBc7, SolidBlocksOfTwoModesDecodeToTheirEndpoints) {
  // Mode 6: one subset, 7-bit colour and alpha with a p-bit each end.
  BlockWriter six;
  six.put(1u << 6, 7);
  for (std::uint32_t v : {0x50u, 0x50u, 0x21u, 0x21u, 0x7fu, 0x7fu, 0x40u, 0x40u}) six.put(v, 7);
  six.put(1, 1);
  six.put(1, 1);
  const auto solid = unpack_bc7_mip(4, six.block);
  for (std::size_t t = 0; t < 16; ++t) {
    EXPECT_EQ(solid[4 * t], 0xa1) << t;
    EXPECT_EQ(solid[4 * t + 1], 0x43) << t;
    EXPECT_EQ(solid[4 * t + 2], 0xff) << t;
    EXPECT_EQ(solid[4 * t + 3], 0x81) << t;
  }
  // Mode 5 with rotation 1: alpha and red trade places after decoding.
  BlockWriter five;
  five.put(1u << 5, 6);
  five.put(1, 2);  // rotation
  for (std::uint32_t v : {0x10u, 0x10u, 0x20u, 0x20u, 0x30u, 0x30u}) five.put(v, 7);
  five.put(0x99, 8);
  five.put(0x99, 8);
  const auto rotated = unpack_bc7_mip(4, five.block);
  EXPECT_EQ(rotated[0], 0x99);
  EXPECT_EQ(rotated[1], (0x20u << 1) | (0x20u >> 6));
  EXPECT_EQ(rotated[2], (0x30u << 1) | (0x30u >> 6));
  EXPECT_EQ(rotated[3], (0x10u << 1) | (0x10u >> 6));
  // No mode bit: zeros.
  const std::array<std::uint8_t, 16> invalid{};
  EXPECT_EQ(unpack_bc7_mip(4, invalid), std::vector<std::uint8_t>(64, 0));
}

constexpr std::string_view kTexelProbe = R"(
@group(0) @binding(0) var image: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(image);
    if (id.x >= size.x || id.y >= size.y) { return; }
    out[id.y * size.x + id.x] = pack4x8unorm(textureLoad(image, vec2i(id.xy), 0));
}
)";

TEST(MaterialTexturesGpu, HostBc7DecodingMatchesTheGpusOnBlocksOfEveryMode) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  if (!context.compressed_textures) GTEST_SKIP() << "the test device has no block compression to compare with";
  // 128 x 128 texels: 1024 random blocks, 128 of each mode, every partition
  // of a mode that has them twice.
  constexpr std::uint32_t edge = 128;
  constexpr std::array<std::uint32_t, 8> partition_bits{4, 6, 6, 6, 0, 0, 0, 6};
  std::mt19937 random(1234);
  std::vector<std::uint8_t> bytes(edge * edge);
  for (std::size_t b = 0; b < bytes.size() / 16; ++b) {
    for (std::size_t i = 0; i < 16; ++i) bytes[16 * b + i] = static_cast<std::uint8_t>(random());
    const std::uint32_t mode = b % 8;
    bytes[16 * b] = static_cast<std::uint8_t>((bytes[16 * b] & ~((2u << mode) - 1)) | (1u << mode));
    const std::uint32_t partition = static_cast<std::uint32_t>(b / 8) % (1u << partition_bits[mode]);
    for (std::uint32_t i = 0; i < partition_bits[mode]; ++i) {
      const std::uint32_t at = mode + 1 + i;
      std::uint8_t& byte = bytes[16 * b + at / 8];
      byte = static_cast<std::uint8_t>((byte & ~(1u << (at % 8))) | (((partition >> i) & 1u) << (at % 8)));
    }
  }
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {edge, edge, 1};
  desc.format = WGPUTextureFormat_BC7RGBAUnorm;
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
  const auto texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = texture.get();
  const LevelShape shape = level_shape(edge, 0, true, bytes.size());
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = shape.bytes_per_row;
  layout.rowsPerImage = shape.rows_per_image;
  const WGPUExtent3D extent{edge, edge, 1};
  wgpuQueueWriteTexture(context.queue.get(), &dst, bytes.data(), bytes.size(), &layout, &extent);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));

  const webgpu::ShaderModule module = shaders::module_from_text(context.device, kTexelProbe, "bc7 probe");
  WGPUComputePipelineDescriptor pipeline_desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pipeline_desc.compute.module = module.get();
  pipeline_desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline =
      webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &pipeline_desc));
  const auto group_layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(edge * edge * 4));
  const std::array<gpu::Resource, 2> resources{gpu::Resource::of(view), gpu::Resource::of(out)};
  const webgpu::BindGroup group = gpu::bind_group(context, "bc7 probe", group_layout, resources);
  const auto commands = render::testing::encoder(context);
  {
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), edge / 8, edge / 8, 1);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, commands);
  const auto gpu_texels = render::testing::read_records<std::uint32_t>(context, out.get(), 0, edge * edge);
  ASSERT_EQ(gpu_texels.size(), edge * edge);

  const auto host = unpack_bc7_mip(edge, bytes);
  std::array<int, 8> wrong_by_mode{};
  for (std::uint32_t i = 0; i < edge * edge; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, &host[4 * i], 4);
    if (word != gpu_texels[i]) {
      const std::uint32_t block = (i / edge / 4) * (edge / 4) + (i % edge) / 4;
      ++wrong_by_mode[block % 8];
    }
  }
  for (std::uint32_t m = 0; m < 8; ++m) EXPECT_EQ(wrong_by_mode[m], 0) << "texels of mode " << m;
}

TEST(MaterialTextureSummary, LayersEdgeModeAndRoundedMegabytes) {
  EXPECT_EQ(summary_line(1, 1, TextureMode::Plain, 4), "1 x 1, RGBA8 + RG8, 0 MB");
  EXPECT_EQ(summary_line(20, 512, TextureMode::Unpacked, 41'943'040),
            "20 x 512, RGBA8 + RG8 unpacked from BC, 42 MB");
  // Halves go to the even neighbour.
  EXPECT_EQ(summary_line(3, 128, TextureMode::Blocks, 2'500'000), "3 x 128, BC7 + BC5, 2 MB");
  EXPECT_EQ(summary_line(3, 128, TextureMode::Blocks, 3'500'000), "3 x 128, BC7 + BC5, 4 MB");
}

// The texels of one level of one layer of a plain array.
std::vector<std::uint8_t> read_level(const gpu::GpuContext& context, const webgpu::Texture& texture,
                                     std::uint32_t level, std::uint32_t layer, std::uint32_t edge,
                                     std::uint32_t texel_bytes) {
  const webgpu::Buffer staging =
      render::testing::buffer(context, 256 * edge, WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  const auto commands = render::testing::encoder(context);
  WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  src.texture = texture.get();
  src.mipLevel = level;
  src.origin = {0, 0, layer};
  WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  dst.buffer = staging.get();
  dst.layout.bytesPerRow = 256;
  dst.layout.rowsPerImage = edge;
  const WGPUExtent3D extent{edge, edge, 1};
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &src, &dst, &extent);
  render::testing::submit(context, commands);
  const auto bytes = render::testing::read_back(context, staging.get(), 0, 256 * edge);
  std::vector<std::uint8_t> out;
  for (std::uint32_t row = 0; row < edge && !bytes.empty(); ++row) {
    for (std::uint32_t i = 0; i < edge * texel_bytes; ++i) out.push_back(std::to_integer<std::uint8_t>(bytes[row * 256 + i]));
  }
  return out;
}

std::vector<std::byte> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<std::uint8_t>(seed + 7 * i));
  return bytes;
}

std::vector<std::uint8_t> as_u8(const std::vector<std::byte>& bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(MaterialTexturesGpu, LayerWrittenInABaseTierMovesUpIntoTheLevelsOfItsSize) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const TextureTier base = texture_tier(context, 4, 2, false, "base");
  const TextureTier middle = texture_tier(context, 16, 3, false, "middle");
  EXPECT_EQ(wgpuTextureGetMipLevelCount(base.color.get()), 3u);
  EXPECT_EQ(wgpuTextureGetMipLevelCount(middle.data.get()), 5u);
  EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(middle.normal.get()), 3u);
  EXPECT_EQ(wgpuTextureGetFormat(base.color.get()), WGPUTextureFormat_RGBA8UnormSrgb);
  EXPECT_EQ(wgpuTextureGetFormat(base.normal.get()), WGPUTextureFormat_RG8Unorm);

  // Layer 1 of the base tier, levels 0 (4 x 4) and 1 (2 x 2).
  const auto color0 = pattern(4 * 4 * 4, 1), normal0 = pattern(4 * 4 * 2, 50), data0 = pattern(4 * 4 * 2, 90);
  const auto color1 = pattern(2 * 2 * 4, 3), normal1 = pattern(2 * 2 * 2, 60), data1 = pattern(2 * 2 * 2, 99);
  write_texture_layer(base, context, false, 1, 0, color0, normal0, data0);
  write_texture_layer(base, context, false, 1, 1, color1, normal1, data1);
  // A marker in the middle tier's top level, which the copy must leave alone.
  const auto marker = pattern(16 * 16 * 4, 200);
  write_texture_layer(middle, context, false, 2, 0, marker, pattern(16 * 16 * 2, 0), pattern(16 * 16 * 2, 0));

  const auto commands = render::testing::encoder(context);
  copy_texture_layer(middle, commands, base, false, 1, 2);
  render::testing::submit(context, commands);

  EXPECT_EQ(read_level(context, middle.color, 2, 2, 4, 4), as_u8(color0));
  EXPECT_EQ(read_level(context, middle.normal, 2, 2, 4, 2), as_u8(normal0));
  EXPECT_EQ(read_level(context, middle.data, 2, 2, 4, 2), as_u8(data0));
  EXPECT_EQ(read_level(context, middle.color, 3, 2, 2, 4), as_u8(color1));
  EXPECT_EQ(read_level(context, middle.data, 3, 2, 2, 2), as_u8(data1));
  EXPECT_EQ(read_level(context, middle.color, 0, 2, 16, 4), as_u8(marker));
}

TEST(MaterialTexturesGpu, SceneWithoutTexturesGetsOneWhiteTexel) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const TextureTier base = texture_tier(context, 1, 1, false, "base");
  write_blank_texel(base, context);
  EXPECT_EQ(read_level(context, base.color, 0, 0, 1, 4), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(read_level(context, base.normal, 0, 0, 1, 2), (std::vector<std::uint8_t>{128, 128}));
  EXPECT_EQ(read_level(context, base.data, 0, 0, 1, 2), (std::vector<std::uint8_t>{128, 128}));
  EXPECT_EQ(fatal_message([&] { texture_tier(context, 0, 1, false, "top"); }), "texture tier top with an edge of 0");
}


TEST(MaterialTextureSummary, BudgetedSceneNamesTheTiersItsPlanHas) {
  const textures::TexturePlan plan{true, 512, true, 1024, 6, 128};
  EXPECT_EQ(summary_line(40, plan, TextureMode::Blocks, textures::level_bytes(plan, 40, true)),
            "40 x 128 / 512 / 6 x 1024, BC7 + BC5, 70 MB");
  const textures::TexturePlan middle{true, 256, false, 0, 0, 64};
  EXPECT_EQ(summary_line(3, middle, TextureMode::Plain, 1'000'000), "3 x 64 / 256, RGBA8 + RG8, 1 MB");
}

asset::Bytes filled(std::size_t size, std::uint8_t seed) {
  asset::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 13 * i + (i >> 4));
  return bytes;
}

TEST(MaterialTexturesGpu, PlainStreamedSceneFillsItsBaseTierAsStored) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneIndex scene;
  scene.texture_edge = 4;
  for (std::uint8_t t = 0; t < 2; ++t) {
    asset::TextureLevels levels;
    for (std::uint32_t e : {4u, 2u, 1u}) {
      levels.colour.push_back(filled(e * e * 4, static_cast<std::uint8_t>(t * 50 + e)));
      levels.normal.push_back(filled(e * e * 2, static_cast<std::uint8_t>(t * 50 + e + 1)));
      levels.data.push_back(filled(e * e * 2, static_cast<std::uint8_t>(t * 50 + e + 2)));
    }
    scene.texture_layers.push_back(levels);
  }
  const MaterialTextures textures = upload_textures(context, scene, nullptr);
  EXPECT_FALSE(textures.blocks);
  EXPECT_FALSE(textures.unpacked);
  EXPECT_EQ(textures.base.edge, 4u);
  EXPECT_EQ(textures.base.layers, 2u);
  EXPECT_EQ(textures.middle.edge, 1u);
  EXPECT_EQ(textures.top.edge, 1u);
  EXPECT_EQ(textures.bytes, 2u * (21u * 4u + 21u * 2u * 2u));
  EXPECT_EQ(textures.summary, "2 x 4, RGBA8 + RG8, 0 MB");
  for (std::uint32_t level = 0; level < 3; ++level) {
    const std::uint32_t e = 4u >> level;
    EXPECT_EQ(read_level(context, textures.base.color, level, 1, e, 4), scene.texture_layers[1].colour[level]);
    EXPECT_EQ(read_level(context, textures.base.normal, level, 1, e, 2), scene.texture_layers[1].normal[level]);
    EXPECT_EQ(read_level(context, textures.base.data, level, 0, e, 2), scene.texture_layers[0].data[level]);
  }
}

TEST(MaterialTexturesGpu, BlockSceneShownWholeOnADeviceWithoutBlocksIsUnpackedAtMost512Across) {
  TARNWICK_REQUIRE_GPU(gpu);
  gpu::GpuContext context = context_of(gpu);
  context.compressed_textures = false;
  asset::SceneIndex scene;
  scene.texture_edge = 1024;
  scene.block_compressed = true;
  const auto block_bytes = [](std::uint32_t e) { return static_cast<std::size_t>((e + 3) / 4) * ((e + 3) / 4) * 16; };
  asset::TextureLevels own;
  for (std::uint32_t e = 128; e >= 1; e /= 2) {
    own.colour.push_back(filled(block_bytes(e), static_cast<std::uint8_t>(e)));
    own.normal.push_back(filled(block_bytes(e), static_cast<std::uint8_t>(e + 1)));
    own.data.push_back(filled(block_bytes(e), static_cast<std::uint8_t>(e + 2)));
  }
  scene.texture_layers.push_back(own);
  std::vector<asset::TextureLevels> upper(1);
  for (std::uint32_t e : {1024u, 512u, 256u}) {
    upper[0].colour.push_back(filled(block_bytes(e), static_cast<std::uint8_t>(e / 8)));
    upper[0].normal.push_back(filled(block_bytes(e), 3));
    upper[0].data.push_back(filled(block_bytes(e), 4));
  }
  const MaterialTextures textures = upload_textures(context, scene, &upper);
  EXPECT_TRUE(textures.unpacked);
  EXPECT_FALSE(textures.blocks);
  EXPECT_EQ(textures.base.edge, 512u);
  EXPECT_EQ(wgpuTextureGetMipLevelCount(textures.base.color.get()), 10u);
  EXPECT_EQ(wgpuTextureGetFormat(textures.base.color.get()), WGPUTextureFormat_RGBA8UnormSrgb);
  // The 1024 level is skipped; the stored bytes of the ten written levels are counted.
  std::uint64_t stored = 0;
  for (std::uint32_t e = 512; e >= 1; e /= 2) stored += 3 * block_bytes(e);
  EXPECT_EQ(textures.bytes, stored);
  EXPECT_EQ(textures.summary, summary_line(1, 512, TextureMode::Unpacked, stored));
  // Base level 5 (16 across) is the scene's own 16 level, decoded.
  EXPECT_EQ(read_level(context, textures.base.color, 5, 0, 16, 4), unpack_bc7_mip(16, own.colour[3]));
  EXPECT_EQ(read_level(context, textures.base.normal, 5, 0, 16, 2), unpack_bc5_mip(16, own.normal[3]));
  // The last base level is the scene's own 1 x 1 level.
  EXPECT_EQ(read_level(context, textures.base.data, 9, 0, 1, 2), unpack_bc5_mip(1, own.data[7]));
}

TEST(MaterialTexturesGpu, SceneWithoutTexturesHasOneWhiteLayerInEveryTier) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneIndex scene;
  scene.texture_edge = 256;
  scene.block_compressed = true;
  const MaterialTextures textures = upload_textures(context, scene, nullptr, textures::TexturePlan{true, 512, true, 1024, 4, 128});
  EXPECT_EQ(textures.summary, "1 x 1, RGBA8 + RG8, 0 MB");
  for (const TextureTier* tier : {&textures.base, &textures.middle, &textures.top}) {
    EXPECT_EQ(tier->edge, 1u) << tier->name;
    EXPECT_EQ(tier->layers, 1u) << tier->name;
  }
  EXPECT_EQ(read_level(context, textures.base.color, 0, 0, 1, 4), (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST(MaterialTexturesGpu, GlowMapsOnlyWhereBlocksStayBlocks) {
  TARNWICK_REQUIRE_GPU(gpu);
  gpu::GpuContext context = context_of(gpu);
  asset::GlowMaps glow;
  EXPECT_FALSE(upload_glow_maps(context, glow));
  glow.edge = 8;
  glow.maps.push_back({filled(64, 1), filled(16, 2), filled(16, 3), filled(16, 4)});
  glow.maps.push_back({filled(64, 5), filled(16, 6), filled(16, 7), filled(16, 8)});
  if (context.compressed_textures) {
    const auto array = upload_glow_maps(context, glow);
    ASSERT_TRUE(array);
    EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(array->texture.get()), 2u);
    EXPECT_EQ(wgpuTextureGetMipLevelCount(array->texture.get()), 4u);
    EXPECT_EQ(wgpuTextureGetFormat(array->texture.get()), WGPUTextureFormat_BC7RGBAUnormSrgb);
  }
  context.compressed_textures = false;
  EXPECT_FALSE(upload_glow_maps(context, glow));
}

}  // namespace
}  // namespace tarnwick::render::scene
