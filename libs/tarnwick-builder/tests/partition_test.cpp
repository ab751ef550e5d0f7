#include <gtest/gtest.h>
#include <tarnwick/builder/partition.h>

#include <algorithm>
#include <set>

#include "meshes.h"

namespace tarnwick::builder {
namespace {

using partition::Triangle;

struct Plain {
  std::vector<Triangle> triangles;
  std::vector<Vec3> positions;
};

Plain triangles_and_positions(const SourceMesh& m) {
  Plain p;
  for (const auto& v : m.vertices) p.positions.push_back(v.position);
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3)
    p.triangles.push_back({m.indices[i], m.indices[i + 1], m.indices[i + 2]});
  return p;
}

std::size_t distinct(const Plain& p, const std::vector<std::uint32_t>& cluster) {
  std::set<std::uint32_t> v;
  for (std::uint32_t t : cluster) v.insert(p.triangles[t].begin(), p.triangles[t].end());
  return v.size();
}

TEST(TrianglePartition, EmptyAndSingleTriangle) {
  EXPECT_TRUE(partition::partition_clusters({}, {}, 128, 255).empty());
  const Plain p{{{0, 1, 2}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  EXPECT_EQ(partition::partition_clusters(p.triangles, p.positions, 128, 255),
            (std::vector<std::vector<std::uint32_t>>{{0}}));
}

TEST(TrianglePartition, SmallClosedMeshIsOneCluster) {
  const Plain p = triangles_and_positions(fixtures::icosphere(1));  // 80 triangles, 42 vertices
  const auto clusters = partition::partition_clusters(p.triangles, p.positions, 128, 255);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].size(), 80u);
}

TEST(TrianglePartition, ClustersKeepTheLimitsAndCoverEveryTriangleOnce) {
  struct Case {
    const char* name;
    SourceMesh mesh;
    std::uint64_t max_triangles, max_vertices;
  };
  const Case cases[] = {
      {"grid 128/255", fixtures::grid_plane(50, 0.2f), 128, 255},
      {"grid vertex-bound", fixtures::grid_plane(30), 128, 40},
      {"quads of four vertices", fixtures::grid_plane(12), 64, 4},
      {"torus 64/64", fixtures::torus(40, 20), 64, 64},
      {"separate quads", fixtures::quad_field(30), 128, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plain p = triangles_and_positions(c.mesh);
    const auto clusters = partition::partition_clusters(p.triangles, p.positions, c.max_triangles, c.max_vertices);
    std::vector<int> seen(p.triangles.size(), 0);
    for (const auto& cl : clusters) {
      EXPECT_GE(cl.size(), 1u);
      EXPECT_LE(cl.size(), c.max_triangles);
      EXPECT_LE(distinct(p, cl), c.max_vertices);
      for (std::uint32_t t : cl) ++seen[t];
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  }
}

TEST(TrianglePartition, SmallClustersHaveNoNeighbourThatCouldTakeThem) {
  const Plain p = triangles_and_positions(fixtures::grid_plane(45, 0.1f));
  const auto clusters = partition::partition_clusters(p.triangles, p.positions, 128, 255);
  std::vector<std::uint32_t> cluster_of(p.triangles.size());
  for (std::uint32_t c = 0; c < clusters.size(); ++c)
    for (std::uint32_t t : clusters[c]) cluster_of[t] = c;
  // Neighbouring clusters share an edge.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> edges;
  for (std::uint32_t t = 0; t < p.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k)
      edges[std::minmax(p.triangles[t][k], p.triangles[t][(k + 1) % 3])].push_back(t);
  for (std::uint32_t c = 0; c < clusters.size(); ++c) {
    if (clusters[c].size() >= 64) continue;
    std::set<std::uint32_t> neighbours;
    for (const auto& [e, ts] : edges)
      if (ts.size() == 2 && (cluster_of[ts[0]] == c) != (cluster_of[ts[1]] == c))
        neighbours.insert(cluster_of[ts[0]] == c ? cluster_of[ts[1]] : cluster_of[ts[0]]);
    for (std::uint32_t n : neighbours) {
      const bool fits = clusters[n].size() + clusters[c].size() <= 128 &&
                        partition::distinct_vertex_count(p.triangles, clusters[n], clusters[c]) <= 255;
      EXPECT_FALSE(fits) << "cluster " << c << " of " << clusters[c].size() << " could join " << n;
    }
  }
}

TEST(TrianglePartition, SeparateTrianglesJoinOnlyWithinSixRings) {
  // Centroids at (0,0,0) and (1,1,1): the cell edge is sqrt(3), one cell apart.
  Plain near{{{0, 1, 2}, {3, 4, 5}}, {{-0.1f, 0, 0}, {0.1f, 0, 0}, {0, 0, 0}, {0.9f, 1, 1}, {1.1f, 1, 1}, {1, 1, 1}}};
  EXPECT_EQ(partition::partition_clusters(near.triangles, near.positions, 128, 255).size(), 1u);
  // Centroids at (0,0,0) and (100,1,1): the cell edge is about 14.2, seven cells apart.
  Plain far = near;
  for (int i = 3; i < 6; ++i) far.positions[i][0] += 99.0f;
  const auto clusters = partition::partition_clusters(far.triangles, far.positions, 128, 255);
  EXPECT_EQ(clusters.size(), 2u);
}

TEST(TrianglePartition, NonManifoldEdgeLinksOnlyItsTwoLowestTriangles) {
  // Three fins on the edge 0-1; triangle 1 seeds (lowest Morton code) and can
  // grow across the edge to triangle 0 only, and triangle 2 has no neighbour.
  const Plain p{{{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
                {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0, 1}}};
  EXPECT_EQ(partition::partition_clusters(p.triangles, p.positions, 2, 255),
            (std::vector<std::vector<std::uint32_t>>{{1, 0}, {2}}));
}

TEST(TrianglePartition, MortonOrderSortsByCodeThenPointNumber) {
  const std::vector<Vec3> points = {{1, 1, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(partition::morton_order(points), (std::vector<std::uint32_t>{3, 2, 1, 0}));
  const std::vector<Vec3> same(5, Vec3{2, 2, 2});
  EXPECT_EQ(partition::morton_order(same), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(partition::morton_order({}).empty());
  EXPECT_EQ(partition::morton_code(1023, 0, 0), 0x09249249u);
  EXPECT_EQ(partition::morton_code(0, 1, 0), 2u);
  EXPECT_EQ(partition::morton_code(0, 0, 1), 4u);
}

TEST(TrianglePartition, DistinctVertexCountOverBothLists) {
  const std::vector<Triangle> t = {{0, 1, 2}, {1, 2, 3}, {4, 5, 6}};
  const std::uint32_t a[] = {0}, b[] = {1}, c[] = {2, 0};
  EXPECT_EQ(partition::distinct_vertex_count(t, a, b), 4u);
  EXPECT_EQ(partition::distinct_vertex_count(t, a, c), 6u);
  EXPECT_EQ(partition::distinct_vertex_count(t, {}, {}), 0u);
}

}  // namespace
}  // namespace tarnwick::builder
