// The sea's host side: the patch quadtree and its order, the seabed view's
// record and redraw rules, the surface uniform and the water line's windows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/vec4.hpp>

#include <cmath>
#include <numbers>

#include "render_gpu_testing.h"
#include "tarnwick/render/ocean/grid.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/shadow/mod.h"

namespace tarnwick::render {
namespace {

using ocean::grid::Patch;

// Whether the patches tile the square round the camera without overlap:
// their areas add up to the nine roots'.
double total_area(const std::vector<Patch>& patches) {
  double area = 0.0;
  for (const Patch& p : patches) area += static_cast<double>(p.size) * p.size;
  return area;
}

TEST(OceanGrid, PatchesCoverTheNineRootsFinestNearTheCamera) {
  struct Case {
    glm::vec3 camera;
    float finest;  // the smallest patch width
  };
  const Case cases[] = {
      {{10.0f, 2.0f, -7.0f}, 4.0f},     // near the water: the finest level, 4 m
      {{0.0f, 100.0f, 0.0f}, 64.0f},    // 100 m up: nothing finer than 64 m
      {{32768.0f, 5.0f, 0.0f}, 4.0f},   // on a root cell's edge
      {{-5000.0f, 1.0f, 9000.0f}, 4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("camera {}, {}, {}", c.camera.x, c.camera.y, c.camera.z));
    const auto patches = ocean::grid::patches(c.camera, 0.0f, 8);
    EXPECT_DOUBLE_EQ(total_area(patches), 9.0 * 32768.0 * 32768.0);
    float finest = 1e9f;
    for (const Patch& p : patches) {
      finest = std::min(finest, p.size);
      // A quarter patch carries half the cells: its spacing is its parent's.
      const float level_width = 4.0f * static_cast<float>(1u << p.level);
      EXPECT_TRUE((p.size == level_width && p.cells == 8) || (p.size == level_width / 2 && p.cells == 4));
    }
    EXPECT_EQ(finest, c.finest);
    // The camera's own spot is covered.
    bool covered = false;
    for (const Patch& p : patches) {
      covered |= c.camera.x >= p.x0 && c.camera.x <= p.x0 + p.size && c.camera.z >= p.z0 &&
                 c.camera.z <= p.z0 + p.size;
    }
    EXPECT_TRUE(covered);
  }
}

TEST(OceanGrid, RootsComeInOrderDepthFirst) {
  // Far above, every root lies beyond its range but its own: whole roots,
  // in rows of increasing z, each row of increasing x.
  const auto patches = ocean::grid::patches({100.0f, 200000.0f, 100.0f}, 0.0f, 4);
  ASSERT_EQ(patches.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(patches[i], (Patch{(static_cast<float>(i % 3) - 1.0f) * 32768.0f,
                                 (static_cast<float>(i / 3) - 1.0f) * 32768.0f, 32768.0f, 13, 4}));
  }
  // Near the water the camera's root is refined, its children visited in
  // the order (x0, z0), (x0 + w/2, z0), (x0, z0 + w/2), (x0 + w/2, z0 + w/2).
  std::vector<Patch> out;
  EXPECT_TRUE(ocean::grid::add_node(out, {1.0f, 1.0f, 1.0f}, 0.0f, 4, 0.0f, 0.0f, 1));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (Patch{0.0f, 0.0f, 4.0f, 0, 4}));
  EXPECT_EQ(out[1], (Patch{4.0f, 0.0f, 4.0f, 0, 4}));
  EXPECT_EQ(out[2], (Patch{0.0f, 4.0f, 4.0f, 0, 4}));
  EXPECT_EQ(out[3], (Patch{4.0f, 4.0f, 4.0f, 0, 4}));
  // Beyond its range a node adds nothing.
  EXPECT_FALSE(ocean::grid::add_node(out, {100.0f, 1.0f, 100.0f}, 0.0f, 4, 0.0f, 0.0f, 1));
  EXPECT_EQ(out.size(), 4u);
}

TEST(OceanGrid, CellsMustBeAPositiveMultipleOfFour) {
  for (std::uint32_t cells : {0u, 2u, 6u, 30u}) {
    EXPECT_EQ(testing::fatal_message([cells] { ocean::grid::patches({}, 0.0f, cells); }),
              fmt::format("patches need a multiple of four cells, not {}", cells));
  }
  const auto mesh = ocean::grid::patch_mesh(2);  // the quarter mesh of 4 cells
  EXPECT_EQ(mesh.vertices.size(), 9u * 2);
  EXPECT_EQ(mesh.indices.size(), 8u * 3);
  EXPECT_EQ(std::vector<std::uint32_t>(mesh.indices.begin(), mesh.indices.begin() + 6),
            (std::vector<std::uint32_t>{0, 3, 1, 1, 3, 4}));
  EXPECT_EQ(std::vector<std::uint32_t>(mesh.vertices.end() - 2, mesh.vertices.end()),
            (std::vector<std::uint32_t>{2, 2}));
}

TEST(OceanGrid, FullPatchesFirstAndAtMostAThousand) {
  std::vector<Patch> many;
  for (std::uint32_t i = 0; i < 1100; ++i) many.push_back(Patch{float(i), 0.0f, 4.0f, 0, i % 3 == 0 ? 4u : 8u});
  const auto list = ocean::surface::order_patches(many, 8);
  ASSERT_EQ(list.patches.size(), 1024u);
  EXPECT_EQ(list.full + list.quarter, 1024u);
  EXPECT_EQ(list.quarter, 342u);  // i % 3 == 0 among the first 1024
  for (std::uint32_t i = 0; i < list.full; ++i) EXPECT_EQ(list.patches[i].cells, 8u);
  // Each group keeps the order the quadtree gave it.
  for (std::uint32_t i = 1; i < 1024; ++i) {
    if (i != list.full) {
      EXPECT_LT(list.patches[i - 1].x0, list.patches[i].x0) << i;
    }
  }
  EXPECT_EQ(list.patches[list.full].x0, 0.0f);
  EXPECT_EQ(list.patches.back().x0, 1023.0f);
}

TEST(SeabedView, CentreSnapsToTheCellAndTheProjectionMapsDepth) {
  struct Case {
    float x;
    float centre;
  };
  for (const Case c : {Case{63.9f, 0.0f}, Case{64.0f, 128.0f}, Case{-64.0f, -128.0f}, Case{-63.9f, 0.0f}}) {
    const shadow::SeabedRecord rec = shadow::seabed_view_matrix({c.x, 30.0f, 5.0f}, 1.5f);
    // The centre projects to the middle of the map.
    const glm::vec4 centre = rec.view_proj * glm::vec4(c.centre, 3.5f, 0.0f, 1.0f);
    EXPECT_NEAR(centre.x, 0.0f, 1e-6f) << c.x;
    EXPECT_NEAR(centre.y, 0.0f, 1e-6f);
    EXPECT_NEAR(centre.z, 0.0f, 1e-6f);  // the top
    EXPECT_EQ(rec.top, 3.5f);
    EXPECT_EQ(rec.range, 64.0f);
  }
  const shadow::SeabedRecord rec = shadow::seabed_view_matrix({0.0f, 0.0f, 0.0f}, 0.0f);
  // x grows right, z grows down the map, depth 1 at 64 m under the top.
  const glm::vec4 p = rec.view_proj * glm::vec4(256.0f, 2.0f - 32.0f, 128.0f, 1.0f);
  EXPECT_NEAR(p.x, 0.5f, 1e-6f);
  EXPECT_NEAR(p.y, -0.25f, 1e-6f);
  EXPECT_NEAR(p.z, 0.5f, 1e-6f);
  EXPECT_EQ(p.w, 1.0f);
}

TEST(SeabedView, RedrawnOnlyWhenPlacementSeaLevelOrDetailChange) {
  shadow::SeabedView seabed;
  const auto first = shadow::plan_seabed_view(seabed, {10.0f, 5.0f, 10.0f}, 0.0f, 1.0f);
  ASSERT_TRUE(first.has_value());  // never drawn
  EXPECT_EQ(seabed.has_view, 1u);
  EXPECT_EQ(seabed.published_levels, glm::vec2(2.0f, 64.0f));
  // The view's camera is the map's centre at its top, and it is 1024 wide.
  EXPECT_EQ(first->camera_position, glm::vec3(0.0f, 2.0f, 0.0f));
  EXPECT_EQ(first->viewport, glm::vec2(1024.0f, 1024.0f));
  EXPECT_EQ(first->lod_threshold, 1.0f);

  struct Step {
    const char* what;
    glm::vec3 camera;
    float sea;
    float lod;
    bool redraw;
    bool drawn;
  };
  const Step steps[] = {
      {"still", {10.0f, 5.0f, 10.0f}, 0.0f, 1.0f, false, false},
      {"within the cell", {60.0f, 50.0f, -60.0f}, 0.0f, 1.0f, false, false},
      {"into the next cell", {70.0f, 5.0f, 0.0f}, 0.0f, 1.0f, false, true},
      {"sea level", {70.0f, 5.0f, 0.0f}, 0.5f, 1.0f, false, true},
      {"level of detail", {70.0f, 5.0f, 0.0f}, 0.5f, 2.0f, false, true},
      {"asked for", {70.0f, 5.0f, 0.0f}, 0.5f, 2.0f, true, true},
      {"then kept", {70.0f, 5.0f, 0.0f}, 0.5f, 2.0f, false, false},
  };
  for (const Step& s : steps) {
    seabed.redraw = s.redraw;
    EXPECT_EQ(shadow::plan_seabed_view(seabed, s.camera, s.sea, s.lod).has_value(), s.drawn) << s.what;
    EXPECT_FALSE(seabed.redraw) << s.what;
    EXPECT_EQ(seabed.published_view_proj, shadow::seabed_view_matrix(s.camera, s.sea).view_proj) << s.what;
  }
}

TEST(OceanSurfaceUniform, CarriesTheSeaTheSlopesAndTheSeabed) {
  ocean::OceanPreset preset;
  preset.choppiness = 0.6f;
  std::array<float, 32> slopes{};
  for (int i = 0; i < 32; ++i) slopes[i] = 0.01f * (32 - i);
  shadow::SeabedView seabed;
  seabed.published_view_proj = shadow::seabed_view_matrix({300.0f, 0.0f, 0.0f}, 4.0f).view_proj;
  seabed.published_levels = {6.0f, 64.0f};
  wind::WindSnapshot wind;
  wind.mean = {3.0f, -1.0f};
  wind.time = 7.0f;
  const ocean::surface::SurfaceUniform u = ocean::surface::surface_uniform(4.0f, preset, 64, slopes, seabed, wind);
  EXPECT_EQ(u.sizes, glm::vec4(1000.0f, 128.0f, 17.0f, 4.0f));
  EXPECT_EQ(u.grid, glm::vec4(64.0f, 0.6f, 4.0f, 2.8f));
  EXPECT_EQ(u.morph, glm::vec4(0.8f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(u.absorption, glm::vec4(preset.absorption, 0.0f));
  EXPECT_NEAR(u.slope_range.z, std::numbers::pi_v<float> * 64.0f / 17.0f, 1e-5f);
  EXPECT_EQ(u.slope_range.w, 0.02f);
  EXPECT_EQ(u.slopes[2].y, slopes[9]);
  EXPECT_EQ(u.seabed_view_proj, seabed.published_view_proj);
  EXPECT_EQ(u.seabed, glm::vec4(6.0f, 64.0f, 0.0f, 0.0f));
  EXPECT_EQ(u.wind, wind::pack(wind));
}

TEST(Waterline, WindowsFollowTheCameraAndDryHalfEveryThirtySeconds) {
  ocean::waterline::Waterline w;
  // First frame with a sea: nothing kept, both windows this frame's.
  const auto first = ocean::waterline::advance(w, {-0.1f, 3.0f, 10.0f}, 0.0f);
  EXPECT_EQ(first.window, glm::vec4(-257.0f, -216.0f, -257.0f, -216.0f));
  EXPECT_EQ(first.grid, glm::vec4(0.25f, 512.0f, 1.0f, 0.0f));
  EXPECT_EQ(w.current, 1u);
  // A 0.25 m step along x: one column enters; last frame's map is kept.
  const auto second = ocean::waterline::advance(w, {0.15f, 3.0f, 10.0f}, 30.0f);
  EXPECT_EQ(second.window, glm::vec4(-256.0f, -216.0f, -257.0f, -216.0f));
  EXPECT_EQ(second.grid, glm::vec4(0.25f, 512.0f, 0.5f, 1.0f));
  EXPECT_EQ(w.current, 0u);
  // A frame without a sea forgets the map.
  ocean::waterline::write_params(w, gpu::GpuContext{}, {}, 0.016f, false);
  EXPECT_FALSE(w.keep);
  const auto back = ocean::waterline::advance(w, {0.15f, 3.0f, 10.0f}, -1.0f);
  EXPECT_EQ(back.grid.w, 0.0f);
  EXPECT_EQ(back.grid.z, 1.0f);  // time never runs back
  EXPECT_EQ(glm::vec2(back.window.z, back.window.w), glm::vec2(back.window.x, back.window.y));
}

}  // namespace
}  // namespace tarnwick::render
