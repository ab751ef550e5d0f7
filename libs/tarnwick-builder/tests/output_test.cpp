#include <gtest/gtest.h>
#include <tarnwick/builder/dag.h>

#include <cstring>

namespace tarnwick::builder {
namespace {

std::uint64_t word(std::uint8_t bone, std::uint8_t weight, std::uint8_t bone2 = 0, std::uint8_t weight2 = 0) {
  return std::uint64_t{bone} | std::uint64_t{bone2} << 8 | std::uint64_t{weight} << 32 | std::uint64_t{weight2} << 40;
}

// A fan of `n` triangles around position 0 whose positions carry `skin`.
struct Fan {
  WeldedMesh w;
  std::vector<BuildCluster> clusters;

  Fan(std::uint32_t n, std::vector<std::uint64_t> skin, bool flat_uv) {
    w.positions.push_back({0, 0, 0});
    for (std::uint32_t i = 0; i <= n; ++i) w.positions.push_back({float(i), 1, float(i % 2)});
    for (std::uint32_t i = 0; i < w.positions.size(); ++i)
      w.attributes.push_back(VertexAttributes{{flat_uv ? 0.5f : float(i) * 0.1f, flat_uv ? 0.5f : float(i % 3) * 0.2f}, {0, 1, 0}});
    if (!skin.empty()) w.skin = std::move(skin);
    w.quant_step = 1.0f / 64;
    w.uv_step = {1.0f / 1024, 1.0f / 1024};
    BuildCluster c;
    for (std::uint32_t i = 1; i <= n; ++i) c.triangles.push_back({{Corner{0, 0}, Corner{i, i}, Corner{i + 1, i + 1}}});
    c.sphere = c.lod_sphere = dag::cluster_sphere(c.triangles, w.positions);
    clusters.push_back(std::move(c));
  }
  ClusterDag write() const { return dag::write_cluster_dag(dag::BuildState{&w, clusters, {}, w.skin.has_value()}); }
};

TEST(DagOutput, SkinEntriesFollowTheVerticesInWholeUnits) {
  struct Case {
    std::uint32_t triangles, vertices, units;
  };
  for (const Case c : {Case{1, 3, 3 + 2}, Case{2, 4, 4 + 3}}) {
    std::vector<std::uint64_t> skin;
    for (std::uint32_t i = 0; i < c.vertices; ++i) skin.push_back(word(static_cast<std::uint8_t>(i + 1), 255));
    const ClusterDag d = Fan(c.triangles, skin, false).write();
    ASSERT_EQ(d.clusters.size(), 1u);
    EXPECT_EQ(d.clusters[0].vertex_count(), c.vertices);
    ASSERT_EQ(d.vertices.size(), c.units);
    std::vector<std::uint64_t> written(c.vertices);
    std::memcpy(written.data(), &d.vertices[c.vertices], c.vertices * 8);
    EXPECT_EQ(written, skin);  // local order is first use: 0, 1, 2, 3
    std::uint8_t bones[16];
    std::memcpy(bones, &d.bone_lists[0], 16);
    for (std::uint32_t b = 0; b < 16; ++b) EXPECT_EQ(bones[b], std::min(b + 1, c.vertices));
    // Root sets keep their 1e30 error unscaled.
    EXPECT_EQ(d.nodes[0].max_parent_error, ROOT_SET_ERROR);
  }
}

TEST(DagOutput, SeventeenBonesOverflowTheBoneList) {
  std::vector<std::uint64_t> skin;
  for (std::uint8_t i = 0; i < 10; ++i) skin.push_back(word(static_cast<std::uint8_t>(2 * i), 100, static_cast<std::uint8_t>(2 * i + 1), 100));
  const ClusterDag d = Fan(8, skin, false).write();
  std::uint8_t bones[16];
  std::memcpy(bones, &d.bone_lists[0], 16);
  EXPECT_EQ(bones[0], 255);
  for (int b = 1; b < 16; ++b) EXPECT_EQ(bones[b], 0);
}

TEST(DagOutput, DensityCodeFollowsTextureScaleAndIsZeroForFlatUvs) {
  EXPECT_EQ(Fan(4, {}, true).write().clusters[0].counts >> 24, 0u);
  const std::uint32_t code = Fan(4, {}, false).write().clusters[0].counts >> 24;
  EXPECT_GE(code, 1u);
  EXPECT_LE(code, 255u);
  // Seventeen root clusters make sets of 16 and 1.
  Fan many(1, {}, false);
  many.clusters.resize(17, many.clusters[0]);
  const ClusterDag d = many.write();
  ASSERT_EQ(d.sibling_links.size(), 2u);
  EXPECT_EQ(d.sibling_links[0].count, 16u);
  EXPECT_EQ(d.sibling_links[1].count, 1u);
  EXPECT_EQ(d.sibling_links[1].first, 16u);
}

}  // namespace
}  // namespace tarnwick::builder
