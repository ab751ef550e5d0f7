#include "tarnwick/render/streaming/texture_streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/streaming/feedback.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/streaming/textures.h"
#include "tarnwick/render/vg/materials.h"
#include "tarnwick/render/vg/scene.h"
#include "vg_testing.h"

namespace tarnwick::render::textures {
namespace {

using render::testing::context_of;

// Textures of edge 1024: base 128, middle 512 and one top layer at 1024.
constexpr TexturePlan kTopPlan{true, 512, true, 1024, 1, 128};
constexpr TexturePlan kMiddlePlan{true, 512, false, 0, 0, 128};

TEST(TextureStreamingLevels, TierEdgesBecomeLevelsAndSizesFollowTheStorage) {
  const TextureStreaming s(TexturePlan{true, 512, true, 2048, 3, 128}, 2048, 2);
  EXPECT_EQ(s.layers.size(), 2u);
  EXPECT_EQ(s.free_top_slots, (std::vector<std::uint32_t>{2, 1, 0}));  // slot 0 is taken first
  EXPECT_EQ(s.levels_between(512, 128), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(s.levels_between(2048, 512), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(s.levels_between(128, 128).empty());
  EXPECT_TRUE(TextureStreaming(kMiddlePlan, 1024, 1).free_top_slots.empty());

  struct Case {
    std::uint32_t edge;
    bool blocks;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {256, true, 196'608},  // 48 x 64^2
      {256, false, 524'288},  // 8 x 256^2
      {2, true, 48},          // one block per map
      {1, false, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(level_size(c.edge, c.blocks), c.bytes) << c.edge << " " << c.blocks;
}

TEST(TextureStreamingChoice, MiddleLevelsCoarsestFirstMostWantedFirstWithinFourInFlight) {
  TextureStreaming s(kMiddlePlan, 1024, 4);
  // Textures 1 and 2 want the same: the lower index goes first. Texture 3
  // wants no more than the base holds.
  const std::vector<std::uint32_t> wanted = {300, 900, 900, 128};
  EXPECT_EQ(s.choose_levels(10, wanted),
            (std::vector<LevelChoice>{{1, 2}, {1, 1}, {2, 2}, {2, 1}}));
  EXPECT_EQ(s.in_flight, 4u);
  EXPECT_EQ(s.layers[0].middle_pending, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.layers[0].middle_missing, (std::set<std::uint32_t>{1, 2}));
  EXPECT_TRUE(s.layers[3].middle_missing.empty());
  EXPECT_EQ(s.layers[3].wanted, 128u);
  // Nothing more while four are on their way.
  EXPECT_TRUE(s.choose_levels(11, wanted).empty());

  // Texture 1's two arrive and the frame's upload moves it to the middle:
  // texture 0's turn, and its levels are not asked for twice.
  EXPECT_EQ(s.place_level(1, 2), (Placement{1, 1, 1, false}));
  EXPECT_EQ(s.place_level(1, 1), (Placement{1, 1, 0, true}));
  s.layers[1].at_middle = true;
  EXPECT_EQ(s.choose_levels(12, wanted), (std::vector<LevelChoice>{{0, 2}, {0, 1}}));
  EXPECT_TRUE(s.choose_levels(13, wanted).empty());
  EXPECT_EQ(s.in_flight, 4u);
}

TEST(TextureStreamingChoice, SceneTexturesNoLargerThanTheBaseAskForNothing) {
  // Textures of edge 128 fit no middle tier.
  const TexturePlan plan = fit_budget(128, 3, 128, true, 1'000'000'000, 0xFFFFFFFF);
  TextureStreaming s(plan, 128, 3);
  EXPECT_TRUE(s.choose_levels(1, std::vector<std::uint32_t>{5000, 5000, 5000}).empty());
  EXPECT_TRUE(s.tier_changes.empty());
  EXPECT_EQ(s.in_flight, 0u);
}

TEST(TextureStreamingArrival, LevelsLandInTheirTierAndFailuresAreAskedForAgain) {
  TextureStreaming s(kTopPlan, 1024, 2);
  s.layers[0].middle_pending = {};
  s.layers[0].middle_missing = {1, 2};
  s.layers[1].at_middle = true;
  s.layers[1].top_slot = 0;
  s.layers[1].top_missing = {0};
  s.in_flight = 3;

  struct Case {
    std::uint32_t texture, level;
    std::optional<Placement> placement;
  };
  const Case cases[] = {
      {0, 2, Placement{1, 0, 1, false}},  // edge 256 is the middle's level 1
      {0, 2, std::nullopt},               // no longer missing
      {0, 1, Placement{1, 0, 0, true}},   // the middle's last level
      {1, 0, Placement{2, 0, 0, true}},   // top slot 0, its largest level
      {1, 3, std::nullopt},               // never asked for
  };
  for (const Case& c : cases) EXPECT_EQ(s.place_level(c.texture, c.level), c.placement) << c.texture << " " << c.level;
  EXPECT_EQ(s.in_flight, 0u);  // floored, not wrapped

  // A failed level goes back to the end of its list, so it is retried first.
  TextureStreaming f(kMiddlePlan, 1024, 1);
  const std::vector<std::uint32_t> wanted = {600};
  EXPECT_EQ(f.choose_levels(1, wanted, 1), (std::vector<LevelChoice>{{0, 2}}));
  level_arrived(f, 0, 2);
  EXPECT_EQ(f.in_flight, 0u);
  EXPECT_EQ(f.layers[0].middle_pending, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(f.choose_levels(2, wanted, 1), (std::vector<LevelChoice>{{0, 2}}));
  level_arrived(f, 0, 7);  // not missing: only the count drops
  level_arrived(f, 0, 7);
  EXPECT_EQ(f.in_flight, 0u);
  EXPECT_EQ(f.layers[0].middle_pending, (std::vector<std::uint32_t>{1}));
}

// Texture 0 holds the only top slot; texture 1, whole in the middle, wants
// more than the middle holds.
TextureStreaming top_held(std::uint32_t top_since, std::uint32_t last_wanted) {
  TextureStreaming s(kTopPlan, 1024, 2);
  s.free_top_slots.clear();
  s.layers[0].at_middle = true;
  s.layers[0].at_top = true;
  s.layers[0].top_slot = 0;
  s.layers[0].top_since = top_since;
  s.layers[0].last_wanted = last_wanted;
  s.layers[1].at_middle = true;
  return s;
}

TEST(TextureStreamingTop, HolderStepsDownOnlyWhenIdleOrLongHeldAndOutbid) {
  struct Case {
    const char* name;
    std::uint32_t top_since, last_wanted, held_wants, newcomer_wants;
    bool steps_down;
  };
  const std::uint32_t f = 1000;
  const Case cases[] = {
      {"held 100 frames, still wanted", 900, 1000, 2000, 100'000, false},
      {"held 121 frames, outbid more than twice", 879, 1000, 2000, 4001, true},
      {"held 121 frames, outbid exactly twice", 879, 1000, 2000, 4000, false},
      {"unwanted for 121 frames", 999, 879, 0, 600, true},
      {"unwanted for 120 frames", 999, 880, 0, 600, false},
      {"twice a huge edge saturates", 0, 1000, 0x80000000u, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    TextureStreaming s = top_held(c.top_since, c.last_wanted);
    const auto chosen = s.choose_levels(f, std::vector<std::uint32_t>{c.held_wants, c.newcomer_wants});
    if (c.steps_down) {
      EXPECT_EQ(s.layers[1].top_slot, std::optional<std::uint32_t>(0)) << c.name;
      EXPECT_EQ(s.layers[1].top_since, f) << c.name;
      EXPECT_EQ(s.layers[1].top_missing, (std::set<std::uint32_t>{0})) << c.name;
      EXPECT_FALSE(s.layers[0].top_slot) << c.name;
      EXPECT_FALSE(s.layers[0].at_top) << c.name;
      EXPECT_EQ(s.tier_changes, (std::vector<TierChange>{{0, 1, 0}})) << c.name;
      EXPECT_EQ(chosen, (std::vector<LevelChoice>{{1, 0}})) << c.name;
    } else {
      EXPECT_FALSE(s.layers[1].top_slot) << c.name;
      EXPECT_EQ(s.layers[0].top_slot, std::optional<std::uint32_t>(0)) << c.name;
      EXPECT_TRUE(s.tier_changes.empty()) << c.name;
      EXPECT_TRUE(chosen.empty()) << c.name;
    }
  }
}

TEST(TextureStreamingTop, SteppedDownTextureDropsLateLevelsAndAsksAnewWhenItWinsAgain) {
  TextureStreaming s = top_held(0, 0);
  // Texture 1 takes the slot from the idle holder.
  EXPECT_EQ(s.choose_levels(500, std::vector<std::uint32_t>{0, 3000}), (std::vector<LevelChoice>{{1, 0}}));
  EXPECT_EQ(s.place_level(0, 0), std::nullopt);  // the old holder's level comes too late
  EXPECT_EQ(s.place_level(1, 0), (Placement{2, 0, 0, true}));
  s.layers[1].at_top = true;

  // Much later texture 1 goes idle and texture 0 is wanted again: it gets the
  // slot back and its top level is asked for anew.
  EXPECT_EQ(s.choose_levels(800, std::vector<std::uint32_t>{5000, 0}), (std::vector<LevelChoice>{{0, 0}}));
  EXPECT_EQ(s.layers[0].top_slot, std::optional<std::uint32_t>(0));
  EXPECT_EQ(s.tier_changes, (std::vector<TierChange>{{0, 1, 0}, {1, 1, 1}}));
  EXPECT_EQ(s.place_level(0, 0), (Placement{2, 0, 0, true}));
}

TEST(TextureStreamingLevels, FileRangesOfEveryStreamedLevelOrNone) {
  asset::SceneIndex scene;
  scene.texture_edge = 512;  // levels 0 (512) and 1 (256) are streamed
  scene.block_compressed = true;
  scene.texture_layers.resize(2);
  scene.data_start = 1000;
  scene.large_level_offsets = {0, 786'432, 983'040};  // the last level has no entry
  const std::vector<streaming::ByteRange> expected = {
      {1000, 1000 + 786'432}, {787'432, 787'432 + 196'608}, {984'040, 984'040 + 786'432}, {0, 0}};
  EXPECT_EQ(level_ranges(scene), expected);
  scene.texture_edge = 128;
  EXPECT_TRUE(level_ranges(scene).empty());
}

// ----------------------------------------------------------------- on the GPU

// The texels of one level of one layer of a plain array.
std::vector<std::uint8_t> read_level(const gpu::GpuContext& context, const webgpu::Texture& texture,
                                     std::uint32_t level, std::uint32_t layer, std::uint32_t edge,
                                     std::uint32_t texel_bytes) {
  const std::uint32_t row = (edge * texel_bytes + 255) / 256 * 256;
  const webgpu::Buffer staging =
      render::testing::buffer(context, std::uint64_t{row} * edge, WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  const auto commands = render::testing::encoder(context);
  WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  src.texture = texture.get();
  src.mipLevel = level;
  src.origin = {0, 0, layer};
  WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  dst.buffer = staging.get();
  dst.layout.bytesPerRow = row;
  dst.layout.rowsPerImage = edge;
  const WGPUExtent3D extent{edge, edge, 1};
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &src, &dst, &extent);
  render::testing::submit(context, commands);
  const auto bytes = render::testing::read_back(context, staging.get(), 0, std::uint64_t{row} * edge);
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < edge && !bytes.empty(); ++y) {
    for (std::uint32_t i = 0; i < edge * texel_bytes; ++i) out.push_back(std::to_integer<std::uint8_t>(bytes[y * row + i]));
  }
  return out;
}

// A scene as written and as a streamed open reads it back.
struct WrittenScene {
  asset::SceneFile file;
  asset::Bytes bytes;
  asset::SceneIndex index;
  std::uint32_t pages = 0;
};

WrittenScene written(asset::SceneFile file) {
  WrittenScene w;
  w.bytes = asset::testing::write_scene(file);
  w.file = std::move(file);
  auto index = asset::file::read_index(w.bytes);
  if (!index) ADD_FAILURE() << "the written scene does not read back";
  if (index) w.index = std::move(*index);
  w.pages = static_cast<std::uint32_t>(w.index.pages.size());
  return w;
}

// Two quads, each with its own material and texture of edge `edge`, plain.
WrittenScene two_textured_quads(std::uint32_t edge) {
  asset::SceneFile file;
  for (std::uint16_t q = 0; q < 2; ++q) {
    const auto layer = asset::testing::add_texture_layer(file, edge, false, static_cast<std::uint8_t>(11 + 60 * q));
    const auto material = asset::testing::add_material(file, static_cast<std::int32_t>(layer));
    const auto mesh = asset::testing::add_mesh(file, asset::testing::quad_mesh(static_cast<std::uint16_t>(q * 100)), true);
    asset::testing::add_instance(file, mesh, material);
  }
  return written(std::move(file));
}

// The feedback words of one read-back in which the views want texture 0 at
// `word` (texture words are stored from the end) and texture 1 not at all.
std::vector<std::uint32_t> wanting_texture_0(const streaming::Streaming& s, std::uint32_t word) {
  std::vector<std::uint32_t> words(s.feedback.size / 4, 0);
  words.back() = word;
  return words;
}

std::vector<streaming::LoadRequest> pump(streaming::Streaming& s, const gpu::GpuContext& context,
                                         const scene::GpuScene& gpu_scene, std::uint32_t word) {
  s.feedback.latest_words = wanting_texture_0(s, word);
  s.update(context, gpu_scene, 1.0f / 60);
  return s.take_requests(streaming::PUMP_LOADS);
}

TEST(TextureStreamingGpu, WantedLevelIsLoadedWrittenCopiedUpAndItsMaterialSwitched) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const WrittenScene w = two_textured_quads(256);
  const asset::SceneIndex& index = w.index;
  const std::uint32_t pages = w.pages;

  const TexturePlan plan = fit_budget(256, 2, 128, false, 67'108'864, 0xFFFFFFFF);
  ASSERT_EQ(plan, (TexturePlan{true, 256, false, 0, 0, 128}));
  const scene::GpuScene scene = scene::upload(context, index, pages, nullptr, plan);
  auto opened = streaming::Streaming::open(context, index, pages, plan, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  streaming::Streaming& s = *opened;
  s.install_at_open(context, scene, pages, [&](std::uint32_t p) { return asset::paged::page_bytes(index, p); });
  ASSERT_TRUE(s.texture_streaming.has_value());

  // The views want texture 0 at 65536 x 5/3: its one streamed level (edge
  // 256) is asked for from where the file keeps it.
  const std::vector<streaming::LoadRequest> asked = pump(s, context, scene, 65'536);
  EXPECT_EQ(s.texture_streaming->layers[0].wanted, 109'226u);
  const std::uint64_t start = index.large_level_offsets[0] + index.data_start;
  const streaming::LoadRequest expected{std::nullopt, start, start + 524'288, 0x80000000u, false};
  ASSERT_EQ(asked, (std::vector<streaming::LoadRequest>{expected}));
  const std::span<const std::uint8_t> level(w.bytes.data() + start, 524'288);

  // Bytes of the wrong size are dropped and the level is asked for again.
  EXPECT_FALSE(s.receive_page(expected.key, level.first(1000)));
  EXPECT_EQ(s.stats().textures_in_flight, 0u);
  EXPECT_EQ(pump(s, context, scene, 65'536), (std::vector<streaming::LoadRequest>{expected}));
  EXPECT_TRUE(s.receive_page(expected.key, level));

  // A nonzero feedback word, which the frame's upload must clear.
  const std::uint32_t marker = 7;
  wgpuQueueWriteBuffer(context.queue.get(), s.feedback.buffer.get(), 0, &marker, 4);
  s.clear_requests = true;
  s.update(context, scene, 1.0f / 60);
  const auto commands = render::testing::encoder(context);
  upload(s, context, scene, commands);
  render::testing::submit(context, commands);

  const scene::MaterialTextures& arrays = scene.textures;
  const asset::TextureLevels& large = w.file.texture_levels[0];
  EXPECT_EQ(read_level(context, arrays.middle.color, 0, 0, 256, 4), large.colour[0]);
  EXPECT_EQ(read_level(context, arrays.middle.normal, 0, 0, 256, 2), large.normal[0]);
  EXPECT_EQ(read_level(context, arrays.middle.data, 0, 0, 256, 2), large.data[0]);
  // The smaller levels came up from the base tier.
  const asset::TextureLevels& small = index.texture_layers[0];
  EXPECT_EQ(read_level(context, arrays.middle.color, 1, 0, 128, 4), small.colour[0]);
  EXPECT_EQ(read_level(context, arrays.middle.data, 7, 0, 2, 2), small.data[6]);

  const auto materials = render::testing::read_storage_records<vg::Material>(context, scene.materials.get(), 0, 2);
  ASSERT_EQ(materials.size(), 2u);
  EXPECT_EQ(std::pair(materials[0].texture_tier, materials[0].texture_slot), std::pair(1u, 0u));
  EXPECT_EQ(std::pair(materials[1].texture_tier, materials[1].texture_slot), std::pair(0u, 1u));
  const auto words = render::testing::read_back(context, s.feedback.buffer.get(), 0, 4);
  EXPECT_EQ(words, std::vector<std::byte>(4, std::byte{0}));

  const streaming::StreamingStats stats = s.stats();
  EXPECT_EQ(stats.textures_at_middle, 1u);
  EXPECT_EQ(stats.textures_at_top, 0u);
  EXPECT_EQ(stats.textures_in_flight, 0u);
  EXPECT_FALSE(s.materials_dirty);
  EXPECT_TRUE(s.completions.empty());
}

// A level whose bytes are wrong the same way twice is damaged: no longer in
// flight and never asked for again, so streaming can settle without it.
TEST(TextureStreamingGpu, ALevelWrongTheSameWayTwiceIsNotAskedForAgain) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const WrittenScene w = two_textured_quads(256);
  const TexturePlan plan = fit_budget(256, 2, 128, false, 67'108'864, 0xFFFFFFFF);
  const scene::GpuScene scene = scene::upload(context, w.index, w.pages, nullptr, plan);
  auto opened = streaming::Streaming::open(context, w.index, w.pages, plan, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  streaming::Streaming& s = *opened;
  s.install_at_open(context, scene, w.pages, [&](std::uint32_t p) { return asset::paged::page_bytes(w.index, p); });

  const std::vector<streaming::LoadRequest> asked = pump(s, context, scene, 65'536);
  ASSERT_EQ(asked.size(), 1u);
  const std::uint32_t key = asked[0].key;
  // A read that failed, then bytes of the wrong size: two ways, asked again.
  EXPECT_FALSE(s.load_failed(key, "scene.tarnwick: Input/output error"));
  EXPECT_EQ(pump(s, context, scene, 65'536), asked);
  EXPECT_FALSE(s.receive_page(key, std::vector<std::uint8_t>(1000)));
  EXPECT_EQ(pump(s, context, scene, 65'536), asked);
  // The same wrong size again: damaged.
  EXPECT_FALSE(s.receive_page(key, std::vector<std::uint8_t>(1000)));
  ASSERT_EQ(s.damaged_loads.size(), 1u);
  EXPECT_EQ(s.damaged_loads[0].key, key);
  EXPECT_EQ(s.damaged_loads[0].why, "arrived with 1000 bytes, not 524288");
  EXPECT_EQ(streaming::load_name(key), "level 0 of texture 0");
  EXPECT_EQ(s.stats().textures_in_flight, 0u);
  for (int frame = 0; frame < 3; ++frame) EXPECT_TRUE(pump(s, context, scene, 65'536).empty());
  EXPECT_EQ(s.stats().textures_at_middle, 0u);
}

TEST(TextureStreamingGpu, BlockLevelsAreUnpackedOnTheHostForADeviceWithoutBlocks) {
  TARNWICK_REQUIRE_GPU(gpu);
  gpu::GpuContext context = context_of(gpu);
  context.compressed_textures = false;
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file, static_cast<std::int32_t>(asset::testing::add_texture_layer(file, 256, true, 5)));
  asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh(), true), material);
  const WrittenScene w = written(std::move(file));
  const TexturePlan plan = fit_budget(256, 1, 128, false, 67'108'864, 512);
  const scene::GpuScene scene = scene::upload(context, w.index, w.pages, nullptr, plan);
  ASSERT_TRUE(scene.textures.unpacked);
  auto opened = streaming::Streaming::open(context, w.index, w.pages, plan, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  streaming::Streaming& s = *opened;
  s.install_at_open(context, scene, w.pages, [&](std::uint32_t p) { return asset::paged::page_bytes(w.index, p); });

  const std::vector<streaming::LoadRequest> asked = pump(s, context, scene, 300);
  ASSERT_EQ(asked.size(), 1u);
  // Stored as blocks: three maps of 64 x 64 blocks of 16 bytes.
  const std::size_t map = 16 * 64 * 64;
  ASSERT_EQ(asked[0].file_end - asked[0].file_start, 3 * map);
  const std::span<const std::uint8_t> level(w.bytes.data() + asked[0].file_start, 3 * map);
  EXPECT_TRUE(s.receive_page(asked[0].key, level));
  s.update(context, scene, 1.0f / 60);
  const auto commands = render::testing::encoder(context);
  upload(s, context, scene, commands);
  render::testing::submit(context, commands);

  const scene::TextureTier& middle = scene.textures.middle;
  const std::vector<std::uint8_t> colour = scene::unpack_bc7_mip(256, level.first(map));
  ASSERT_NE(std::count(colour.begin(), colour.end(), 0), static_cast<std::ptrdiff_t>(colour.size()));
  EXPECT_EQ(read_level(context, middle.color, 0, 0, 256, 4), colour);
  EXPECT_EQ(read_level(context, middle.normal, 0, 0, 256, 2), scene::unpack_bc5_mip(256, level.subspan(map, map)));
  EXPECT_EQ(read_level(context, middle.data, 0, 0, 256, 2), scene::unpack_bc5_mip(256, level.subspan(2 * map)));
  EXPECT_EQ(s.stats().textures_at_middle, 1u);
}

TEST(TextureStreamingGpu, FinishedTopTierCopiesTheMiddleUpAndMaterialsFollowInOrder) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const WrittenScene w = two_textured_quads(8);
  scene::GpuScene scene = scene::upload(context, w.index, w.pages, nullptr, std::nullopt);
  auto opened = streaming::Streaming::open(context, w.index, w.pages, TexturePlan{}, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  streaming::Streaming& s = *opened;

  // Small tiers of edge 2, 4 and 8 (one top layer) stand for the real ones.
  const TexturePlan plan{true, 4, true, 8, 1, 2};
  scene.textures.base = scene::texture_tier(context, 2, 2, false, "base");
  scene.textures.middle = scene::texture_tier(context, 4, 2, false, "middle");
  scene.textures.top = scene::texture_tier(context, 8, 1, false, "top");
  const std::vector<std::uint8_t> base0(2 * 2 * 4, 40), middle0(4 * 4 * 4, 90);
  const std::vector<std::uint8_t> two(2 * 2 * 2, 1), four(4 * 4 * 2, 2);
  scene::write_texture_layer(scene.textures.base, context, false, 1, 0, std::as_bytes(std::span(base0)),
                             std::as_bytes(std::span(two)), std::as_bytes(std::span(two)));
  scene::write_texture_layer(scene.textures.middle, context, false, 1, 0, std::as_bytes(std::span(middle0)),
                             std::as_bytes(std::span(four)), std::as_bytes(std::span(four)));

  s.texture_streaming.emplace(plan, 8, 2);
  TextureStreaming& t = *s.texture_streaming;
  // Texture 0 was stepped down from the top; texture 1 finishes its middle
  // (its level 0 already written above) and then its top in the same frame.
  t.tier_changes.push_back({0, 1, 0});
  t.layers[1].top_slot = 0;
  s.completions = {{1, 1}, {1, 2}};
  const auto commands = render::testing::encoder(context);
  upload(s, context, scene, commands);
  render::testing::submit(context, commands);

  EXPECT_TRUE(t.layers[1].at_middle);
  EXPECT_TRUE(t.layers[1].at_top);
  // Top level 1 holds the middle's level 0, top level 2 the base's, copied
  // into the middle first.
  EXPECT_EQ(read_level(context, scene.textures.top.color, 1, 0, 4, 4), middle0);
  EXPECT_EQ(read_level(context, scene.textures.top.color, 2, 0, 2, 4), base0);
  EXPECT_EQ(read_level(context, scene.textures.middle.color, 1, 1, 2, 4), base0);
  const auto materials = render::testing::read_storage_records<vg::Material>(context, scene.materials.get(), 0, 2);
  ASSERT_EQ(materials.size(), 2u);
  EXPECT_EQ(std::pair(materials[0].texture_tier, materials[0].texture_slot), std::pair(1u, 0u));
  EXPECT_EQ(std::pair(materials[1].texture_tier, materials[1].texture_slot), std::pair(2u, 0u));
  EXPECT_TRUE(t.tier_changes.empty());
  EXPECT_TRUE(s.completions.empty());
}

TEST(TextureStreamingGpu, OnlyAStreamedSceneWithTexturesStreamsThem) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneFile untextured;
  asset::testing::add_instance(untextured, asset::testing::add_mesh(untextured, asset::testing::quad_mesh(), true),
                               asset::testing::add_material(untextured));
  const WrittenScene bare = written(std::move(untextured));
  const WrittenScene small = two_textured_quads(128);
  const WrittenScene large = two_textured_quads(256);
  const TexturePlan plan = fit_budget(128, 2, 128, false, 67'108'864, 0xFFFFFFFF);

  struct Case {
    const char* name;
    const asset::SceneIndex& scene;
    std::optional<TexturePlan> plan;
    bool streams;
  };
  const Case cases[] = {
      {"shown whole", large.index, std::nullopt, false},
      {"no textures", bare.index, plan, false},
      {"textures of the base's edge", small.index, plan, true},
  };
  for (const Case& c : cases) {
    const auto pages = static_cast<std::uint32_t>(c.scene.pages.size());
    auto opened = streaming::Streaming::open(context, c.scene, pages, c.plan, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
    streaming::Streaming& s = *opened;
    EXPECT_EQ(s.texture_streaming.has_value(), c.streams) << c.name;
    // However much a view wants a texture, none of these asks for a level,
    // and a texture key's bytes are dropped.
    s.requests_awaiting_take = wanting_texture_0(s, 100'000);
    for (const streaming::LoadRequest& r : s.take_requests(streaming::PUMP_LOADS)) EXPECT_TRUE(r.is_page) << c.name;
    EXPECT_FALSE(s.receive_page(0x80000000u, std::vector<std::uint8_t>(8))) << c.name;
    EXPECT_TRUE(s.arrived_levels.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::render::textures
