#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <numbers>
#include <thread>
#include <vector>

#include "vg_cull_fixture.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;
using testing::MiniScene;
using testing::Rig;
using testing::Triangle;

// A square of side 2s at z = 0, facing +z (towards a camera looking down -z).
std::vector<Triangle> square(float s, float x0 = 0.0f, float y0 = 0.0f) {
  const glm::vec3 a(x0 - s, y0 - s, 0), b(x0 + s, y0 - s, 0), c(x0 + s, y0 + s, 0), d(x0 - s, y0 + s, 0);
  return {Triangle{a, b, c}, Triangle{a, c, d}};
}

MainViewInput camera_at(glm::vec3 position) {
  MainViewInput input;
  input.view = glm::lookAtRH(position, position + glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
  input.position = position;
  input.fov_y = std::numbers::pi_v<float> / 3;
  input.near = 0.1f;
  input.width = Rig::SIZE;
  input.height = Rig::SIZE;
  input.lod_threshold = 1.0f;
  input.hzb_size = {64, 64};
  return input;
}

// Both opaque lists of the last phase run, as (instance, cluster) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> drawn(const Rig& rig) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& list : {rig.software_list(), rig.hardware_list()})
    for (const VisibleCluster& v : list) out.emplace_back(v.instance, v.cluster);
  std::sort(out.begin(), out.end());
  return out;
}

// A coarse cluster (error 0.1) over page 0 and the two finer clusters that
// replace it over page 1.
MiniScene ladder(bool fine_installed) {
  MiniScene s;
  const auto whole = square(1.0f);
  const std::uint32_t coarse =
      s.add_cluster(whole, 0.1f, fine_installed ? 0u : CLUSTER_CHILDREN_MISSING);
  s.add_cluster(std::vector<Triangle>{whole[0]}, 0.0f);
  s.add_cluster(std::vector<Triangle>{whole[1]}, 0.0f);
  const std::uint32_t coarse_leaf = s.add_leaf(coarse, 1, 0, true, 1e6f);
  s.add_leaf(1, 2, 1, fine_installed, 0.1f);
  const std::uint32_t root = s.add_interior(coarse_leaf, 2, 1e6f);
  s.add_instance(root);
  s.traversal_depth = 2;
  return s;
}

TEST(VgCullOnGpu, TheCutHoldsTheCoarseClusterFromFarAndTheFineOnesFromNear) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  using Drawn = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    bool fine_installed;
    float distance;
    Drawn expected;
  };
  const Case cases[] = {
      {true, 20.0f, {{0, 0}}},
      {true, 5.0f, {{0, 1}, {0, 2}}},
      // Nothing finer installed: the parent draws from near too.
      {false, 5.0f, {{0, 0}}},
      {false, 20.0f, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Rig rig(context, ladder(c.fine_installed));
    MainViewHistory history;
    rig.main_frame(camera_at({0, 0, c.distance}), history);
    EXPECT_EQ(drawn(rig), c.expected) << "installed " << c.fine_installed << " distance " << c.distance;
    const auto requests = rig.page_requests();
    EXPECT_GE(requests[0], culling::REQUEST_LOWEST_LOAD);
    // The fine page is wanted only from near, installed or not.
    EXPECT_EQ(requests[1] >= culling::REQUEST_LOWEST_LOAD, c.distance < 10.0f);
    EXPECT_EQ(rig.state().dropped, 0u);
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgCullOnGpu, OutOfViewButNearPagesAreRequestedFourTimesCoarserAndNothingDraws) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  struct Case {
    float prefetch;
    std::uint32_t coarse_request;
  };
  // Five units behind the camera, the fine page's parent error projects to
  // 1.5 pixels: above the threshold but not four times it, so only the
  // coarse page is asked for.
  for (const Case k : {Case{100.0f, culling::REQUEST_LOWEST_LOAD}, Case{0.0f, 0}, Case{2.0f, 0}}) {
    Rig rig(context, ladder(true));
    MainViewHistory history;
    MainViewInput input = camera_at({0, 0, 5});
    input.view = glm::lookAtRH(glm::vec3(0, 0, 5), glm::vec3(0, 0, 10), glm::vec3(0, 1, 0));
    input.prefetch_radius = k.prefetch;
    rig.main_frame(input, history);
    const auto requests = rig.page_requests();
    EXPECT_EQ(requests[0], k.coarse_request) << k.prefetch;
    EXPECT_EQ(requests[1], 0u) << k.prefetch;
    EXPECT_THAT(drawn(rig), ::testing::IsEmpty());
    EXPECT_EQ(rig.first_phase_state().retry_count, 0u);
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// A wall across the view three units ahead and a small square behind it.
struct WallScene {
  MiniScene scene;
  std::uint32_t wall = 0, box = 0;
};
WallScene wall_and_box() {
  WallScene w;
  const std::uint32_t wall = w.scene.add_cluster(square(4.0f), 0.0f);
  const std::uint32_t box = w.scene.add_cluster(square(0.5f), 0.0f);
  const std::uint32_t wall_leaf = w.scene.add_leaf(wall, 1, 0, true, 1e6f);
  const std::uint32_t box_leaf = w.scene.add_leaf(box, 1, 1, true, 1e6f);
  w.wall = w.scene.add_instance(wall_leaf, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -3)));
  w.box = w.scene.add_instance(box_leaf, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)));
  return w;
}

