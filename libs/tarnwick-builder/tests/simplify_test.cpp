#include <gtest/gtest.h>
#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/simplify.h>

#include <cmath>

#include "meshes.h"

namespace tarnwick::builder {
namespace {

using simplify::SimplifyResult;

std::uint64_t skin_word(std::array<std::uint8_t, 4> bones, std::array<std::uint8_t, 4> weights) {
  std::uint64_t w = 0;
  for (int i = 0; i < 4; ++i) w |= std::uint64_t{bones[i]} << (8 * i) | std::uint64_t{weights[i]} << (8 * (i + 4));
  return w;
}

std::uint32_t skin_distance(std::uint64_t a, std::uint64_t b) {
  return simplify::count_matches_b(simplify::count_matches_a(0, a, b), a, b);
}

TEST(Simplifier, SkinDistanceIsTheL1DistanceOfBoneWeights) {
  struct Case {
    std::uint64_t a, b;
    std::uint32_t distance;
  };
  const Case cases[] = {
      {skin_word({1, 2, 0, 0}, {200, 55, 0, 0}), skin_word({1, 2, 0, 0}, {200, 55, 0, 0}), 0},
      {skin_word({1, 2, 0, 0}, {200, 55, 0, 0}), skin_word({2, 1, 0, 0}, {55, 200, 0, 0}), 0},
      {skin_word({1, 0, 0, 0}, {255, 0, 0, 0}), skin_word({2, 0, 0, 0}, {255, 0, 0, 0}), 510},
      {skin_word({1, 2, 0, 0}, {155, 100, 0, 0}), skin_word({1, 3, 0, 0}, {205, 50, 0, 0}), 50 + 100 + 50},
      // A zero weight names no bone.
      {skin_word({7, 0, 0, 0}, {255, 0, 0, 0}), skin_word({7, 9, 0, 0}, {255, 0, 0, 0}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skin_distance(c.a, c.b), c.distance);
    EXPECT_EQ(skin_distance(c.b, c.a), c.distance);
  }
  EXPECT_EQ(simplify::count_matches_a(10, cases[0].a, cases[0].b), 10u);
}

struct Input {
  WeldedMesh w;
  std::vector<std::uint8_t> unlocked;
};

Input input(const SourceMesh& m) {
  Input in{dag::weld_mesh(m, std::nullopt, 0.0f), {}};
  in.unlocked.assign(in.w.positions.size(), 0);
  return in;
}

SimplifyResult run(const Input& in, std::uint64_t target) {
  return simplify::simplify_to_target(in.w.triangles, in.w.positions, in.w.attributes, {}, target, in.unlocked);
}

TEST(Simplifier, TargetAtOrAboveTheCountKeepsEverything) {
  const Input in = input(fixtures::icosphere(2));
  for (std::uint64_t target : {320u, 1000u}) {
    const SimplifyResult r = run(in, target);
    EXPECT_EQ(r.triangles, in.w.triangles);
    EXPECT_EQ(r.error, 0.0f);
  }
}

TEST(Simplifier, LockedClosedMeshAndOpenSquareAllowNoCollapse) {
  const Input in = input(fixtures::icosphere(2));
  const std::vector<std::uint8_t> locked(in.w.positions.size(), 1);
  const SimplifyResult r = simplify::simplify_to_target(in.w.triangles, in.w.positions, in.w.attributes, {}, 10, locked);
  EXPECT_EQ(r.triangles, in.w.triangles);
  const Input square = input(fixtures::grid_plane(1));
  EXPECT_EQ(run(square, 0).triangles.size(), 2u);
}

TEST(Simplifier, DescendingTargetsComeBackInTheOrderGiven) {
  const Input in = input(fixtures::icosphere(3));  // 1280 triangles
  const std::uint64_t targets[] = {300, 900, 500};
  const auto results =
      simplify::simplify_to_targets(in.w.triangles, in.w.positions, in.w.attributes, {}, targets, in.unlocked);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_LE(results[0].triangles.size(), 301u);
  EXPECT_LE(results[1].triangles.size(), 901u);
  EXPECT_LT(results[0].triangles.size(), results[2].triangles.size());
  EXPECT_LT(results[2].triangles.size(), results[1].triangles.size());
  EXPECT_GE(results[0].error, results[2].error);
  EXPECT_GE(results[2].error, results[1].error);
  EXPECT_GT(results[1].error, 0.0f);
  // One run per target count gives the same triangles as the shared run.
  EXPECT_EQ(run(in, 500).triangles, results[2].triangles);
  // Results keep input order and use only input positions.
  for (const auto& t : results[0].triangles)
    for (const Corner& c : t.corners) EXPECT_LT(c.position, in.w.positions.size());
}

TEST(Simplifier, EqualTargetsGiveIdenticalResultsAndZeroGoesAsFarAsItCan) {
  const Input in = input(fixtures::icosphere(2));
  const std::uint64_t targets[] = {100, 100, 0};
  const auto r = simplify::simplify_to_targets(in.w.triangles, in.w.positions, in.w.attributes, {}, targets, in.unlocked);
  EXPECT_EQ(r[0].triangles, r[1].triangles);
  EXPECT_EQ(r[0].error, r[1].error);
  EXPECT_LT(r[2].triangles.size(), r[0].triangles.size());
  EXPECT_GE(r[2].triangles.size(), 2u);
}

TEST(Simplifier, EmptySetGivesEmptyResults) {
  const std::uint64_t targets[] = {5, 0};
  const auto r = simplify::simplify_to_targets({}, {}, {}, {}, targets, {});
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r) {
    EXPECT_TRUE(x.triangles.empty());
    EXPECT_EQ(x.error, 0.0f);
  }
}

TEST(Simplifier, RisingTargetsOrMissingLockFlagsEndTheRun) {
  const Input in = input(fixtures::icosphere(1));
  simplify::Simplifier s(in.w.triangles, in.w.positions, in.w.attributes, {}, [](std::uint32_t) { return false; });
  const std::uint64_t rising[] = {10, 20};
  EXPECT_THROW(s.run(rising), FatalError);
  const std::vector<std::uint8_t> short_flags(3, 0);
  EXPECT_THROW(run(Input{in.w, short_flags}, 10), FatalError);
}

TEST(Simplifier, QueueTakesLowestCostThenLowerMoverThenLowerReceiver) {
  const simplify::CandidateAfter after;
  using C = simplify::CollapseCandidate;
  EXPECT_TRUE(after(C{2.0, 0, 1, 0, 0}, C{1.0, 5, 6, 0, 0}));
  EXPECT_TRUE(after(C{1.0, 3, 1, 0, 0}, C{1.0, 2, 9, 0, 0}));
  EXPECT_TRUE(after(C{1.0, 2, 9, 0, 0}, C{1.0, 2, 4, 0, 0}));
  EXPECT_FALSE(after(C{1.0, 2, 4, 7, 7}, C{1.0, 2, 4, 0, 0}));
  // Total order: -0 before +0, NaN last.
  EXPECT_TRUE(after(C{0.0, 0, 0, 0, 0}, C{-0.0, 0, 0, 0, 0}));
  EXPECT_TRUE(after(C{std::nan(""), 0, 0, 0, 0}, C{1e300, 0, 0, 0, 0}));
}

// A flat 4 x 4 grid whose vertices on x = 2 carry a texture seam: the left
// side maps u = x / 4, the right side u = x / 4 + 10.
SourceMesh seamed_grid() {
  SourceMesh m;
  auto id = [&](int x, int z, bool right) {
    const float u = float(x) / 4 + (right ? 10.0f : 0.0f);
    m.vertices.push_back(fixtures::vertex(float(x), 0, float(z), u, float(z) / 4));
    return static_cast<std::uint32_t>(m.vertices.size() - 1);
  };
  for (int z = 0; z < 4; ++z)
    for (int x = 0; x < 4; ++x) {
      const bool right = x >= 2;
      const std::uint32_t a = id(x, z, right), b = id(x + 1, z, right), c = id(x, z + 1, right), d = id(x + 1, z + 1, right);
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

TEST(Simplifier, SeamVertexSlidesAlongItsSeamButPaysForLeavingIt) {
  const Input in = input(seamed_grid());
  simplify::Simplifier s(in.w.triangles, in.w.positions, in.w.attributes, {}, [](std::uint32_t) { return false; });
  // Local vertices are numbered by first use; find them by (snapped) position.
  auto local = [&](float x, float z) {
    std::vector<std::uint32_t> order;
    for (const auto& t : in.w.triangles)
      for (const Corner& c : t.corners)
        if (std::find(order.begin(), order.end(), c.position) == order.end()) order.push_back(c.position);
    for (std::uint32_t i = 0; i < order.size(); ++i)
      if (std::abs(in.w.positions[order[i]][0] - x) < 1e-3f && std::abs(in.w.positions[order[i]][2] - z) < 1e-3f)
        return i;
    ADD_FAILURE() << "no vertex at " << x << ", " << z;
    return 0u;
  };
  const std::uint32_t v = local(2, 2), along = local(2, 3), off = local(1, 2);
  EXPECT_TRUE(s.is_seam_edge(v, along));
  EXPECT_FALSE(s.is_seam_edge(v, off));
  s.refresh_vertex(v);
  EXPECT_EQ(s.cache(v).seam_neighbours.size(), 2u);
  // Only the snapping of positions onto the grid is left (a few grid steps).
  EXPECT_NEAR(s.surface_error(v, along), 0.0, 1e-3);
  EXPECT_GE(s.surface_error(v, off), 1.0);
  EXPECT_EQ(s.skin_error(v, along), 0.0);
}

TEST(Simplifier, SkinTermGrowsWithTheBoneDistance) {
  const SourceMesh m = fixtures::icosphere(1);
  std::vector<std::uint64_t> same(m.vertices.size(), skin_word({1, 0, 0, 0}, {255, 0, 0, 0}));
  const WeldedMesh w = dag::weld_mesh(m, std::span<const std::uint64_t>(same), 0.0f);
  simplify::Simplifier s(w.triangles, w.positions, w.attributes, {&*w.skin, 2.0f}, [](std::uint32_t) { return false; });
  EXPECT_EQ(s.skin_error(0, 1), 0.0);
  std::vector<std::uint64_t> differ = *w.skin;
  differ[w.triangles[0].corners[1].position] = skin_word({2, 0, 0, 0}, {255, 0, 0, 0});
  simplify::Simplifier d(w.triangles, w.positions, w.attributes, {&differ, 2.0f}, [](std::uint32_t) { return false; });
  EXPECT_DOUBLE_EQ(d.skin_error(0, 1), 2.0);
}

}  // namespace
}  // namespace tarnwick::builder
