// The GI volume's host side: where levels stand, which level a frame
// rebuilds and lights, the parameter records and the voxelization view,
// followed frame by frame on the host state alone.

#include "tarnwick/render/gi/volume.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarnwick::render::gi::volume {
namespace {

constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();

TEST(GiVolumeCell, FloorsSnapsToEightAndCentresTheGrid) {
  struct Case {
    float position;
    float voxel;
    std::int32_t corner;
    const char* what;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.19f, 0.2f, -48, "cell 0"},
      {-0.01f, 0.2f, -56, "cell -1 snaps down to -8"},
      {1.61f, 0.2f, -40, "cell 8"},
      {1.59f, 0.2f, -48, "cell 7"},
      {-1.61f, 0.2f, -64, "cell -9 snaps down to -16"},
      {3.21f, 3.2f, -48, "a coarse level's cell 1"},
      {nan, 0.2f, -48, "NaN counts as cell 0"},
      {1.0e30f, 0.2f, (INT_MAX32 & ~7) - 48, "beyond the range: the largest cell"},
      {inf, 0.2f, (INT_MAX32 & ~7) - 48, "infinity: the largest cell"},
      {-1.0e30f, 0.2f, INT_MIN32, "below the range: the least corner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cell_of(glm::vec3(c.position, 0.0f, 0.0f), c.voxel), glm::ivec3(c.corner, -48, -48));
    EXPECT_EQ(cell_of(glm::vec3(0.0f, 0.0f, c.position), c.voxel), glm::ivec3(-48, -48, c.corner));
  }
}

TEST(GiVolumeFlood, EighteenPassesOfShrinkingStepsAlongXYZ) {
  struct Case {
    std::uint32_t pass;
    std::array<std::uint32_t, 3> step;
  };
  for (const Case& c : {Case{0, {48, 0, 0}}, Case{1, {0, 48, 0}}, Case{2, {0, 0, 48}}, Case{4, {0, 24, 0}},
                        Case{9, {6, 0, 0}}, Case{14, {0, 0, 3}}, Case{17, {0, 0, 1}}}) {
    const gi_volume::SeedParams p = flood_params(c.pass);
    EXPECT_EQ(p.resolution, 96u);
    EXPECT_EQ(p.level_offset, 0u);
    EXPECT_EQ(p.step, c.step) << "pass " << c.pass;
  }
  EXPECT_EQ(FLOOD_PASSES, 18u);
  EXPECT_EQ(FLOOD_PASSES % PASSES_PER_FRAME, 0u);
}

// The view is exactly the level's grid: its corners reach the clip box's,
// depth 0 at the +z face and 1 at the -z face.
TEST(GiVolumeView, TheOrthographicBoxIsTheLevelsGrid) {
  const glm::ivec3 origin(-48, -40, -56);
  const float voxel = 0.4f;
  const vg::PassView view = level_view(origin, voxel, 2.0f);
  const glm::vec3 low = glm::vec3(origin) * voxel;
  const glm::vec3 high = glm::vec3(origin + 96) * voxel;
  struct Case {
    glm::vec3 world;
    glm::vec3 clip;
  };
  for (const Case& c : {Case{low, {-1, -1, 1}}, Case{high, {1, 1, 0}}, Case{(low + high) * 0.5f, {0, 0, 0.5f}},
                        Case{glm::vec3(high.x, low.y, high.z), {1, -1, 0}}}) {
    const glm::vec4 clip = view.raster_view_proj * glm::vec4(c.world, 1.0f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(clip[k], c.clip[k], 1e-5f) << "axis " << k;
    EXPECT_FLOAT_EQ(clip.w, 1.0f);
  }
  EXPECT_LT(glm::distance(view.camera_position, (low + high) * 0.5f), 1e-5f);
  EXPECT_EQ(view.viewport, glm::vec2(96.0f));
  EXPECT_FLOAT_EQ(view.lod_scale, 1.0f / voxel);
  EXPECT_FLOAT_EQ(view.lod_threshold, 0.5f);
  EXPECT_EQ(view.is_ortho, 1u);
  EXPECT_EQ(view.allow_software, vg::RASTER_ALL_TO_SOFTWARE);
  EXPECT_EQ(view.instance_filter, vg::INSTANCES_GI);
  EXPECT_FLOAT_EQ(view.speck_texels, 2.0f);
  EXPECT_EQ(view.occlusion_enabled, 0u);
}

// ---- Frames ----

// One frame of a table: the camera, the renderer's hold, and what the plan
// must say.
struct Frame {
  glm::vec3 camera;
  RebuildStep step;
  std::uint32_t lit;
  bool hold = false;
};

constexpr StepStatus NONE = StepStatus::None;
constexpr StepStatus GOES_ON = StepStatus::Continues;
constexpr StepStatus ENDS = StepStatus::Finishes;

RebuildStep no_step() { return RebuildStep{}; }
RebuildStep step(std::uint32_t level, std::uint32_t first, StepStatus status) {
  return RebuildStep{first, first + 6, level, first == 0, status};
}

// A state whose first frame placed every level round `camera`.
VolumeState placed(glm::vec3 camera) {
  VolumeState s = initial_state(3);
  const GiVolumePlan first = plan_frame(s, camera);
  EXPECT_EQ(first.build_levels.size(), VOLUME_LEVELS);
  return s;
}

void run_frames(VolumeState& s, const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& f = frames[i];
    s.hold_request = f.hold;
    const GiVolumePlan plan = plan_frame(s, f.camera);
    EXPECT_TRUE(plan.build_levels.empty());
    EXPECT_EQ(plan.step.status, f.step.status);
    if (f.step.status != NONE) {
      EXPECT_EQ(plan.step, f.step);
    }
    EXPECT_EQ(plan.lit_level, f.lit);
    // A view is written exactly when a rebuild starts.
    if (f.step.status != NONE && f.step.first == 0) {
      ASSERT_EQ(plan.views.size(), 1u);
      EXPECT_EQ(plan.views[0].level, f.step.level);
      EXPECT_EQ(plan.views[0].origin, s.new_origin);
    } else {
      EXPECT_TRUE(plan.views.empty());
    }
  }
}

TEST(GiVolumeUpdate, TheFirstFramePlacesAndBuildsEveryLevelThenTheScheduleLightsThemInTurn) {
  VolumeState s = initial_state(3);
  s.dirty[2] = true;  // drawn by the first build
  const glm::vec3 camera(0.19f, 1.0f, -0.01f);
  const GiVolumePlan plan = plan_frame(s, camera);
  EXPECT_EQ(plan.build_levels, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(plan.step.status, NONE);
  EXPECT_EQ(plan.lit_level, 0u);
  ASSERT_EQ(plan.views.size(), VOLUME_LEVELS);
  for (std::uint32_t i = 0; i < VOLUME_LEVELS; ++i) {
    SCOPED_TRACE(i);
    const float voxel = 0.2f * static_cast<float>(1u << i);
    EXPECT_FLOAT_EQ(s.levels[i].voxel, voxel);
    EXPECT_TRUE(s.levels[i].valid);
    EXPECT_EQ(s.levels[i].grid_origin, cell_of(camera, voxel));
    EXPECT_EQ(plan.views[i], (LevelView{i, s.levels[i].grid_origin}));
    EXPECT_FALSE(s.dirty[i]);
  }
  EXPECT_EQ(s.levels[0].grid_origin, glm::ivec3(-48, -48, -56));
  EXPECT_EQ(s.levels[0].light_frames, 1u);

  // A still camera: no work but the light schedule, level 0 every second frame.
  std::vector<Frame> still;
  for (const std::uint32_t lit : {1u, 0u, 2u, 0u, 3u, 0u, 4u, 0u, 1u}) still.push_back({camera, no_step(), lit});
  run_frames(s, still);
  EXPECT_EQ(s.levels[0].light_frames, 5u);
  EXPECT_EQ(s.levels[4].light_frames, 1u);
}

// Crossing a level-0 snap boundary: level 0 is rebuilt at its new origin
// over three frames, unlit while it goes on, shown at its old origin until
// the rebuild finishes.
TEST(GiVolumeUpdate, AMoveRebuildsOverThreeFramesAndCommitsInTheLast) {
  VolumeState s = placed({0.01f, 1.0f, 0.01f});
  const glm::ivec3 old_origin = s.levels[0].grid_origin;
  const glm::vec3 moved(1.61f, 1.0f, 0.01f);
  const glm::ivec3 target = cell_of(moved, 0.2f);
  ASSERT_EQ(target - old_origin, glm::ivec3(8, 0, 0));

  struct Row {
    RebuildStep step;
    std::uint32_t lit;
    glm::ivec3 shown;  // the origin the readers see
  };
  const Row rows[] = {
      {step(0, 0, GOES_ON), 1, old_origin},
      {step(0, 6, GOES_ON), 2, old_origin},  // schedule entry 0 skipped: level 2 and two ahead
      {step(0, 12, ENDS), 0, target},
      {no_step(), 3, target},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Row& r = rows[i];
    const GiVolumePlan plan = plan_frame(s, moved);
    EXPECT_EQ(plan.step, r.step);
    EXPECT_EQ(plan.lit_level, r.lit);
    EXPECT_EQ(s.levels[0].grid_origin, r.shown);
    const VolumeParams shown = volume_params(s);
    EXPECT_EQ(shown.levels[0], glm::vec4(glm::vec3(r.shown) * 0.2f, 0.2f));
    EXPECT_EQ(shown.resolution, 96.0f);
    EXPECT_EQ(light_params(s, 0).wrap_origin, r.shown);
    EXPECT_EQ(write_params(s, 0).wrap_origin, r.shown);
    if (r.step.status != NONE) {
      // The voxels are drawn at the new origin from the first step on.
      EXPECT_EQ(voxelize_params(s, 0, plan.step).origin, glm::vec3(target) * 0.2f);
      EXPECT_EQ(voxelize_params(s, 1, plan.step).origin, glm::vec3(s.levels[1].grid_origin) * 0.4f);
    }
  }
  EXPECT_FALSE(s.rebuilding);
  const VoxelizeParams v = voxelize_params(s, 3, no_step());
  EXPECT_EQ(v.level_offset, 3u * 884736u);
  EXPECT_FLOAT_EQ(v.voxel_size, 1.6f);
  EXPECT_EQ(v.resolution, 96u);
  const LightParams l = light_params(s, 3);
  EXPECT_EQ(l.level, 3u);
  EXPECT_EQ(l.frame, s.levels[3].light_frames);
  EXPECT_EQ(l.light_count, 3u);
}

// Levels 0 and 1 both cross a boundary by 8 cells: the finer goes first,
// then the other.
TEST(GiVolumeUpdate, OfEqualMovesTheFinerLevelGoesFirst) {
  VolumeState s = placed({3.19f, 1.0f, 0.01f});
  const glm::vec3 moved(3.21f, 1.0f, 0.01f);
  run_frames(s, {
                    {moved, step(0, 0, GOES_ON), 1},
                    {moved, step(0, 6, GOES_ON), 2},
                    {moved, step(0, 12, ENDS), 0},
                    {moved, step(1, 0, GOES_ON), 3},
                    {moved, step(1, 6, GOES_ON), 0},
                    {moved, step(1, 12, ENDS), 4},
                    {moved, no_step(), 0},
                });
  EXPECT_EQ(s.levels[0].grid_origin, cell_of(moved, 0.2f));
  EXPECT_EQ(s.levels[1].grid_origin, cell_of(moved, 0.4f));
}

// Dirty levels are rebuilt where they stand, coarsest first; an
// invalidation while a level is still dirty waits until none is.
TEST(GiVolumeUpdate, DirtyLevelsRebuildCoarsestFirstAndAPendingInvalidationWaits) {
  const glm::vec3 camera(0.5f, 1.0f, 0.5f);
  VolumeState s = placed(camera);
  const glm::ivec3 origin2 = s.levels[2].grid_origin;
  s.dirty[2] = s.dirty[4] = true;
  run_frames(s, {
                    {camera, step(4, 0, GOES_ON), 1},
                    {camera, step(4, 6, GOES_ON), 0},
                    {camera, step(4, 12, ENDS), 2},
                });
  EXPECT_FALSE(s.dirty[4]);
  EXPECT_TRUE(s.dirty[2]);
  // Arrives while level 2 is dirty: remembered, not applied.
  invalidate(s);
  EXPECT_TRUE(s.invalidate_pending);
  EXPECT_EQ(s.dirty, (std::array<bool, 5>{false, false, true, false, false}));
  run_frames(s, {
                    {camera, step(2, 0, GOES_ON), 0},
                    {camera, step(2, 6, GOES_ON), 3},
                    {camera, step(2, 12, ENDS), 0},
                });
  EXPECT_EQ(s.levels[2].grid_origin, origin2);
  EXPECT_TRUE(s.invalidate_pending);
  // No level dirty: the pending invalidation marks all five, level 4 first
  // (its schedule entry comes up now, so level 0 is lit in its place).
  run_frames(s, {{camera, step(4, 0, GOES_ON), 0}});
  EXPECT_FALSE(s.invalidate_pending);
  EXPECT_EQ(s.dirty, (std::array<bool, 5>{true, true, true, true, true}));

  // With nothing dirty an invalidation marks every level at once.
  VolumeState clean = placed(camera);
  invalidate(clean);
  EXPECT_FALSE(clean.invalidate_pending);
  EXPECT_EQ(clean.dirty, (std::array<bool, 5>{true, true, true, true, true}));
}

// Cascades redrawn ten frames running: eight held frames, then the move
// starts anyway; a hold never interrupts a rebuild under way.
TEST(GiVolumeUpdate, AHoldDelaysARebuildByAtMostEightFrames) {
  VolumeState s = placed({0.01f, 1.0f, 0.01f});
  const glm::vec3 moved(1.61f, 1.0f, 0.01f);
  std::vector<Frame> frames;
  const std::uint32_t schedule_lit[] = {1, 0, 2, 0, 3, 0, 4, 0};
  for (std::uint32_t i = 0; i < 8; ++i) frames.push_back({moved, no_step(), schedule_lit[i], true});
  frames.push_back({moved, step(0, 0, GOES_ON), 1, true});
  frames.push_back({moved, step(0, 6, GOES_ON), 2, true});
  frames.push_back({moved, step(0, 12, ENDS), 0, true});
  run_frames(s, frames);
  EXPECT_EQ(s.held_frames, 2u);
  EXPECT_FALSE(s.hold_request);
  // Released: the next move starts at once.
  const glm::vec3 again(3.21f, 1.0f, 0.01f);
  run_frames(s, {{again, step(0, 0, GOES_ON), 3}});
  EXPECT_EQ(s.held_frames, 0u);
}

}  // namespace
}  // namespace tarnwick::render::gi::volume
