/*
 * Tests splitting a scene that is too large for one storage binding into several page bands and
 * two cluster record bindings. A plan chooses the band sizes and the number of records in the
 * first binding; the shader rewrite then turns direct indexing into calls that pick the right
 * binding. The planning and rewrite tests need no GPU and compare exact sizes, messages and text.
 * The GPU tests compile the rewritten passes, then draw a small scene with and without a plan and
 * require identical pixels. Upload, streaming and pipelines must all get the same plan for that to
 * hold.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "vg_testing.h"

namespace tarnwick::render::regions {
namespace {

using asset::testing::page_bytes;
using render::testing::fatal_message;
using ::testing::HasSubstr;

// ------------------------------------------------------------ planning

WGPULimits limits_of(std::uint64_t binding, std::uint32_t storage_buffers = 16) {
  // The buffer size limit is set far above what these scenes need, so only the binding size and
  // the storage buffer count can decide a case.
  WGPULimits l = WGPU_LIMITS_INIT;
  l.maxStorageBufferBindingSize = binding;
  l.maxBufferSize = std::uint64_t{1} << 40;
  l.maxStorageBuffersPerShaderStage = storage_buffers;
  return l;
}

// Pages of each class in turn (near at level 0, middle at level 6, far at
// level 12), one sibling set each, `records` cluster records, the first
// `pinned` pages pinned.
asset::SceneIndex classed(std::uint32_t near, std::uint32_t middle, std::uint32_t far, std::uint32_t records,
                          std::uint32_t pinned = 0) {
  asset::SceneIndex x;
  const auto add = [&](std::uint32_t count, std::int32_t level) {
    for (std::uint32_t i = 0; i < count; ++i) {
      asset::PageEntry page;
      // Both indices are taken before the pushes, so page and part refer to each other by the
      // positions they are about to get.
      page.first_part = static_cast<std::uint32_t>(x.parts.size());
      page.part_count = 1;
      asset::PagePart part;
      part.level = level;
      part.page = static_cast<std::uint32_t>(x.pages.size());
      x.parts.push_back(part);
      x.pages.push_back(page);
    }
  };
  add(near, 0);
  add(middle, 6);
  add(far, 12);
  // The record count is independent of the pages, so a case can overflow the record binding
  // without touching the pool.
  x.clusters.resize(records);
  x.inline_page_count = pinned;
  return x;
}

TEST(RegionPlan, SizesBandsByClassSlotsAndPins) {
  using Sizes = std::array<std::uint32_t, BAND_COUNT>;
  // Sizes lists near, middle and far, then the spare bands; entries left out are zero and mean a
  // band that isn't used.
  struct Case {
    std::string name;
    asset::SceneIndex scene;
    std::uint64_t binding;
    std::uint32_t slots;
    bool forced;
    std::optional<Sizes> sizes;  // none: no plan
    std::uint32_t chunk;
  };
  // The expected numbers follow from 131072 bytes per page and 48 per record. A binding of
  // 134217728 bytes holds 1024 pages, so 1100 slots need bands; one of 1048576 holds 8 pages or
  // 21845 records. Forcing halves the records, rounding up: 7 gives 4. With 10 slots for 100
  // pages, far gets 5 and the others share 5. Each of the first three bands has at least one slot,
  // so the sizes can add up to more than the slots: 5 slots give 5 + 1 + 1.
  const std::vector<Case> cases = {
      {"a scene that fits", classed(40, 30, 30, 10000), 134217728, 100, false, std::nullopt, 0},
      {"forced: every page at home, records halved", classed(40, 30, 30, 10000), 134217728, 100, true,
       Sizes{40, 30, 30}, 5000},
      {"forced with empty classes: one slot each", classed(5, 0, 0, 7), 134217728, 5, true, Sizes{5, 1, 1}, 4},
      {"pool too large", classed(40, 30, 30, 10000), 134217728, 1100, false, Sizes{40, 30, 30}, 10000},
      {"records too many for one binding", classed(4, 0, 0, 30000), 1048576, 4, false, Sizes{4, 1, 1}, 21845},
      {"fewer slots than pages: far takes half", classed(40, 30, 30, 100), 134217728, 10, true, Sizes{2, 3, 5}, 50},
      {"pinned pages keep their slots", classed(40, 30, 30, 100, 8), 134217728, 10, true, Sizes{8, 1, 2}, 50},
      {"what the bands can't take fills spares", classed(40, 30, 30, 100), 1048576, 40, false,
       Sizes{8, 8, 8, 8, 8}, 100},
  };
  for (const Case& c : cases) {
    // The result has two layers: the outer one is empty on an error, the inner one when the scene
    // fits as it is and needs no plan.
    const auto got = plan(limits_of(c.binding), c.scene, c.slots, c.forced);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.sizes.has_value()) << c.name;
    if (!c.sizes) continue;
    EXPECT_EQ((*got)->sizes, *c.sizes) << c.name;
    EXPECT_EQ((*got)->cluster_chunk, c.chunk) << c.name;
  }
}

TEST(RegionPlan, SceneTheDeviceCannotHoldIsAnError) {
  struct Case {
    std::string name;
    asset::SceneIndex scene;
    WGPULimits limits;
    std::uint32_t slots;
    bool forced;
    std::string error;
  };
  // The limit is 2 * 21845 = 43690 records, so 50000 can't be held however they are divided.
  const std::string too_many_records =
      "this scene has 50000 cluster records to hold, more than two bindings of 21845 can";
  // With a slot for each page, all 20 near pages belong in one band, and a binding of this size
  // takes 8. Three bands need 11 storage buffers, and each spare adds one, which gives 13 for the
  // plan with two spares. Forced, half of 50000 is cut from 25000 to 21845, leaving 28155 for a
  // second binding of the same size.
  const std::vector<Case> cases = {
      {"a class past one binding", classed(20, 0, 0, 10), limits_of(1048576), 20, false,
       "a band of this scene's pages can't fit in one binding"},
      {"too few storage buffers", classed(40, 30, 30, 10), limits_of(134217728, 10), 1100, false,
       "this scene is too large for one storage binding and needs 11 storage buffers per stage, but this device "
       "offers 10"},
      {"spares need more", classed(40, 30, 30, 100), limits_of(1048576, 12), 40, false,
       "this scene is too large for one storage binding and needs 13 storage buffers per stage, but this device "
       "offers 12"},
      {"records past two bindings", classed(4, 0, 0, 50000), limits_of(1048576), 4, false, too_many_records},
      // Forced, the first binding takes half the records, but never more than it holds.
      {"forced records past two bindings", classed(4, 0, 0, 50000), limits_of(1048576), 4, true, too_many_records},
  };
  for (const Case& c : cases) {
    const auto got = plan(c.limits, c.scene, c.slots, c.forced);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(RegionPlan, HomeBandsFollowLevelsAndTheFarCapacity) {
  asset::SceneIndex x = classed(0, 0, 0, 0);
  // The levels sit on both sides of the class borders: up to 4 is near, 5 to 8 middle, 9 and above
  // far. A level of -1 counts as far.
  for (const std::int32_t level : {0, 4, 5, 8, 9, -1, 30}) {
    asset::PageEntry page;
    page.first_part = static_cast<std::uint32_t>(x.parts.size());
    page.part_count = 1;
    asset::PagePart part;
    part.level = level;
    x.parts.push_back(part);
    x.pages.push_back(page);
  }
  asset::PageEntry no_set;
  // Points past the end of the parts list, so this page has no level to go by and falls back to
  // near.
  no_set.first_part = 99;
  x.pages.push_back(no_set);
  // Far takes pages in order until its capacity is used up: levels 9 and -1 fill the two places
  // and level 30 drops to middle. With a capacity of 0 all three go to middle.
  EXPECT_EQ(home_bands(x, 2), (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 2, 1, 0}));
  EXPECT_EQ(home_bands(x, 0), (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1, 1, 0}));
}

TEST(RegionPlan, TheEnvironmentForcesAPlanWhenPresentEvenEmpty) {
  const char* before = std::getenv(FORCE_VARIABLE);
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is changed below.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv(FORCE_VARIABLE);
  EXPECT_FALSE(forced_by_environment());
  ::setenv(FORCE_VARIABLE, "", 1);
  EXPECT_TRUE(forced_by_environment());
  // No forced argument is passed, so the environment decides. Two pages and two records fit
  // easily, so a plan here can only come from the variable.
  const auto got = plan(limits_of(134217728), classed(2, 0, 0, 2), 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
  if (saved) {
    ::setenv(FORCE_VARIABLE, saved->c_str(), 1);
  } else {
    ::unsetenv(FORCE_VARIABLE);
  }
}

// ------------------------------------------------------------ the rewrite

TEST(RegionRewrite, BindingNumbersAreDecimalWithAnOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> number;
  };
  // The whole text must be the number, with at most one leading plus. A leading zero doesn't mean
  // octal, so 012 is 12, and a value one past the 32-bit maximum gives none instead of wrapping.
  const std::vector<Case> cases = {{"7", 7},           {"+7", 7},          {"012", 12},
                                   {"4294967295", 0xFFFFFFFFu}, {"4294967296", std::nullopt},
                                   {"+", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
                                   {" 3", std::nullopt}, {"N", std::nullopt}, {"++1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(binding_number(c.text), c.number) << "'" << c.text << "'";
}

TEST(RegionRewrite, IndexedNamesBecomeCallsThroughTheirMatchingBracket) {
  struct Case {
    std::string text;
    std::string renamed;
  };
  // A name is renamed only as a whole identifier with the bracket directly behind it, so
  // my_clusters and clusters followed by a space stay. The closing bracket is found by depth: in
  // clusters[ids[i]] it is the second one that becomes a parenthesis. Indexing inside an index is
  // renamed too.
  const std::vector<Case> cases = {
      {"let c = clusters[ids[i]];", "let c = cluster_at(ids[i]);"},
      {"my_clusters[i] + clusters2[i] + clusters_more[i]", "my_clusters[i] + clusters2[i] + clusters_more[i]"},
      {"clusters[clusters[i].first]", "cluster_at(cluster_at(i).first)"},
      {"clusters [i], clusters", "clusters [i], clusters"},
      {"(clusters[a])*clusters[b[c[d]]]", "(cluster_at(a))*cluster_at(b[c[d]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(rename_indexed(c.text, "clusters", "cluster_at"), c.renamed) << c.text;
  EXPECT_EQ(fatal_message([] { rename_indexed("x = clusters[i;", "clusters", "cluster_at"); }),
            "an index has its closing bracket");
}

TEST(RegionRewrite, OnePoolBindingBecomesTheBandsAfterTheLargestBinding) {
  std::string text;
  // Bindings 0 to 7 are taken in group 0, so the new ones must start at 8. The pool sits at 6 and
  // not last, which shows that it keeps its number while the other bands go behind the largest.
  for (std::uint32_t b = 0; b < 8; ++b) {
    if (b == 6) {
      text += "@group(0) @binding(6) var<storage, read> pool: array<u32>;\n";
    } else if (b == 2) {
      text += "@group(0) @binding(2) var<storage, read> clusters: array<Cluster>;\n";
    } else {
      text += fmt::format("@group(0) @binding({}) var<storage, read> other{}: array<u32>;\n", b, b);
    }
  }
  // Binding 40 is in group 1 and must not push the new numbers up to 41.
  text += "@group(1) @binding(40) var<storage, read> elsewhere: array<u32>;\n"
          "fn f(i: u32) -> u32 { return pool[clusters[i].vertex_offset + 1u]; }\n";
  // An address carries its band in the top 3 bits and the word in the low 29: 0x20000005 is word 5
  // of pool_middle. Band 0 has no case of its own and takes the default. Inside cluster_at the
  // plain clusters[index] has to survive, since renaming it would make the function call itself,
  // which WGSL doesn't allow.
  const std::string want =
      "@group(0) @binding(0) var<storage, read> other0: array<u32>;\n"
      "@group(0) @binding(1) var<storage, read> other1: array<u32>;\n"
      "@group(0) @binding(2) var<storage, read> clusters: array<Cluster>;\n"
      "@group(0) @binding(3) var<storage, read> other3: array<u32>;\n"
      "@group(0) @binding(4) var<storage, read> other4: array<u32>;\n"
      "@group(0) @binding(5) var<storage, read> other5: array<u32>;\n"
      "@group(0) @binding(6) var<storage, read> pool_near: array<u32>;\n"
      "@group(0) @binding(7) var<storage, read> other7: array<u32>;\n"
      "@group(1) @binding(40) var<storage, read> elsewhere: array<u32>;\n"
      "fn f(i: u32) -> u32 { return pool_word(cluster_at(i).vertex_offset + 1u); }\n"
      "\n"
      "@group(0) @binding(8) var<storage, read> clusters_more: array<Cluster>;\n"
      "const CLUSTER_CHUNK: u32 = 5000u;\n"
      "fn cluster_at(index: u32) -> Cluster {\n"
      "    if index < CLUSTER_CHUNK { return clusters[index]; }\n"
      "    return clusters_more[index - CLUSTER_CHUNK];\n"
      "}\n"
      "@group(0) @binding(9) var<storage, read> pool_middle: array<u32>;\n"
      "@group(0) @binding(10) var<storage, read> pool_far: array<u32>;\n"
      "@group(0) @binding(11) var<storage, read> pool_spare0: array<u32>;\n"
      "\n"
      "fn pool_word(address: u32) -> u32 {\n"
      "    let word = address & 536870911u;\n"
      "    switch address >> 29u {\n"
      "        case 1u: { return pool_middle[word]; }\n"
      "        case 2u: { return pool_far[word]; }\n"
      "        case 3u: { return pool_spare0[word]; }\n"
      "        default: { return pool_near[word]; }\n"
      "    }\n"
      "}\n";
  // The two functions take the chunk and the band count in opposite order; both numbers are plain
  // integers, so a swap would be easy to miss.
  EXPECT_EQ(rewrite_bindings(text, 5000, 4), want);
  EXPECT_EQ(band_rewrite(text, 4, 5000), want);
}

TEST(RegionRewrite, TwoPoolBindingsBecomeNearAndMiddle) {
  // The binding written as x is not a number, so it is left out when the largest is sought. That
  // leaves +3 and 4, and the added bindings start at 5.
  const std::string text =
      "@group(0) @binding(+3) var<storage, read> vertices: array<u32>;\n"
      "@group(0) @binding(4) var<storage, read> triangles: array<u32>;\n"
      "@group(0) @binding(x) var<storage, read> ignored: array<u32>;\n"
      "fn v(i: u32) -> u32 { return vertices[i] + triangles[i]; }\n";
  const std::string rewritten = rewrite_bindings(text, 1, 5);
  EXPECT_THAT(rewritten, HasSubstr("@group(0) @binding(+3) var<storage, read> pool_near: array<u32>;\n"
                                   "@group(0) @binding(4) var<storage, read> pool_middle: array<u32>;\n"));
  // Both names turn into the same call, because the address itself says which band holds the word.
  EXPECT_THAT(rewritten, HasSubstr("return pool_word(i) + pool_word(i);"));
  EXPECT_THAT(rewritten, HasSubstr("@group(0) @binding(5) var<storage, read> clusters_more"));
  EXPECT_THAT(rewritten, HasSubstr("@group(0) @binding(6) var<storage, read> pool_far: array<u32>;\n"
                                   "@group(0) @binding(7) var<storage, read> pool_spare0: array<u32>;\n"
                                   "@group(0) @binding(8) var<storage, read> pool_spare1: array<u32>;\n"));
  // Five bands are numbered 0 to 4, so the case for 4 is the last before the default.
  EXPECT_THAT(rewritten, HasSubstr("        case 4u: { return pool_spare1[word]; }\n"
                                   "        default: { return pool_near[word]; }\n"));

  // A vertices binding is expected to come with a triangles binding; finding only one is fatal,
  // not a partial rewrite.
  const std::string no_triangles = "@group(0) @binding(0) var<storage, read> vertices: array<u32>;\n";
  EXPECT_EQ(fatal_message([&] { rewrite_bindings(no_triangles, 1, 3); }), "the triangles binding has changed");
}

TEST(RegionRewrite, WithoutPoolOrBindingsOnlyTheRecordsSplit) {
  // With no group 0 binding in the text, the numbering starts at 0. There is no pool either, so
  // the band count of 3 adds neither bindings nor pool_word.
  const std::string rewritten = rewrite_bindings("fn f() -> Cluster { return clusters[0u]; }\n", 7, 3);
  EXPECT_EQ(rewritten,
            "fn f() -> Cluster { return cluster_at(0u); }\n"
            "\n"
            "@group(0) @binding(0) var<storage, read> clusters_more: array<Cluster>;\n"
            "const CLUSTER_CHUNK: u32 = 7u;\n"
            "fn cluster_at(index: u32) -> Cluster {\n"
            "    if index < CLUSTER_CHUNK { return clusters[index]; }\n"
            "    return clusters_more[index - CLUSTER_CHUNK];\n"
            "}\n");
}

// ------------------------------------------------------------ on the GPU

TEST(RegionRewriteOnGpu, EveryPassReadingClusterRecordsCompilesForEveryBandCount) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  std::vector<std::string> passes;
  for (const shaders::ShaderFile& file : shaders::library()) {
    const std::string text = shaders::source(file.path);
    // Only text with an entry point counts as a pass. Shared sources without one are skipped, as
    // they are not meant to compile alone.
    const bool pass = text.find("@compute") != std::string::npos || text.find("@vertex") != std::string::npos;
    if (pass && text.find("var<storage, read> clusters: array<Cluster>;") != std::string::npos)
      passes.emplace_back(file.path);
  }
  // The cull and the four rasterisers at least.
  EXPECT_GE(passes.size(), 5u);
  for (const std::string& path : passes)
    for (const std::uint32_t bands : {3u, 8u}) {
      // Eight bands are the most that the 3 band bits of an address can name, and three are the
      // fewest. The loop below uses rename_indexed as a detector: it returns the text unchanged
      // exactly when nothing indexes that name.
      const std::string text = rewrite_bindings(shaders::source(path), 1000, bands);
      // Nothing indexes the old bindings any more.
      for (const char* name : {"pool", "vertices", "triangles"})
        EXPECT_TRUE(rename_indexed(text, name, "x") == text) << path << " still indexes " << name;
      const webgpu::ShaderModule module = shaders::module_from_text(gpu.device, text, path);
      // Events are handled before the errors are taken, so that a compile error is reported with
      // this path and band count and not with a later one.
      gpu.process_events();
      EXPECT_THAT(errors.take(), ::testing::IsEmpty()) << path << " with " << bands << " bands";
    }
}

// What a pixel shows: depth bits, and the instance, cluster and triangle
// behind it (the visible list's order may differ from run to run).
struct Pixel {
  // Zero means that nothing was drawn here, and the other three fields then stay zero.
  std::uint32_t depth = 0;
  std::uint32_t instance = 0, cluster = 0, triangle = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Culls and rasterises a scene of quads, uploaded with `plan` and installed
// whole, seen from above.
std::vector<Pixel> draw(const gpu::GpuContext& context, const asset::SceneFile& file,
                        const std::optional<RegionPlan>& plan, std::uint32_t raster_mode) {
  const auto& index = file.index;
  const auto pages = static_cast<std::uint32_t>(index.pages.size());
  // There is a slot for each page, so the whole scene is resident and the image doesn't depend on
  // streaming. The upload and the streaming below must share the plan, as it settles which band
  // holds a page.
  const scene::GpuScene uploaded = scene::upload(context, index, pages, plan);
  auto opened = streaming::Streaming::open(context, index, pages, plan);
  // An ASSERT can't be used in a function that returns a value. On failure the empty vector goes
  // back to the caller, whose size or equality check then fails.
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return {};
  opened->install_at_open(context, uploaded, pages, [&](std::uint32_t p) { return page_bytes(file, p); });

  // One-texel textures fill the bone and no_hzb bindings, since a WebGPU bind group needs a
  // resource for each entry of its layout.
  const gpu::TextureTarget bones = gpu::storage_texture(context, "bones", 1, 1, WGPUTextureFormat_RGBA32Float);
  const gpu::TextureTarget lists = gpu::storage_texture(context, "bone lists", 1, 1, WGPUTextureFormat_RGBA32Uint);
  const gpu::TextureTarget no_hzb = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
  const vg::SceneBindings bindings = vg::scene_bindings(uploaded, bones.view.get(), lists.view.get());
  const BandBindings bands = band_bindings(uploaded);
  // Makes sure that the two draws really take different paths; otherwise their comparison would
  // prove nothing.
  EXPECT_EQ(bands.banded(), plan.has_value());

  const vg::culling::CullPipelines cull = vg::culling::build(context, false, false, plan);
  const vg::raster::RasterPipelines raster = vg::raster::build(context, false, false, false, plan);
  const vg::ViewSlots slots(context, pages);
  const std::vector<std::byte> zeros(256);
  const webgpu::Buffer requests = render::testing::storage_with(context, zeros);
  const vg::culling::CullResources resources =
      vg::culling::create_stats(context, cull, "aux cull", {256, 64, 0}, requests);
  const vg::raster::VisibilityBuffer visibility = vg::raster::visibility_targets(context, raster, 64, 64);
  const webgpu::BindGroup scene_group =
      vg::culling::scene_bind_group(cull, context, slots.buffer(), bindings, no_hzb.view, bands);
  const vg::raster::RasterBindGroups groups =
      vg::raster::bind_groups(raster, context, slots.buffer(), bindings, resources, {}, bands);

  // x and z from -0.03 to 0.31 over 64 pixels; depth 0.5 - y.
  const float span = 0.34f, k = 2.0f / span;
  // The matrix is set by columns. World x of -0.03 gives clip x of -1, and 0.31 gives 0.34 * k - 1
  // = 1. World z runs the other way: -0.03 lands at clip y of 1, the top edge, and 0.31 at -1.
  glm::mat4 m(0.0f);
  m[0] = {k, 0, 0, 0};
  m[1] = {0, 0, -1, 0};
  m[2] = {0, -k, 0, 0};
  m[3] = {0.03f * k - 1.0f, 1.0f - 0.03f * k, 0.5f, 1};
  vg::PassView view = vg::PassView::ortho(m, {0.15f, 1, 0.15f}, 64, 64, 64.0f / span, 1.0f);
  view.allow_software = raster_mode;
  // The cull and the raster dispatch below name the same slot; writing the view to another one
  // would leave them without it.
  slots.write(context.queue, vg::SLOT_SEABED, view);
  const auto encoder = render::testing::encoder(context);
  // The order matters: depth is cleared to mark empty pixels, the cull then fills the visible
  // list, and the raster dispatch draws from that list.
  vg::raster::clear_depth(encoder, visibility);
  vg::culling::run_view(cull, encoder, scene_group, bindings, vg::SLOT_SEABED, resources, false);
  vg::raster::dispatch(raster, encoder, groups, vg::SLOT_SEABED, resources, visibility);
  render::testing::submit(context, encoder);

  const auto depth = render::testing::read_records<std::uint32_t>(context, visibility.depth.get(), 0, 64 * 64);
  const auto ids = render::testing::read_records<std::uint32_t>(context, visibility.ids.get(), 0, 64 * 64);
  // The first 64 entries of the visible list; ids of drawn pixels index into it.
  const auto listed = render::testing::read_records<vg::VisibleCluster>(context, resources.visible.get(), 0, 64);
  std::vector<Pixel> out(64 * 64);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].depth = depth[i];
    // The id of an empty pixel is not looked up, as it refers to no drawn triangle.
    if (depth[i] == 0) continue;
    // An id holds the visible list index above its low 7 bits and the triangle in them: 643 is
    // entry 5, triangle 3. The lookup throws if the index is past the 64 entries read.
    const vg::VisibleCluster& entry = listed.at(ids[i] >> 7);
    out[i].instance = entry.instance;
    out[i].cluster = entry.cluster;
    out[i].triangle = ids[i] & 127;
  }
  return out;
}

// Four quads on a diagonal, each its own mesh and page; the pages' first
// sibling sets are near, middle, far and far.
asset::SceneFile four_quads() {
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file);
  for (std::uint16_t q = 0; q < 4; ++q)
    asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh(q * 80)), material);
  // Level -1 counts as far, so the far band gets two pages and its second slot is used as well.
  const std::int32_t levels[] = {0, 6, 12, -1};
  for (std::uint32_t p = 0; p < 4; ++p) file.index.parts[file.index.pages[p].first_part].level = levels[p];
  return file;
}

// The shared test device keeps WebGPU's default 8 storage buffers a stage,
// too few for any banded pass, so these tests start a device of their own
// with the adapter's limits (lavapipe: 10, enough for three bands).
std::optional<gpu::GpuContext> banding_device(std::string& why) {
  // On failure the reason goes into why and the result is empty, so the caller can skip with a
  // message.
  auto instance = gpu::create_instance({WGPUBackendType_Vulkan});
  if (!instance) {
    why = instance.error();
    return std::nullopt;
  }
  // Holds back what is written to stderr while the device starts; the captured text is then
  // dropped.
  tarnwick::CapturedStderr captured;
  auto context = gpu::start(*instance);
  (void)captured.end();
  if (!context) {
    why = context.error().text();
    return std::nullopt;
  }
  return std::move(*context);
}

TEST(RegionsOnGpu, ABandedSceneCullsAndRastersAsInOnePool) {
  std::string why;
  const std::optional<gpu::GpuContext> device = banding_device(why);
  if (!device) TARNWICK_WEBGPU_UNAVAILABLE_(why);
  // Refers into the optional above, which therefore has to outlive every resource made from it.
  const gpu::GpuContext& context = *device;
  if (context.limits.maxStorageBuffersPerShaderStage < 10)
    GTEST_SKIP() << "three bands need 10 storage buffers a stage; this device has "
                 << context.limits.maxStorageBuffersPerShaderStage;
  const webgpu::Gpu gpu = context.gpu();
  // Watches the device started here and not the shared one, so errors from the banded passes are
  // caught.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const asset::SceneFile file = four_quads();

  // Forced (the scene fits), the plan puts the pages in near, middle and far
  // and the records in two bindings.
  const auto planned = plan(limits_of(context.limits.maxStorageBufferBindingSize), file.index, 4, true);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_TRUE(planned->has_value());
  EXPECT_EQ((*planned)->sizes, (std::array<std::uint32_t, BAND_COUNT>{1, 1, 2}));
  // Records from index 2 on are read through the second binding, so record 3 is its element 1.
  EXPECT_EQ((*planned)->cluster_chunk, 2u);

  // Software and hardware rasterising are run separately, as each has its own shaders that fetch
  // vertices and triangles from the bands.
  for (const std::uint32_t mode : {vg::RASTER_ALL_TO_SOFTWARE, vg::RASTER_HARDWARE_ONLY}) {
    const std::vector<Pixel> single = draw(context, file, std::nullopt, mode);
    ASSERT_EQ(single.size(), 64u * 64u);
    // Confirms that all four quads are visible. Without this, two empty images would compare as
    // equal.
    std::set<std::uint32_t> shown;
    for (const Pixel& p : single)
      if (p.depth != 0) shown.insert(p.instance);
    EXPECT_EQ(shown, (std::set<std::uint32_t>{0, 1, 2, 3})) << "mode " << mode;
    const std::vector<Pixel> banded = draw(context, file, *planned, mode);
    // Depth bits, instance, cluster and triangle must match exactly in each pixel. The comparison
    // is reduced to one boolean, so a failure names the mode and doesn't print 4096 pixels.
    EXPECT_TRUE(banded == single) << "mode " << mode;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::regions
