#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "vg_cull_fixture.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;
using testing::facing;
using testing::MiniScene;
using testing::pixel_projection;
using testing::Rig;
using testing::Triangle;

PassView pixel_view(std::uint32_t allow_software) {
  PassView v = PassView::ortho(pixel_projection(), {32, 32, -1}, 64, 64, 1.0f, 1.0f);
  v.instance_filter = INSTANCES_ALL;
  v.allow_software = allow_software;
  return v;
}

// Each instance draws one cluster through its own leaf.
MiniScene one_cluster_per_instance(const std::vector<std::vector<Triangle>>& clusters,
                                   const std::vector<std::uint32_t>& flags = {}) {
  MiniScene s;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::uint32_t c = s.add_cluster(clusters[i], 0.0f);
    const std::uint32_t leaf = s.add_leaf(c, 1, 0, true, 1e6f);
    s.add_instance(leaf, glm::mat4(1.0f), i < flags.size() ? flags[i] : 0);
  }
  return s;
}

std::set<std::uint32_t> covered(const std::vector<std::uint32_t>& depth) {
  std::set<std::uint32_t> out;
  for (std::uint32_t i = 0; i < depth.size(); ++i)
    if (depth[i] != 0) out.insert(i);
  return out;
}

float as_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A jittered 4 x 4 grid of quads, two triangles each, with a sloping depth:
// edges at many angles, every inner edge shared.
std::vector<Triangle> jittered_grid() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
  glm::vec3 corners[5][5];
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool edge = x == 0 || y == 0 || x == 4 || y == 4;
      const float px = 4.0f + 14.0f * static_cast<float>(x) + (edge ? 0.0f : jitter(random));
      const float py = 4.0f + 14.0f * static_cast<float>(y) + (edge ? 0.0f : jitter(random));
      corners[y][x] = {px, py, 0.2f + 0.004f * px + 0.002f * py};
    }
  std::vector<Triangle> out;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const glm::vec3 a = corners[y][x], b = corners[y][x + 1], c = corners[y + 1][x + 1], d = corners[y + 1][x];
      for (Triangle t : {Triangle{a, b, c}, Triangle{a, c, d}}) {
        // Front faces are clockwise with y down; each corner keeps its depth.
        const float area = (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x);
        if (area > 0) std::swap(t[1], t[2]);
        out.push_back(t);
      }
    }
  return out;
}