bool draws_instance(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& list, std::uint32_t instance) {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == instance; });
}

TEST(VgCullOnGpu, ABoxBehindAWallIsDrawnThenCulledThenDrawnWhenTheWallMoves) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  WallScene w = wall_and_box();
  Rig rig(context, w.scene);
  MainViewHistory history;
  const MainViewInput camera = camera_at({0, 0, 0});

  // Frame 1: no pyramid yet, nothing is occlusion-culled.
  rig.main_frame(camera, history);
  EXPECT_TRUE(draws_instance(drawn(rig), w.wall));
  EXPECT_TRUE(draws_instance(drawn(rig), w.box));

  // Frame 2: the box is hidden by last frame's wall, and by this frame's.
  rig.main_frame(camera, history);
  EXPECT_TRUE(draws_instance(drawn(rig), w.wall));
  EXPECT_FALSE(draws_instance(drawn(rig), w.box));
  EXPECT_EQ(rig.first_phase_state().retry_count, 1u);

  // Frame 3: the wall moves out of view. Phase 0 still tests last frame's
  // wall and defers the box; phase 1 finds it in view and draws it.
  std::vector<Instance> moved = w.scene.instances;
  MiniScene::place(moved[w.wall], glm::translate(glm::mat4(1.0f), glm::vec3(40, 0, -3)));
  rig.set_instances(moved);
  rig.main_frame(camera, history);
  const auto list = drawn(rig);
  EXPECT_FALSE(draws_instance(list, w.wall));
  EXPECT_TRUE(draws_instance(list, w.box));
  const culling::CullState first = rig.first_phase_state();
  EXPECT_EQ(first.sw_count + first.hw_count, 0u);  // the box came from the retry
  EXPECT_EQ(first.retry_count, 1u);

  // After a resize the history starts again: with the wall back, the first
  // frame draws the box, since nothing is occlusion-culled in it.
  rig.set_instances(w.scene.instances);
  MainViewHistory after_resize;
  rig.main_frame(camera, after_resize);
  EXPECT_TRUE(draws_instance(drawn(rig), w.box));
  EXPECT_EQ(rig.first_phase_state().retry_count, 0u);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// Polls until the family's read-back delivered, or a few seconds passed.
