#include <gtest/gtest.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/group.h>
#include <tarnwick/builder/partition.h>

#include <algorithm>

#include "meshes.h"

namespace tarnwick::builder {
namespace {

using group::Triangle;

struct Level {
  std::vector<std::vector<Triangle>> clusters;
  std::vector<Sphere> spheres;
};

Level level_of(const SourceMesh& m, std::uint64_t max_triangles) {
  const WeldedMesh w = dag::weld_mesh(m, std::nullopt, 0.0f);
  BuildOptions o;
  o.max_triangles = max_triangles;
  Level l;
  for (const auto& list : dag::partition_into_clusters(w.triangles, w.positions, o)) {
    std::vector<Triangle> plain;
    for (const auto& t : list) plain.push_back({t.corners[0].position, t.corners[1].position, t.corners[2].position});
    l.clusters.push_back(plain);
    l.spheres.push_back(dag::cluster_sphere(list, w.positions));
  }
  return l;
}

TEST(ClusterGrouping, EmptyAndSingle) {
  EXPECT_TRUE(group::group_clusters({}, {}, 24).empty());
  const std::vector<std::vector<Triangle>> one = {{{0, 1, 2}}};
  const std::vector<Sphere> s = {{0, 0, 0, 1}};
  EXPECT_EQ(group::group_clusters(one, s, 24), (std::vector<std::vector<std::uint32_t>>{{0}}));
}

TEST(ClusterGrouping, ConnectedSheetGroupsStayWithinTheLimits) {
  const Level l = level_of(fixtures::grid_plane(70, 0.2f), 64);
  ASSERT_GT(l.clusters.size(), 100u);
  for (std::uint64_t limit : {24u, 18u, 16u}) {
    SCOPED_TRACE(limit);
    const auto groups = group::group_clusters(l.clusters, l.spheres, limit);
    std::vector<int> seen(l.clusters.size(), 0);
    for (const auto& g : groups) {
      EXPECT_LE(g.size(), std::max<std::uint64_t>(limit, 16));
      for (std::uint32_t c : g) ++seen[c];
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
    // With a merge limit of 16 no group passes what growth allows.
    if (limit == 16) {
      for (const auto& g : groups) EXPECT_LE(g.size(), 16u);
    }
  }
}

TEST(ClusterGrouping, HeavierThenLowerNumberedCandidateJoinsFirst) {
  // Cluster 0 is the seed (Morton first); 1 and 2 each share one edge with it,
  // 3 shares two edges with it.
  const std::vector<std::vector<Triangle>> clusters = {
      {{0, 1, 2}, {2, 1, 3}, {3, 1, 7}}, {{0, 2, 4}}, {{1, 0, 5}}, {{1, 3, 6}, {3, 7, 6}, {7, 1, 6}}};
  const std::vector<Sphere> spheres = {{0, 0, 0, 1}, {0, 5, 0, 1}, {5, 0, 0, 1}, {5, 5, 5, 1}};
  const auto groups = group::group_clusters(clusters, spheres, 24);
  EXPECT_EQ(groups, (std::vector<std::vector<std::uint32_t>>{{0, 3, 1, 2}}));
}

TEST(ClusterGrouping, SpatialFillStopsAtSixAndIsolatedGroupsStayAlone) {
  // Ten clusters sharing no edges, close together along x, and one far away.
  // The seed's sphere reaches clusters up to 9 units away; the fill stops at six.
  std::vector<std::vector<Triangle>> clusters;
  std::vector<Sphere> spheres;
  for (std::uint32_t i = 0; i < 10; ++i) {
    clusters.push_back({{i * 3, i * 3 + 1, i * 3 + 2}});
    spheres.push_back({float(i), 0, 0, 3.0f});
  }
  clusters.push_back({{100, 101, 102}});
  spheres.push_back({1000, 0, 0, 0.5f});
  const auto groups = group::group_clusters(clusters, spheres, 24);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(groups[1], (std::vector<std::uint32_t>{6, 7, 8, 9}));
  EXPECT_EQ(groups[2], (std::vector<std::uint32_t>{10}));
}

TEST(ClusterGrouping, SmallGroupMergesIntoTheNeighbourGroupItSharesMostWith) {
  // A strip of clusters, each sharing one edge with the next: 0..15 form the
  // first group by growth, 16 is left alone and shares an edge with 15.
  std::vector<std::vector<Triangle>> clusters;
  std::vector<Sphere> spheres;
  for (std::uint32_t i = 0; i < 17; ++i) {
    clusters.push_back({{i, i + 1, i + 2}});
    spheres.push_back({float(i) * 0.1f, 0, 0, 0.05f});
  }
  const auto groups = group::group_clusters(clusters, spheres, 24);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 17u);
  EXPECT_EQ(groups[0].back(), 16u);
  // With a limit of 16 the lone cluster cannot join and stays its own group.
  const auto limited = group::group_clusters(clusters, spheres, 16);
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[1], (std::vector<std::uint32_t>{16}));
}

TEST(ClusterGrouping, SmallGroupGoesToTheLowerNumberedOfEqualNeighbours) {
  // Two chains of 16 clusters grow into groups 0 and 1; cluster 32 shares one
  // edge with the end of each and is left alone, then merged into group 0.
  std::vector<std::vector<Triangle>> clusters;
  std::vector<Sphere> spheres;
  for (std::uint32_t i = 0; i < 16; ++i) {
    clusters.push_back({{i, i + 1, i + 2}});
    spheres.push_back({float(i) * 0.1f, 0, 0, 0.05f});
  }
  for (std::uint32_t j = 0; j < 16; ++j) {
    clusters.push_back({{100 + j, 101 + j, 102 + j}});
    spheres.push_back({float(j) * 0.1f, 5, 0, 0.05f});
  }
  clusters.push_back({{16, 17, 500}, {116, 117, 501}});
  spheres.push_back({10, 10, 10, 0.05f});
  const auto groups = group::group_clusters(clusters, spheres, 24);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 17u);
  EXPECT_EQ(groups[0].back(), 32u);
  EXPECT_EQ(groups[1].size(), 16u);
  EXPECT_EQ(groups[1].front(), 16u);
}

}  // namespace
}  // namespace tarnwick::builder
