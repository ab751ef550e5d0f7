#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tarnwick/render/vg/motion.h"
#include "tarnwick/render/vg/scene.h"
#include "vg_testing.h"

namespace tarnwick::render::motion {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Matrix translation(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

vg::Instance placed(const Matrix& m) {
  vg::Instance i;
  scene::place_instance(i, m);
  i.prev_world_0 = i.world_0;
  i.prev_world_1 = i.world_1;
  i.prev_world_2 = i.world_2;
  i.glow = 1.0f;
  i.bones = vg::NO_BONES;
  return i;
}

// `count` instances at x = index, handles one to one, plus one handle (the
// last) whose mesh is absent; unit spheres.
Motion table(std::uint32_t count, std::vector<std::uint32_t> flags = {}) {
  std::vector<vg::Instance> instances;
  std::vector<scene::InstanceHandle> handles;
  std::vector<scene::Sphere> spheres;
  for (std::uint32_t i = 0; i < count; ++i) {
    instances.push_back(placed(translation(static_cast<float>(i), 0, 0)));
    if (i < flags.size()) instances.back().material |= flags[i];
    handles.push_back({1, i});
    spheres.push_back({0, 1, 0, 1});
  }
  handles.push_back({0, 0});
  return Motion(std::move(instances), std::move(handles), std::move(spheres));
}

TEST(VgMotion, MovableStartsFromTheFlaggedRecords) {
  const Motion m = table(5, {0, vg::INSTANCE_MOVABLE, 0, vg::INSTANCE_MOVABLE});
  EXPECT_THAT(m.movable(), ElementsAre(1u, 3u));
  Motion none = table(3);
  EXPECT_THAT(none.movable(), IsEmpty());
  const MotionChanges c = none.take_changes();
  EXPECT_THAT(c.ranges, IsEmpty());
  EXPECT_FALSE(c.static_changed || c.gi_changed);
}

TEST(VgMotion, InvalidHandlesChangeNothing) {
  Motion m = table(3);
  const std::uint32_t absent = 3, beyond = 9;
  for (std::uint32_t h : {absent, beyond}) {
    EXPECT_FALSE(m.set_hidden(h, true));
    EXPECT_FALSE(m.set_transform(h, translation(1, 1, 1)));
    EXPECT_FALSE(m.set_stays_in_gi(h, true));
    EXPECT_FALSE(m.set_glow(h, 0.5f));
    EXPECT_FALSE(m.transform(h).has_value());
    EXPECT_FALSE(m.instance_of(h).has_value());
  }
  EXPECT_EQ(m.handle_count(), 4u);
  EXPECT_EQ(m.instance_of(2), 2u);
  const MotionChanges c = m.take_changes();
  EXPECT_THAT(c.ranges, IsEmpty());
  EXPECT_FALSE(c.static_changed || c.gi_changed);
}

TEST(VgMotion, SettersMarkAndFlagAsTheTableSays) {
  struct Case {
    const char* name;
    std::uint32_t flags;  // of instance 0 before
    std::function<bool(Motion&)> op;
    bool answer;
    Ranges ranges;
    bool static_changed, gi_changed;
  };
  const std::uint32_t mv = vg::INSTANCE_MOVABLE;
  const std::vector<Case> cases = {
      {"hide static", 0, [](Motion& m) { return m.set_hidden(0, true); }, true, {{0, 1}}, true, true},
      {"hide movable", mv, [](Motion& m) { return m.set_hidden(0, true); }, true, {{0, 1}}, false, false},
      {"show shown", 0, [](Motion& m) { return m.set_hidden(0, false); }, true, {}, false, false},
      {"stay in gi, movable", mv, [](Motion& m) { return m.set_stays_in_gi(0, true); }, true, {{0, 1}}, false, true},
      {"stay in gi, static", 0, [](Motion& m) { return m.set_stays_in_gi(0, true); }, true, {{0, 1}}, false, false},
      {"glow static", 0, [](Motion& m) { return m.set_glow(0, -2.0f); }, true, {{0, 1}}, false, true},
      {"glow movable", mv, [](Motion& m) { return m.set_glow(0, 0.0f); }, true, {{0, 1}}, false, false},
      {"same glow", 0, [](Motion& m) { return m.set_glow(0, 1.0f); }, true, {}, false, false},
      {"nan glow", 0, [](Motion& m) { return m.set_glow(0, std::numeric_limits<float>::quiet_NaN()); }, true,
       {{0, 1}}, false, true},
      {"make movable", 0, [](Motion& m) { m.set_movable(0, true); return true; }, true, {{0, 1}}, true, true},
      {"already movable", mv, [](Motion& m) { m.set_movable(0, true); return true; }, true, {}, false, false},
  };
  for (const Case& c : cases) {
    Motion m = table(2, {c.flags});
    EXPECT_EQ(c.op(m), c.answer) << c.name;
    const MotionChanges changes = m.take_changes();
    EXPECT_EQ(changes.ranges, c.ranges) << c.name;
    EXPECT_EQ(changes.static_changed, c.static_changed) << c.name;
    EXPECT_EQ(changes.gi_changed, c.gi_changed) << c.name;
    const MotionChanges again = m.take_changes();
    EXPECT_FALSE(again.static_changed || again.gi_changed) << c.name;
  }
}

TEST(VgMotion, SkinnedInstancesMayLeaveButNeverJoinTheGi) {
  Motion m = table(2, {vg::INSTANCE_MOVABLE | vg::INSTANCE_STAYS_IN_GI});
  m.record(0).bones = 4;
  EXPECT_FALSE(m.set_stays_in_gi(0, true));
  EXPECT_TRUE(m.set_stays_in_gi(0, false));
  EXPECT_FALSE(m.instances()[0].material & vg::INSTANCE_STAYS_IN_GI);
  EXPECT_FALSE(m.set_stays_in_gi(0, true));
}

TEST(VgMotion, ChangedRecordsMergeIntoRangesAcrossGapsOfEight) {
  struct Case {
    std::vector<std::uint32_t> changed;
    Ranges ranges;
  };
  const Case cases[] = {
      {{3, 12}, {{3, 13}}},
      {{3, 13}, {{3, 4}, {13, 14}}},
      {{12, 3, 12, 3}, {{3, 13}}},
      {{0, 20, 25, 40}, {{0, 1}, {20, 26}, {40, 41}}},
  };
  for (const Case& c : cases) {
    Motion m = table(50);
    for (std::uint32_t i : c.changed) m.set_glow(i, m.instances()[i].glow + 1.0f);
    EXPECT_EQ(m.take_changes().ranges, c.ranges);
  }
  // Hidden and given a new glow in one frame: listed twice, written once.
  Motion m = table(4);
  m.set_hidden(2, true);
  m.set_glow(2, 0.25f);
  EXPECT_EQ(m.take_changes().ranges, (Ranges{{2, 3}}));
}

TEST(VgMotion, MovableListKeepsOrderWhenOneLeaves) {
  Motion m = table(5);
  for (std::uint32_t i : {4u, 1u, 3u}) m.set_movable(i, true);
  m.set_movable(1, false);
  EXPECT_THAT(m.movable(), ElementsAre(4u, 3u));
}

TEST(VgMotion, ATransformReachesWorldOneFrameBeforePrevious) {
  Motion m = table(3);
  const Matrix first = translation(5, 6, 7);
  const Matrix second = translation(8, 9, 10);
  // Setting a transform on a static instance makes it movable once.
  EXPECT_TRUE(m.set_transform(1, first));
  EXPECT_TRUE(m.set_transform(1, second));  // the last one queued wins
  EXPECT_EQ(m.transform(1), second);
  EXPECT_THAT(m.movable(), ElementsAre(1u));

  MotionChanges n = m.take_changes();  // frame N
  EXPECT_TRUE(n.static_changed && n.gi_changed);
  EXPECT_EQ(n.ranges, (Ranges{{1, 2}}));
  const vg::Instance& i = m.instances()[1];
  EXPECT_EQ(i.world_0[3], 8.0f);
  EXPECT_EQ(i.prev_world_0[3], 1.0f);  // where it was before
  EXPECT_EQ(m.transform(1), second);

  MotionChanges n1 = m.take_changes();  // frame N + 1: previous catches up
  EXPECT_EQ(n1.ranges, (Ranges{{1, 2}}));
  EXPECT_FALSE(n1.static_changed || n1.gi_changed);
  EXPECT_EQ(m.instances()[1].prev_world_0, m.instances()[1].world_0);

  EXPECT_THAT(m.take_changes().ranges, IsEmpty());  // frame N + 2: nothing

  // A later move sets no flag.
  m.set_transform(1, first);
  const MotionChanges later = m.take_changes();
  EXPECT_FALSE(later.static_changed || later.gi_changed);
}

TEST(VgMotion, CurrentTransformAndWorldSphere) {
  Motion m = table(2);
  EXPECT_EQ(m.transform(1), translation(1, 0, 0));
  const Matrix scaled = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  m.set_transform(0, scaled);
  m.take_changes();
  m.record(0).lod_margin = 0.5f;
  const auto sphere = m.world_sphere(0);
  EXPECT_FLOAT_EQ(sphere[0], 10.0f);
  EXPECT_FLOAT_EQ(sphere[1], 23.0f);  // local centre y = 1, scaled by 3
  EXPECT_FLOAT_EQ(sphere[2], 30.0f);
  EXPECT_FLOAT_EQ(sphere[3], (1.0f + 0.5f) * 3.0f);
  m.set_hidden(1, true);
  m.set_movable(1, true);
  const auto spheres = movable_spheres(m, m.movable());
  ASSERT_EQ(spheres.size(), 1u);  // the hidden one is left out
  EXPECT_EQ(spheres[0], sphere);
}

TEST(VgMotionOnGpu, UploadWritesTheChangedRangesWithPreviousLaggingOneUpload) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  Motion m = table(12);
  const webgpu::Buffer buffer = render::testing::storage_with(context, std::as_bytes(std::span(m.instances())));
  const auto gpu_records = [&] { return render::testing::read_records<vg::Instance>(context, buffer.get(), 0, 12); };

  m.set_transform(1, translation(40, 0, 0));
  m.set_glow(11, 0.5f);
  const MotionChanges first = m.upload(context, buffer);
  EXPECT_EQ(first.ranges, (Ranges{{1, 2}, {11, 12}}));
  auto records = gpu_records();
  EXPECT_EQ(records, m.instances());
  EXPECT_EQ(records[1].world_0[3], 40.0f);
  EXPECT_EQ(records[1].prev_world_0[3], 1.0f);
  EXPECT_EQ(records[11].glow, 0.5f);

  m.upload(context, buffer);
  records = gpu_records();
  EXPECT_EQ(records[1].prev_world_0[3], 40.0f);
  EXPECT_EQ(records, m.instances());
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::motion