culling::CullStats read_back_stats(Rig& rig) {
  const auto encoder = render::testing::encoder(rig.context());
  culling::copy_stats(rig.resources(), encoder);
  render::testing::submit(rig.context(), encoder);
  culling::request_stats(rig.resources());
  for (int i = 0; i < 500 && !rig.resources().readback->slot().ready; ++i) {
    rig.context().poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  culling::read_stats(rig.resources());
  return rig.resources().stats;
}

TEST(VgCullOnGpu, OverflowIsCountedAndReadBackWithTheSpecks) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  MiniScene scene;
  for (int i = 0; i < 5; ++i) {
    const float x = 6.0f + 12.0f * static_cast<float>(i);
    const std::uint32_t c = scene.add_cluster(std::vector<Triangle>{{glm::vec3(x, 10, 0.5f), glm::vec3(x, 20, 0.5f),
                                                                     glm::vec3(x + 4, 10, 0.5f)}},
                                              0.0f);
    scene.add_instance(scene.add_leaf(c, 1, 0, true, 1e6f));
  }
  struct Case {
    std::uint32_t opaque;
    float speck_texels;
    culling::CullStats expected;
  };
  const Case cases[] = {
      // Two entries for five clusters: three lost.
      {2, 0.0f, {2, 0, 2, 3, 0}},
      {8, 0.0f, {5, 0, 5, 0, 0}},
      // Every cluster is under 100 texels across: all specks, none in the list.
      {8, 100.0f, {0, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    Rig rig(context, scene, culling::Capacities{64, c.opaque, 0});
    EXPECT_EQ(rig.resources().stats, culling::CullStats{});  // nothing read yet
    PassView view = PassView::ortho(testing::pixel_projection(), {32, 32, -1}, 64, 64, 1.0f, 1.0f);
    view.speck_texels = c.speck_texels;
    rig.draw_view(SLOT_FIRST_CASCADE, view);
    EXPECT_EQ(read_back_stats(rig), c.expected) << "opaque " << c.opaque << " specks " << c.speck_texels;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgCullOnGpu, SmallClustersGoToSoftwareAndNearOnesToHardware) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  MiniScene scene;
  const std::uint32_t c = scene.add_cluster(square(0.5f), 0.0f);
  scene.add_instance(scene.add_leaf(c, 1, 0, true, 1e6f));
  struct Case {
    float distance;
    bool software;
  };
  // lod_scale is 0.5 x 64 / tan(30 degrees) = 55.4: the square's sphere
  // (radius 0.707) measures 8.4 pixels from 10 units, 99 from 1.5; from 0.5
  // it reaches the near plane.
  for (const Case k : {Case{10.0f, true}, Case{1.5f, false}, Case{0.5f, false}}) {
    Rig rig(context, scene);
    MainViewHistory history;
    rig.main_frame(camera_at({0, 0, k.distance}), history);
    EXPECT_EQ(rig.software_list().size(), k.software ? 1u : 0u) << k.distance;
    EXPECT_EQ(rig.hardware_list().size(), k.software ? 0u : 1u) << k.distance;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgCullOnGpu, KeptViewsSetTheirRequestBitsAndWeighOrthographicRequestsLess) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  MiniScene scene;
  for (std::uint32_t page = 0; page < 2; ++page) {
    const float x = 16.0f + 32.0f * static_cast<float>(page);
    const std::uint32_t c = scene.add_cluster(std::vector<Triangle>{testing::facing({x, 8}, {x + 8, 8}, {x, 20}, 0.5f)}, 0.0f);
    scene.add_instance(scene.add_leaf(c, 1, page, true, 1e6f));
  }
  struct Case {
    std::uint32_t filter;
    std::uint32_t bits_word;  // 0: no bits expected
  };
  // The rig's view slots hold 8 pages: static bits from word 8, GI bits from word 9.
  for (const Case k : {Case{INSTANCES_STATIC, 8}, Case{INSTANCES_GI, 9}, Case{INSTANCES_ALL, 0}}) {
    Rig rig(context, scene);
    PassView view = PassView::ortho(testing::pixel_projection(), {32, 32, -1}, 64, 64, 1.0f, 1.0f);
    view.instance_filter = k.filter;
    rig.draw_view(SLOT_FIRST_CASCADE, view);
    const auto words = rig.page_requests();
    // An error of 1e6 pixels counts as 1e5, times 1/8 for an orthographic view.
    EXPECT_EQ(words[0], 2u + 100000u * 16u / 8u);
    EXPECT_EQ(words[1], 2u + 100000u * 16u / 8u);
    EXPECT_EQ(words[8], k.bits_word == 8 ? 3u : 0u) << k.filter;
    EXPECT_EQ(words[9], k.bits_word == 9 ? 3u : 0u) << k.filter;
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgCullOnGpu, AnInstanceGridKeepsExactlyTheInstancesInsideTheFrustum) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // One small triangle mesh placed on a 10 x 10 grid 12 pixels apart from
  // -24: columns and rows 0 and 1 lie wholly off the 64 x 64 map, 8 and 9
  // too, the rest inside; hidden instances are skipped as well.
  MiniScene scene;
  const std::uint32_t c =
      scene.add_cluster(std::vector<Triangle>{testing::facing({0, 0}, {4, 0}, {0, 4}, 0.5f)}, 0.0f);
  const std::uint32_t leaf = scene.add_leaf(c, 1, 0, true, 1e6f);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t row = 0; row < 10; ++row)
    for (std::uint32_t column = 0; column < 10; ++column) {
      const glm::vec3 at(-24.0f + 12.0f * static_cast<float>(column), -24.0f + 12.0f * static_cast<float>(row), 0);
      const bool hidden = row == 4 && column == 4;
      const std::uint32_t i =
          scene.add_instance(leaf, glm::translate(glm::mat4(1.0f), at), hidden ? INSTANCE_HIDDEN : 0u);
      if (row >= 2 && row < 8 && column >= 2 && column < 8 && !hidden) expected.push_back(i);
    }
  Rig rig(context, scene);
  rig.draw_view(SLOT_FIRST_CASCADE, PassView::ortho(testing::pixel_projection(), {32, 32, -1}, 64, 64, 1.0f, 1.0f));
  std::vector<std::uint32_t> got;
  for (const auto& [instance, cluster] : drawn(rig)) got.push_back(instance);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rig.state().triangle_count, expected.size());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgCullOnGpu, NoInstancesPublishesZeros) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  EXPECT_EQ(culling::seed_groups(0), (std::array<std::uint32_t, 2>{0, 1}));
  EXPECT_EQ(culling::seed_groups(65), (std::array<std::uint32_t, 2>{2, 1}));
  EXPECT_EQ(culling::seed_groups(64u * 65536u), (std::array<std::uint32_t, 2>{32768, 2}));
  MiniScene scene = ladder(true);
  scene.instances = {Instance{}};
  scene.instance_count = 0;
  Rig rig(context, scene);
  rig.draw_view(SLOT_FIRST_CASCADE, PassView::ortho(testing::pixel_projection(), {0, 0, 0}, 64, 64, 1, 1));
  const culling::Args args = rig.args();
  EXPECT_EQ(args.words[3], 0u);
  EXPECT_EQ(args.words[7], 0u);
  EXPECT_EQ(args.words[11], 0u);
  EXPECT_EQ(rig.state().write_head, 0u);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