TEST(VgRasterOnGpu, SoftwareAndHardwareGiveTheSameCoverageAndDepth) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Rig rig(context, one_cluster_per_instance({jittered_grid()}));

  rig.draw_view(2, pixel_view(RASTER_ALL_TO_SOFTWARE));
  ASSERT_EQ(rig.software_list().size(), 1u);
  ASSERT_EQ(rig.hardware_list().size(), 0u);
  const auto sw_depth = rig.depth_words();
  const auto sw_ids = rig.id_words();
  rig.draw_view(2, pixel_view(RASTER_HARDWARE_ONLY));
  ASSERT_EQ(rig.hardware_list().size(), 1u);
  const auto hw_depth = rig.depth_words();
  const auto hw_ids = rig.id_words();

  const auto sw = covered(sw_depth);
  // The grid spans pixel centres 4.5 to 59.5 on both axes.
  EXPECT_EQ(sw.size(), 56u * 56u);
  EXPECT_EQ(sw, covered(hw_depth));
  const std::uint32_t sw_entry = 0, hw_entry = 1024 - 1;
  for (std::uint32_t p : sw) {
    // Within an eightieth of the depth change across one pixel: the
    // rasterisers snap corners differently below the sub-pixel grid.
    EXPECT_NEAR(as_float(sw_depth[p]), as_float(hw_depth[p]), 5e-5f) << "pixel " << p;
    EXPECT_EQ(sw_ids[p] >> 7, sw_entry);
    EXPECT_EQ(hw_ids[p] >> 7, hw_entry);
    EXPECT_EQ(sw_ids[p] & 127, hw_ids[p] & 127) << "pixel " << p;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRasterOnGpu, APixelCentreOnASharedEdgeIsCoveredOnce) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // A square with corners on pixel centres, split along its diagonal, which
  // passes through pixel centres too.
  const glm::vec2 a(10.5f, 10.5f), b(30.5f, 10.5f), c(30.5f, 30.5f), d(10.5f, 30.5f);
  MiniScene scene = one_cluster_per_instance({{facing(a, b, c, 0.5f)}, {facing(a, c, d, 0.5f)}});
  Rig rig(context, scene);
  for (const std::uint32_t mode : {RASTER_ALL_TO_SOFTWARE, RASTER_HARDWARE_ONLY}) {
    std::set<std::uint32_t> halves[2];
    for (int drawn = 0; drawn < 2; ++drawn) {
      std::vector<Instance> instances = scene.instances;
      instances[1 - drawn].material |= INSTANCE_HIDDEN;
      rig.set_instances(instances);
      rig.draw_view(2, pixel_view(mode));
      halves[drawn] = covered(rig.depth_words());
    }
    std::set<std::uint32_t> both;
    for (std::uint32_t p : halves[0])
      if (halves[1].count(p)) both.insert(p);
    EXPECT_THAT(both, ::testing::IsEmpty()) << "mode " << mode;
    std::set<std::uint32_t> all = halves[0];
    all.insert(halves[1].begin(), halves[1].end());
    std::set<std::uint32_t> expected;  // top and left edges in, bottom and right out
    for (std::uint32_t y = 10; y < 30; ++y)
      for (std::uint32_t x = 10; x < 30; ++x) expected.insert(y * 64 + x);
    EXPECT_EQ(all, expected) << "mode " << mode;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRasterOnGpu, OneSidedBackFacesAreDroppedAndTwoSidedOnesDrawn) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  struct Case {
    bool back;
    std::uint32_t flags;
    bool drawn;
  };
  const Case cases[] = {{false, 0, true}, {true, 0, false}, {true, INSTANCE_TWO_SIDED, true}, {false, INSTANCE_TWO_SIDED, true}};
  for (const Case& k : cases) {
    const Triangle t = facing({5, 5}, {40, 8}, {12, 50}, 0.25f, k.back);
    Rig rig(context, one_cluster_per_instance({{t}}, {k.flags}));
    for (const std::uint32_t mode : {RASTER_ALL_TO_SOFTWARE, RASTER_HARDWARE_ONLY}) {
      rig.draw_view(2, pixel_view(mode));
      const auto depth = rig.depth_words();
      const auto pixels = covered(depth);
      EXPECT_EQ(!pixels.empty(), k.drawn) << "back " << k.back << " flags " << k.flags << " mode " << mode;
      const auto ids = rig.id_words();
      for (std::uint32_t p : pixels) {
        EXPECT_EQ(ids[p] & 127, 0u);
        EXPECT_NEAR(as_float(depth[p]), 0.25f, 1e-6f);
      }
    }
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The hardware stage places only its own corner of a two-sided triangle: the
// front faces it draws must land on the bits the one-sided path gives them,
// and its back faces on the same pixels.
TEST(VgRasterOnGpu, TwoSidedHardwareTrianglesLandOnTheOneSidedBits) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  std::vector<Triangle> back = jittered_grid();
  for (Triangle& t : back) std::swap(t[1], t[2]);
  const auto draw = [&](const std::vector<Triangle>& triangles, std::uint32_t flags) {
    Rig rig(context, one_cluster_per_instance({triangles}, {flags}));
    rig.draw_view(2, pixel_view(RASTER_HARDWARE_ONLY));
    EXPECT_EQ(rig.hardware_list().size(), 1u);
    return std::pair(rig.depth_words(), rig.id_words());
  };
  const auto [one_depth, one_ids] = draw(jittered_grid(), 0);
  ASSERT_EQ(covered(one_depth).size(), 56u * 56u);
  const auto [front_depth, front_ids] = draw(jittered_grid(), INSTANCE_TWO_SIDED);
  EXPECT_EQ(front_depth, one_depth);
  EXPECT_EQ(front_ids, one_ids);
  const auto [back_depth, back_ids] = draw(back, INSTANCE_TWO_SIDED);
  EXPECT_EQ(covered(back_depth), covered(one_depth));
  for (std::uint32_t p : covered(one_depth)) {
    EXPECT_NEAR(as_float(back_depth[p]), as_float(one_depth[p]), 5e-5f) << "pixel " << p;
    EXPECT_EQ(back_ids[p] & 127, one_ids[p] & 127) << "pixel " << p;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRasterOnGpu, AtEqualDepthTheFirstWriterKeepsThePixel) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Two clusters drawing the same triangle, as triangle 0 and as triangle 1
  // (after a degenerate one), so their ids differ in the triangle bits.
  struct Case {
    float second_depth;
    int first_drawn;
    std::uint32_t winner_triangle;
  };
  // Greater depth is nearer.
  const Case cases[] = {{0.5f, 0, 0}, {0.5f, 1, 1}, {0.6f, 0, 1}, {0.4f, 1, 0}};
  for (const Case& k : cases) {
    const Triangle a = facing({8, 8}, {50, 10}, {20, 56}, 0.5f);
    const Triangle degenerate = {glm::vec3(1, 1, 0.5f), glm::vec3(1, 1, 0.5f), glm::vec3(1, 1, 0.5f)};
    const Triangle b = facing({8, 8}, {50, 10}, {20, 56}, k.second_depth);
    MiniScene scene = one_cluster_per_instance({{a}, {degenerate, b}});
    Rig rig(context, scene);
    for (const std::uint32_t mode : {RASTER_ALL_TO_SOFTWARE, RASTER_HARDWARE_ONLY}) {
      for (int step = 0; step < 2; ++step) {
        const int drawn = step == 0 ? k.first_drawn : 1 - k.first_drawn;
        std::vector<Instance> instances = scene.instances;
        instances[1 - drawn].material |= INSTANCE_HIDDEN;
        rig.set_instances(instances);
        rig.draw_view(2, pixel_view(mode), step == 0);
      }
      const auto pixels = covered(rig.depth_words());
      ASSERT_FALSE(pixels.empty());
      const auto ids = rig.id_words();
      for (std::uint32_t p : pixels) ASSERT_EQ(ids[p] & 127, k.winner_triangle) << "pixel " << p << " mode " << mode;
    }
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRasterOnGpu, SoftwareWorkgroupsStrideOverTheRestOfTheList) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  std::vector<std::vector<Triangle>> clusters;
  for (int i = 0; i < 10; ++i) {
    const float x = 2.0f + 6.0f * static_cast<float>(i);
    clusters.push_back({facing({x, 10}, {x + 5, 10}, {x, 40}, 0.3f)});
  }
  Rig rig(context, one_cluster_per_instance(clusters));
  rig.draw_view(2, pixel_view(RASTER_ALL_TO_SOFTWARE));
  const auto all = covered(rig.depth_words());

  // The same list drawn by three workgroups only.
  const auto encoder = render::testing::encoder(context);
  raster::clear_depth(encoder, rig.visibility());
  {
    const webgpu::ComputePassEncoder pass =
        webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
    const std::uint32_t offset = slot_offset(2);
    wgpuComputePassEncoderSetPipeline(pass.get(), rig.raster().software.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, rig.raster_groups().raster.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 1, rig.visibility().group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 3, 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, encoder);
  const auto strided = covered(rig.depth_words());
  EXPECT_EQ(rig.software_list().size(), 10u);
  EXPECT_EQ(strided, all);
  EXPECT_GT(all.size(), 10u * 60u);

  // The published dispatch never exceeds 65535 workgroups.
  culling::CullState state;
  state.sw_count = 70000;
  state.hw_count = 5;
  state.speck_count = 65;
  state.opaque_end = 1024;
  wgpuQueueWriteBuffer(context.queue.get(), rig.resources().state.get(), 0, &state, sizeof state);
  const auto control = render::testing::encoder(context);
  {
    const webgpu::ComputePassEncoder pass =
        webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(control.get(), nullptr));
    wgpuComputePassEncoderSetPipeline(pass.get(), rig.cull().finish.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, rig.resources().control.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, control);
  const culling::Args args = rig.args();
  EXPECT_EQ(args.words[3], 65535u);  // software_x
  EXPECT_EQ(args.words[6], 384u);    // draw_vertex_count
  EXPECT_EQ(args.words[7], 5u);      // draw_instance_count
  EXPECT_EQ(args.words[10], 3u);     // the merge triangle
  EXPECT_EQ(args.words[11], 1u);
  EXPECT_EQ(args.words[21], 2u);     // ceil(65 / 64) specks
  EXPECT_EQ(args.words[24], 1u);     // ceil(5 / 64) voxel specks
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRasterOnGpu, CutOutClustersKeepOnlyWhereTheColourMapIsSolid) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // A square over pixels 8 to 56 whose texture coordinate is the position
  // over 64: solid where x < 32.
  const glm::vec2 a(8, 8), b(56, 8), c(56, 56), d(8, 56);
  const MiniScene scene = one_cluster_per_instance({{facing(a, b, c, 0.5f), facing(a, c, d, 0.5f)}},
                                                   {INSTANCE_MASKED});
  Rig rig(context, scene, culling::Capacities{64, 16, 16}, true);
  std::set<std::uint32_t> expected;
  for (std::uint32_t y = 8; y < 56; ++y)
    for (std::uint32_t x = 8; x < 32; ++x) expected.insert(y * 64 + x);
  for (const std::uint32_t mode : {RASTER_ALL_TO_SOFTWARE, RASTER_HARDWARE_ONLY}) {
    PassView view = pixel_view(mode);
    view.masked_lists = 1;
    rig.draw_view(2, view);
    const culling::CullState state = rig.state();
    EXPECT_EQ(state.sw_count + state.hw_count, 0u);
    EXPECT_EQ(state.masked_sw_count, mode == RASTER_ALL_TO_SOFTWARE ? 1u : 0u);
    EXPECT_EQ(state.masked_hw_count, mode == RASTER_HARDWARE_ONLY ? 1u : 0u);
    EXPECT_EQ(covered(rig.depth_words()), expected) << "mode " << mode;
    // Without the cut-out lists the cluster is drawn whole with the rest.
    view.masked_lists = 0;
    rig.draw_view(2, view);
    EXPECT_EQ(covered(rig.depth_words()).size(), 48u * 48u) << "mode " << mode;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
