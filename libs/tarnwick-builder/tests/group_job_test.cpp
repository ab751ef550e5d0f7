#include <gtest/gtest.h>
#include <tarnwick/builder/dag.h>

#include <cmath>
#include <numeric>

#include "meshes.h"

namespace tarnwick::builder {
namespace {

using namespace fixtures;

struct Job {
  WeldedMesh welded;
  std::vector<BuildCluster> clusters;
  std::vector<std::uint32_t> level, group;
  std::vector<std::uint8_t> shared;
  BuildOptions options = multi_level();

  explicit Job(const SourceMesh& m) : welded(dag::weld_mesh(m, std::nullopt, 0.0f)) {
    for (auto& list : dag::partition_into_clusters(welded.triangles, welded.positions, options)) {
      BuildCluster c;
      c.sphere = c.lod_sphere = dag::cluster_sphere(list, welded.positions);
      c.triangles = std::move(list);
      clusters.push_back(std::move(c));
    }
    level.resize(clusters.size());
    std::iota(level.begin(), level.end(), 0u);
    group = level;
    shared.assign(welded.positions.size(), 0);
  }
  dag::GroupOutcome run() const {
    const dag::JobContext ctx{level, clusters, &options, shared, &welded};
    return dag::process_cluster_group(ctx, group);
  }
};

TEST(GroupJob, FreeGroupIsSimplifiedToAboutTheTargetRatio) {
  const Job job(icosphere(3));
  const dag::GroupOutcome o = job.run();
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.members, job.level);
  EXPECT_NEAR(double(o.triangles.size()), 640.0, 2.0);
  EXPECT_TRUE(o.added_positions.empty());
  EXPECT_GT(o.error, 0.5f * job.welded.quant_step);
  Sphere lod = job.clusters[0].lod_sphere;
  for (std::size_t i = 1; i < job.clusters.size(); ++i) lod = dag::merge_two(lod, job.clusters[i].lod_sphere);
  EXPECT_EQ(o.lod_sphere, lod);
}

TEST(GroupJob, LockedGroupIsRejected) {
  Job job(icosphere(3));
  std::fill(job.shared.begin(), job.shared.end(), 1);
  EXPECT_FALSE(job.run().accepted);
}

TEST(GroupJob, MemberErrorsAddUpAndNanIsPassedOver) {
  Job job(icosphere(3));
  const float base = job.run().error;
  job.clusters[1].error = 0.25f;
  EXPECT_FLOAT_EQ(job.run().error, base + 0.25f);
  job.clusters[0].error = std::nanf("");
  EXPECT_FLOAT_EQ(job.run().error, base + 0.25f);
}

TEST(GroupJob, GroupOfSmallPartsKeepsEnlargedPartsUnsimplified) {
  const Job job(quad_field(12));  // 144 separate quads, 288 triangles
  const dag::GroupOutcome o = job.run();
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.triangles.size(), 144u);  // a budget of half the parts' triangles
  EXPECT_EQ(o.added_positions.size(), 288u);
  EXPECT_EQ(o.added_sources.size(), 288u);
  for (const auto& t : o.triangles)
    for (const Corner& c : t.corners) EXPECT_NE(c.position & NEW_POSITION_BIT, 0u);
  // Kept quads grow by sqrt 2 per side: 0.2 becomes about 0.283.
  const float grown = o.added_positions[1][0] - o.added_positions[0][0];
  EXPECT_NEAR(std::abs(grown), 0.2f * std::sqrt(2.0f), 1e-3f);
  EXPECT_GT(o.error, 0.5f * job.welded.quant_step);
}

TEST(ClusterDag, ThinnedMeshesAreWeldedWithRoomAroundThem) {
  const SourceMesh field = quad_field(12);
  const ClusterDag dag = dag::build_cluster_dag(field, std::nullopt, multi_level());
  const float extent = 11.0f + 0.2f;
  EXPECT_NEAR(dag.quant_origin[0], -0.25f * extent, 1e-4f);
  EXPECT_NEAR(dag.quant_step, 1.5f * extent / 65535.0f, 1e-9f);
  const ClusterDag solid = dag::build_cluster_dag(icosphere(2), std::nullopt, multi_level());
  EXPECT_NEAR(solid.quant_origin[0], -1.0f, 1e-3f);
}

}  // namespace
}  // namespace tarnwick::builder
